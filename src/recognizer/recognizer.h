#pragma once
// RecognizerManager: the speech recognizer behind one mutex (AppState's `recognizer`), which
// callers hold for a whole load or decode. A model counts as loaded exactly while the engine
// handle is present.
//
// Loading chooses the engine family from the model id alone, finds that family's files in the
// model folder, fills the sherpa-onnx offline recognizer configuration and creates the
// recognizer. Transcription decodes a recording whole, or in pieces cut at quiet points for the
// families that cannot take long recordings in one decode.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/expected.h"

struct SherpaOnnxOfflineRecognizer;

namespace quelvo::recognizer {

struct SpeechApi;

inline constexpr std::string_view kTarget = "quelvo_app_lib::recognizer";

enum class EngineFamily {
  Whisper,
  SenseVoice,
  FireRedAsrCtc,
  FireRedAsr,
  CohereTranscribe,
  Qwen3Asr,
  FunAsrNano
};
std::string_view name(EngineFamily family);

// The engine family of a model id; "Unknown model type: {id}" for any other id.
Result<EngineFamily> engine_for_model_id(std::string_view id);

// File finders: the first entry of `dir` in listing order whose lower-cased name qualifies.
std::optional<std::filesystem::path> find_file(const std::filesystem::path& dir,
                                               std::string_view key);
std::optional<std::filesystem::path> find_onnx_file(const std::filesystem::path& dir);
std::optional<std::filesystem::path> find_tokens_file(const std::filesystem::path& dir);
std::optional<std::filesystem::path> find_dir(const std::filesystem::path& dir);

// The files of one model, as the finders found them (unused slots empty).
struct ModelFiles {
  EngineFamily family = EngineFamily::Whisper;
  std::filesystem::path model;            // SenseVoice, FireRedAsrCtc
  std::filesystem::path encoder;          // Whisper, FireRedAsr, CohereTranscribe, Qwen3Asr
  std::filesystem::path decoder;          // Whisper, FireRedAsr, CohereTranscribe, Qwen3Asr
  std::filesystem::path conv_frontend;    // Qwen3Asr
  std::filesystem::path encoder_adaptor;  // FunAsrNano
  std::filesystem::path llm;              // FunAsrNano
  std::filesystem::path embedding;        // FunAsrNano
  std::filesystem::path tokenizer;        // Qwen3Asr (folder), FunAsrNano ("Qwen3-0.6B")
  std::filesystem::path tokens;           // every family but Qwen3Asr and FunAsrNano
};
// Looks the family's files up in order; the first one missing gives its error text.
Result<ModelFiles> find_model_files(EngineFamily family, const std::filesystem::path& dir);

// Checks the found files against what the speech library reads from them for their family (the
// metadata values, the graph's inputs and outputs, the symbols of tokens.txt or the tokenizer
// folder), so that files of another family are refused with "Model files do not match {family}:
// {detail}" instead of ending the process inside the library. Files that are not readable ONNX are
// left to the library, which refuses them without ending the process.
Status check_model_files(const ModelFiles& files);

// Half-open sample ranges [start, end) that cover a recording without gaps, in order.
using Chunk = std::pair<std::size_t, std::size_t>;
// Cuts a recording of n samples (n > 20 s at `rate`) at quiet points into pieces of about 20 s.
std::vector<Chunk> plan_long_audio_chunks(std::span<const float> samples, int rate);

// The words of `text` without the recognizer's tag words ("<|en|>"), joined by single spaces.
std::string strip_tag_words(std::string_view text);

struct DecodedText {
  std::string raw;      // the recognizer's text, trimmed
  std::string cleaned;  // without tag words
};

// Destroys an engine handle through the library that made it.
struct EngineDeleter {
  const SpeechApi* api = nullptr;
  void operator()(const SherpaOnnxOfflineRecognizer* r) const;
};

// The id of the model that is loaded or being loaded, readable without the recognizer's lock:
// a caller that only needs to know whether an id is the recognizer's business looks here first
// and takes the recognizer's lock only when it is.
class ResidentModel {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return id_;
  }

 private:
  friend class RecognizerManager;
  void set(std::optional<std::string> id) {
    std::lock_guard lock(mutex_);
    id_ = std::move(id);
  }

  mutable std::mutex mutex_;
  std::optional<std::string> id_;
};

class RecognizerManager {
 public:
  RecognizerManager() = default;
  ~RecognizerManager();
  RecognizerManager(const RecognizerManager&) = delete;
  RecognizerManager& operator=(const RecognizerManager&) = delete;

  // Unloads whatever is loaded, then loads the model of `id` from `dir`.
  Status load_model(const std::string& id, const std::filesystem::path& dir);
  // The cleaned text of a recording; "" for an empty one.
  Result<std::string> transcribe(std::span<const float> samples, int sample_rate);
  // One decode of the samples as they are.
  Result<DecodedText> decode_audio_segment(std::span<const float> samples, int sample_rate);

  bool is_loaded() const { return engine_ != nullptr; }
  // Whether a model is loaded, readable without the recognizer's lock. A load holds the lock
  // throughout and drops the old engine first; meanwhile the flag keeps what it said before the
  // load (a model being replaced counts as loaded), and at the end it says whether the new model
  // loaded.
  const std::atomic<bool>& loaded_flag() const { return loaded_; }
  // Whether a load runs now, readable without the recognizer's lock.
  const std::atomic<bool>& loading_flag() const { return loading_; }
  // The model a load runs for, from its start; then the loaded model, or none after a failed
  // load or an unload.
  const ResidentModel& resident_model() const { return resident_; }
  const std::optional<std::string>& current_model() const { return model_id_; }
  const std::optional<std::string>& model_id() const { return model_id_; }
  // The raw engine handle, for measuring against direct library calls.
  const SherpaOnnxOfflineRecognizer* handle() const { return engine_.get(); }

  // Destroys the engine handle; no model is current afterwards.
  void unload();

 private:
  void drop_engine();
  Result<std::string> transcribe_chunked(std::span<const float> samples, int rate,
                                         const std::vector<Chunk>& chunks, std::string_view label);

  std::unique_ptr<const SherpaOnnxOfflineRecognizer, EngineDeleter> engine_;
  std::optional<std::string> model_id_;
  std::optional<EngineFamily> family_;
  std::atomic<bool> loaded_{false};
  std::atomic<bool> loading_{false};
  ResidentModel resident_;
};

}  // namespace quelvo::recognizer
