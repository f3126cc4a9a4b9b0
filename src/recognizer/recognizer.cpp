/*
 * Loads a speech model into the C speech library and turns audio samples into text with it.
 * load_model goes from the model id to an engine family, its files, a checked configuration and
 * finally the engine handle, which transcribe then needs. Long recordings for some models are cut
 * at quiet places, decoded piece by piece and joined again; others are decoded whole. The engine,
 * its id and its family are set and cleared together, while separate flags publish the loading
 * state. The engine is used here without a lock, so a load or unload must not overlap a decode.
 */
#include "recognizer/recognizer.h"

#include <unicode/utf8.h>

#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "recognizer/recognizer_config.h"
#include "recognizer/speech_library.h"
#include "util/text.h"

namespace quelvo::recognizer {
namespace {

// Must stay spelled as in engine_for_model_id, since transcribe compares the loaded id with it to
// decide on cutting.
constexpr std::string_view kQwenModelId = "qwen3-asr-0.6b";
// Qwen3-ASR recordings longer than this are cut into pieces.
constexpr int kQwenChunkAboveSeconds = 20;
// The library decodes only the first 29.5 s of a Whisper recording and drops the rest, so longer
// Whisper recordings are cut into pieces that each fit.
constexpr int kWhisperChunkAboveSeconds = 28;

// The library's functions are reached through a table, so the deleter carries a pointer to it. It
// does not own the table.
struct StreamDeleter {
  const SpeechApi* api;
  void operator()(const SherpaOnnxOfflineStream* s) const { api->destroy_offline_stream(s); }
};
// The text is allocated by the library and has to go back through the library's own function, not
// through delete.
struct ResultJsonDeleter {
  const SpeechApi* api;
  void operator()(const char* j) const { api->destroy_offline_stream_result_json(j); }
};

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace

// unique_ptr calls this for a non-null handle only, so `api` has to be set just when a handle is
// stored.
void EngineDeleter::operator()(const SherpaOnnxOfflineRecognizer* r) const {
  api->destroy_offline_recognizer(r);
}

RecognizerManager::~RecognizerManager() = default;

// Clears the three members that describe the engine together and leaves the published flags alone,
// because load_model must keep their old answer during a load.
void RecognizerManager::drop_engine() {
  engine_.reset();
  model_id_.reset();
  family_.reset();
}

// The flag goes down before the engine is destroyed, so it does not announce an engine that is
// already gone.
void RecognizerManager::unload() {
  loaded_.store(false);
  drop_engine();
  resident_.set(std::nullopt);
}

// The old engine is dropped before the new id and files are checked, so any failure, even an
// unknown id, leaves no model loaded.
Status RecognizerManager::load_model(const std::string& id, const std::filesystem::path& dir) {
  log::info(kTarget, "Loading model: {} from {}", id, util::debug_quote_path(dir));
  // The old engine goes first, so two models never take memory at once. The published flag keeps
  // its answer through the load (a model being replaced still counts) and takes the outcome at
  // its end.
  resident_.set(id);
  loading_.store(true);
  // Its destructor runs on every return below and publishes what engine_ holds by then: the new id
  // after success, none after a failure. loading_ is cleared last, so the outcome is already set
  // when the load is seen to end.
  struct EndLoad {
    RecognizerManager& rm;
    ~EndLoad() {
      rm.resident_.set(rm.engine_ ? rm.model_id_ : std::nullopt);
      rm.loaded_.store(rm.engine_ != nullptr);
      rm.loading_.store(false);
    }
  } end_load{*this};
  drop_engine();
  TRY_ASSIGN(EngineFamily family, engine_for_model_id(id));
  TRY_ASSIGN(ModelFiles files, find_model_files(family, dir));
  TRY(check_model_files(files));
  TRY_ASSIGN(const SpeechApi* api, speech_api());
  // Owns the path strings that the C structure points to, so it must live through the create call.
  OfflineConfig config(files);
  const SherpaOnnxOfflineRecognizer* handle = nullptr;
  try {
    // The library lets ONNX Runtime's exceptions out of its C functions (a model file that does
    // not parse throws); they must not end the process.
    handle = api->create_offline_recognizer(&config.get());
  } catch (const std::exception& e) {
    log::error(kTarget, "The speech library refused the model: {}", e.what());
  } catch (...) {
  }
  // Covers a null result as well as both catch branches, which leave the handle null.
  if (!handle) return fail("Failed to create recognizer");
  engine_ =
      std::unique_ptr<const SherpaOnnxOfflineRecognizer, EngineDeleter>(handle, EngineDeleter{api});
  model_id_ = id;
  family_ = family;
  log::info(kTarget, "Model {} loaded successfully", id);
  return {};
}

// Decodes one piece with a stream of its own: create, feed the samples, decode, fetch the JSON. A
// null handle, an exception or unexpected JSON becomes an error result.
Result<DecodedText> RecognizerManager::decode_audio_segment(std::span<const float> samples,
                                                            int sample_rate) {
  if (!engine_) return fail("No model loaded");
  // The library crashes on an empty Whisper stream; an empty piece has no words anyway.
  if (samples.empty()) return DecodedText{};
  // A loaded engine means the library is open.
  const SpeechApi* api = engine_.get_deleter().api;
  // Both owners are declared outside the try block, so they release their handles on each way out,
  // the JSON text before the stream.
  std::unique_ptr<const SherpaOnnxOfflineStream, StreamDeleter> stream(nullptr, StreamDeleter{api});
  std::unique_ptr<const char, ResultJsonDeleter> json(nullptr, ResultJsonDeleter{api});
  try {
    stream.reset(api->create_offline_stream(engine_.get()));
    if (!stream) return fail("Failed to get recognition result");
    api->accept_waveform_offline(stream.get(), sample_rate, samples.data(),
                                 static_cast<int32_t>(samples.size()));
    api->decode_offline_stream(engine_.get(), stream.get());
    json.reset(api->get_offline_stream_result_as_json(stream.get()));
  } catch (const std::exception& e) {
    log::error(kTarget, "The speech library failed to decode: {}", e.what());
    return fail("Failed to get recognition result");
  } catch (...) {
    return fail("Failed to get recognition result");
  }
  if (!json) return fail("Failed to get recognition result");
  // With exceptions off, malformed text gives a discarded value, which the next line tests.
  auto parsed = nlohmann::json::parse(json.get(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("Failed to get recognition result");
  auto it = parsed.find("text");
  if (it == parsed.end() || !it->is_string()) return fail("Failed to get recognition result");
  DecodedText out;
  out.raw = std::string(util::trim(it->get_ref<const std::string&>()));
  out.cleaned = std::string(util::trim(strip_tag_words(out.raw)));
  return out;
}

Result<std::string> RecognizerManager::transcribe(std::span<const float> samples, int rate) {
  if (!engine_) return fail("No model loaded");
  if (samples.empty()) return std::string();
  // Must come before the cast below, which would turn a negative rate into a huge number.
  if (rate <= 0) return fail(fmt::format("Invalid sample rate: {}", rate));
  const auto n = samples.size();
  const auto r = static_cast<std::size_t>(rate);
  if (model_id_ == kQwenModelId && n > r * kQwenChunkAboveSeconds) {
    // A plan of one piece falls through to the plain decode. At 22 s of audio the cut lies between
    // 18 and 22 s, which leaves at most 4 s, too short for a piece of its own.
    auto chunks = plan_long_audio_chunks(samples, rate);
    if (chunks.size() >= 2) return transcribe_chunked(samples, rate, chunks, "Qwen3-ASR");
  } else if (family_ == EngineFamily::Whisper && n > r * kWhisperChunkAboveSeconds) {
    auto chunks = plan_long_audio_chunks(samples, rate);
    if (chunks.size() >= 2) return transcribe_chunked(samples, rate, chunks, "Whisper");
  }
  TRY_ASSIGN(DecodedText text, decode_audio_segment(samples, rate));
  log::info(kTarget, "Speech recognition result: '{}' -> '{}'", text.raw, text.cleaned);
  return text.cleaned;
}

// Decodes the pieces in order, and the first failure fails the whole recording. The raw text is
// gathered for the log; the caller gets the cleaned text.
Result<std::string> RecognizerManager::transcribe_chunked(std::span<const float> samples, int rate,
                                                          const std::vector<Chunk>& chunks,
                                                          std::string_view label) {
  log::info(kTarget, "{} long audio detected: splitting {} samples at {}Hz into {} chunks", label,
            samples.size(), rate, chunks.size());
  std::vector<std::string> raws, cleans;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto [start, end] = chunks[i];
    TRY_ASSIGN(DecodedText text, decode_audio_segment(samples.subspan(start, end - start), rate));
    log::info(kTarget, "{} chunk {}/{} (samples {}..{}): '{}' -> '{}'", label, i + 1, chunks.size(),
              start, end, text.raw, text.cleaned);
    // Tested separately because a piece made of tags alone has raw text but no cleaned text.
    // Leaving blanks out avoids doubled spaces in the join.
    if (!util::is_blank(text.raw)) raws.push_back(text.raw);
    if (!util::is_blank(text.cleaned)) cleans.push_back(text.cleaned);
  }
  const std::string raw = join(raws);
  const std::string cleaned = join(cleans);
  log::info(kTarget, "Speech recognition result: '{}' -> '{}'", raw, cleaned);
  return cleaned;
}

// Returns adjoining half-open ranges that cover all samples, each cut near 20 s at a quiet spot.
// 50 s of pure silence at 16000 Hz gives 0-20, 20-40 and 40-50 s. Cuts lie within 2 s of the
// target and a merged tail is under 5 s, so at usual rates a piece stays below 27 s, within the
// Whisper limit above.
std::vector<Chunk> plan_long_audio_chunks(std::span<const float> x, int rate) {
  const std::size_t n = x.size();
  const std::size_t r = static_cast<std::size_t>(std::max(rate, 1));
  const std::size_t target_len = r * 20;
  const std::size_t radius = r * 2;
  const std::size_t window = std::max<std::size_t>(r / 10, 4);
  const std::size_t min_tail = r * 5;
  auto dist = [](std::size_t a, std::size_t b) { return a > b ? a - b : b - a; };

  std::vector<Chunk> chunks;
  std::size_t start = 0;
  for (;;) {
    const std::size_t target = start + target_len;
    const std::size_t lo = std::max(target - radius, start + 1);
    const std::size_t hi = std::min(n, target + radius);
    std::size_t cut = target;
    // If the search range is not longer than one window, as near the end of the audio, the cut
    // stays at the target and is clamped below.
    if (hi > lo && hi - lo > window) {
      float sum = 0.0f;
      for (std::size_t k = lo; k < lo + window; ++k) sum += std::fabs(x[k]);
      std::size_t best = lo;
      float best_sum = sum;
      for (std::size_t i = lo + 1; i + window <= hi; ++i) {
        // Slides the window by one sample, taking off the one that leaves and adding the one that
        // enters, so the full sum is not computed again.
        sum = sum - std::fabs(x[i - 1]) + std::fabs(x[i + window - 1]);
        if (sum < best_sum ||
            (sum == best_sum && dist(i + window / 2, target) < dist(best + window / 2, target))) {
          best = i;
          best_sum = sum;
        }
      }
      cut = best;
      // Within the quietest window, moves the cut to its quietest single sample; among equals the
      // one nearest the target wins.
      for (std::size_t k = best + 1; k < best + window; ++k) {
        const float a = std::fabs(x[k]), b = std::fabs(x[cut]);
        if (a < b || (a == b && dist(k, target) < dist(cut, target))) cut = k;
      }
    }
    // Keeps a piece at least one sample long, so the loop advances. clamp needs start + 1 <= n, so
    // `x` must not be empty.
    cut = std::clamp(cut, start + 1, n);
    const std::size_t remaining = n - cut;
    // A tail under 5 s is not split off but stays with the current piece: 43 s of silence gives
    // 0-20 and 20-43 s.
    if (remaining < min_tail) break;
    chunks.emplace_back(start, cut);
    start = cut;
    if (remaining <= target_len) break;
  }
  chunks.emplace_back(start, n);
  return chunks;
}

// Splits at Unicode white space, drops words of the form <|...|> and joins the rest with single
// spaces. "<|en|> hello" becomes "hello", while "<|en|>hello" is one word that does not end in a
// tag and stays.
std::string strip_tag_words(std::string_view text) {
  std::vector<std::string> kept;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int32_t>(text.size());
  int32_t i = 0;
  std::string word;
  auto flush = [&] {
    // The length test keeps "<|>", where the start and end marks would share one bar.
    const bool tag = word.size() >= 4 && word.starts_with("<|") && word.ends_with("|>");
    if (!word.empty() && !tag) kept.push_back(word);
    word.clear();
  };
  while (i < len) {
    const int32_t at = i;
    UChar32 cp;
    // Moves i past one whole character. Malformed bytes give a negative cp and are copied into the
    // word unchanged.
    U8_NEXT(s, i, len, cp);
    if (cp >= 0 && util::is_white_space(static_cast<char32_t>(cp))) {
      flush();
    } else {
      word.append(text.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(i - at)));
    }
  }
  // The last word has no white space after it to end it.
  flush();
  return join(kept);
}

}  // namespace quelvo::recognizer
