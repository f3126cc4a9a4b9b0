// The engine choice by model id, the file finders and the recognizer configuration.
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "recognizer/recognizer.h"
#include "recognizer/recognizer_config.h"
#include "util/text.h"

namespace quelvo::recognizer {
namespace fs = std::filesystem;
namespace {

// Visits entries in whatever order the file system gives them, so when several qualify, the winner
// is not fixed. The predicate gets the file name already lowercased, which means its search text
// must be lowercase too, while the returned path keeps its real spelling. A directory that can't
// be opened or read gives the same empty result as one without a match.
std::optional<fs::path> first_entry(
    const fs::path& dir,
    const std::function<bool(const fs::directory_entry&, const std::string&)>& qualifies) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  // The error_code form of increment reports a failed read through ec instead of throwing, and the
  // search then ends without a result.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::nullopt;
    const std::string n = util::lower_ascii(util::utf8_lossy(it->path().filename().native()));
    if (qualifies(*it, n)) return it->path();
  }
  return std::nullopt;
}

// Turns an empty search result into an error with the given text. Inside TRY_ASSIGN this makes
// find_model_files stop at the first missing file and name it.
Result<fs::path> need(std::optional<fs::path> found, std::string_view error) {
  if (!found) return fail(std::string(error));
  return *found;
}

}  // namespace

std::string_view name(EngineFamily f) {
  switch (f) {
    case EngineFamily::Whisper:
      return "Whisper";
    case EngineFamily::SenseVoice:
      return "SenseVoice";
    case EngineFamily::FireRedAsrCtc:
      return "FireRedAsrCtc";
    case EngineFamily::FireRedAsr:
      return "FireRedAsr";
    case EngineFamily::CohereTranscribe:
      return "CohereTranscribe";
    case EngineFamily::Qwen3Asr:
      return "Qwen3Asr";
    case EngineFamily::FunAsrNano:
      return "FunAsrNano";
  }
  return "";
}

// The order of the tests matters where an exact id also fits a prefix: "fire-red-asr2-aed" starts
// with "fire-red-asr", so it must be tested first or it would get the CTC engine. The comparison
// is case-sensitive, and an id that fits no test is an error. Note that "funasr-nano-sv" runs on
// the SenseVoice engine, unlike "funasr-nano-llm".
Result<EngineFamily> engine_for_model_id(std::string_view id) {
  if (id.starts_with("whisper")) return EngineFamily::Whisper;
  if (id.starts_with("sensevoice")) return EngineFamily::SenseVoice;
  if (id == "fire-red-asr2-aed") return EngineFamily::FireRedAsr;
  if (id == "funasr-nano-sv") return EngineFamily::SenseVoice;
  if (id.starts_with("fire-red-asr")) return EngineFamily::FireRedAsrCtc;
  if (id == "qwen3-asr-0.6b") return EngineFamily::Qwen3Asr;
  if (id == "cohere-transcribe-14-lang") return EngineFamily::CohereTranscribe;
  if (id == "funasr-nano-llm") return EngineFamily::FunAsrNano;
  return fail(fmt::format("Unknown model type: {}", id));
}

// The key may stand anywhere in the name but must be lowercase: "encoder" finds
// "Base-Encoder.int8.onnx", yet not "encoder.onnx.data", which has a different ending.
std::optional<fs::path> find_file(const fs::path& dir, std::string_view key) {
  return first_entry(dir, [&](const auto&, const std::string& n) {
    return n.find(key) != std::string::npos && n.ends_with(".onnx");
  });
}

// Takes any .onnx file, so the choice is predictable only when the directory holds a single one.
std::optional<fs::path> find_onnx_file(const fs::path& dir) {
  return first_entry(dir, [](const auto&, const std::string& n) { return n.ends_with(".onnx"); });
}

// Tests the ending, so a prefixed name such as "base-tokens.txt" is found as well as plain
// "tokens.txt".
std::optional<fs::path> find_tokens_file(const fs::path& dir) {
  return first_entry(dir,
                     [](const auto&, const std::string& n) { return n.ends_with("tokens.txt"); });
}

// The directory test is what passes over files such as "tokenizer.json", whose names also contain
// the word. An entry whose type can't be read counts as no match.
std::optional<fs::path> find_dir(const fs::path& dir) {
  return first_entry(dir, [](const fs::directory_entry& e, const std::string& n) {
    std::error_code ec;
    return n.find("tokenizer") != std::string::npos && fs::is_directory(e.path(), ec);
  });
}

// Fills just the paths that the family uses and leaves the others empty. The OfflineConfig
// constructor reads the same fields for the same family, so a change to a case here needs the
// matching change there.
Result<ModelFiles> find_model_files(EngineFamily family, const fs::path& dir) {
  ModelFiles f;
  f.family = family;
  switch (family) {
    case EngineFamily::Whisper: {
      TRY_ASSIGN(f.encoder, need(find_file(dir, "encoder"), "Encoder file not found"));
      TRY_ASSIGN(f.decoder, need(find_file(dir, "decoder"), "Decoder file not found"));
      TRY_ASSIGN(f.tokens, need(find_tokens_file(dir), "tokens.txt not found"));
      break;
    }
    case EngineFamily::SenseVoice:
    case EngineFamily::FireRedAsrCtc: {
      TRY_ASSIGN(f.model, need(find_onnx_file(dir), "Model .onnx file not found"));
      TRY_ASSIGN(f.tokens, need(find_tokens_file(dir), "tokens.txt not found"));
      break;
    }
    case EngineFamily::FireRedAsr:
    case EngineFamily::CohereTranscribe: {
      TRY_ASSIGN(f.encoder, need(find_file(dir, "encoder"), "encoder .onnx file not found"));
      TRY_ASSIGN(f.decoder, need(find_file(dir, "decoder"), "decoder .onnx file not found"));
      TRY_ASSIGN(f.tokens, need(find_tokens_file(dir), "tokens.txt not found"));
      break;
    }
    case EngineFamily::Qwen3Asr: {
      TRY_ASSIGN(f.conv_frontend,
                 need(find_file(dir, "conv_frontend"), "conv_frontend .onnx file not found"));
      TRY_ASSIGN(f.encoder, need(find_file(dir, "encoder"), "encoder .onnx file not found"));
      TRY_ASSIGN(f.decoder, need(find_file(dir, "decoder"), "decoder .onnx file not found"));
      TRY_ASSIGN(f.tokenizer, need(find_dir(dir), "tokenizer directory not found"));
      break;
    }
    case EngineFamily::FunAsrNano: {
      TRY_ASSIGN(f.encoder_adaptor,
                 need(find_file(dir, "encoder_adaptor"), "encoder_adaptor .onnx file not found"));
      TRY_ASSIGN(f.llm, need(find_file(dir, "llm"), "llm .onnx file not found"));
      TRY_ASSIGN(f.embedding, need(find_file(dir, "embedding"), "embedding .onnx file not found"));
      std::error_code ec;
      // Looked up by its exact name, because that name does not contain "tokenizer" and find_dir
      // would pass over it.
      const fs::path tokenizer = dir / "Qwen3-0.6B";
      if (!fs::exists(tokenizer, ec)) return fail("Qwen3-0.6B tokenizer directory not found");
      f.tokenizer = tokenizer;
      break;
    }
  }
  return f;
}

// Stores a UTF-8 copy of the path and returns a pointer into it for the C configuration. Earlier
// pointers must survive later calls, so texts_ has to be a container whose strings stay in place
// on push_back: a deque guarantees this, a vector does not.
const char* OfflineConfig::keep(const fs::path& path) {
  texts_.push_back(util::utf8_lossy(path.native()));
  return texts_.back().c_str();
}

// Builds the C configuration for one family. Its path pointers lead into texts_, so they are valid
// only as long as this object lives; the ModelFiles argument may go away earlier, since keep
// copies each path.
OfflineConfig::OfflineConfig(const ModelFiles& f) {
  // Makes every pointer null and every number zero, so fields that are not assigned below, such as
  // the model paths of the other families, hold no stray values.
  std::memset(&config_, 0, sizeof(config_));
  auto& c = config_;
  auto& m = c.model_config;
  c.feat_config.sample_rate = 16000;
  c.feat_config.feature_dim = 80;
  m.num_threads = 4;
  m.debug = 0;
  m.provider = "cpu";
  // These two families come with a tokenizer directory, and find_model_files leaves their tokens
  // path empty. They get a null pointer instead of a pointer to an empty path.
  const bool uses_tokens =
      f.family != EngineFamily::Qwen3Asr && f.family != EngineFamily::FunAsrNano;
  m.tokens = uses_tokens ? keep(f.tokens) : nullptr;
  c.lm_config.model = nullptr;
  c.lm_config.scale = 1.0f;
  c.decoding_method = nullptr;
  c.max_active_paths = 4;
  c.hotwords_file = nullptr;
  c.hotwords_score = 0.0f;
  c.blank_penalty = 0.0f;
  // These two records carry numbers whichever family is loaded.
  m.qwen3_asr.max_total_len = 512;
  m.qwen3_asr.max_new_tokens = 128;
  m.qwen3_asr.temperature = 0.000001f;
  m.qwen3_asr.top_p = 0.8f;
  m.qwen3_asr.seed = 42;
  m.funasr_nano.max_new_tokens = 0;
  m.funasr_nano.temperature = 1.0f;
  m.funasr_nano.top_p = 1.0f;
  m.funasr_nano.seed = 0;
  m.funasr_nano.itn = 0;

  // Sets model paths in the record of the chosen family alone; the paths in the other records stay
  // null from the memset.
  switch (f.family) {
    case EngineFamily::Whisper:
      m.whisper.encoder = keep(f.encoder);
      m.whisper.decoder = keep(f.decoder);
      m.whisper.language = "";
      m.whisper.task = "transcribe";
      m.whisper.tail_paddings = -1;
      m.whisper.enable_token_timestamps = 0;
      m.whisper.enable_segment_timestamps = 0;
      break;
    case EngineFamily::SenseVoice:
      m.sense_voice.model = keep(f.model);
      m.sense_voice.language = "auto";
      m.sense_voice.use_itn = 1;
      break;
    case EngineFamily::FireRedAsrCtc:
      m.fire_red_asr_ctc.model = keep(f.model);
      break;
    case EngineFamily::FireRedAsr:
      m.fire_red_asr.encoder = keep(f.encoder);
      m.fire_red_asr.decoder = keep(f.decoder);
      break;
    case EngineFamily::CohereTranscribe:
      m.cohere_transcribe.encoder = keep(f.encoder);
      m.cohere_transcribe.decoder = keep(f.decoder);
      m.cohere_transcribe.language = "en";
      m.cohere_transcribe.use_punct = 1;
      m.cohere_transcribe.use_itn = 1;
      break;
    case EngineFamily::Qwen3Asr:
      m.qwen3_asr.conv_frontend = keep(f.conv_frontend);
      m.qwen3_asr.encoder = keep(f.encoder);
      m.qwen3_asr.decoder = keep(f.decoder);
      m.qwen3_asr.tokenizer = keep(f.tokenizer);
      // Replaces the general values set before the switch: the total length goes from 512 to 1024
      // and the new tokens from 128 to 256.
      m.qwen3_asr.max_total_len = 1024;
      m.qwen3_asr.max_new_tokens = 256;
      m.qwen3_asr.temperature = 0.000001f;
      m.qwen3_asr.top_p = 0.8f;
      m.qwen3_asr.seed = 42;
      m.qwen3_asr.hotwords = nullptr;
      break;
    case EngineFamily::FunAsrNano:
      m.funasr_nano.encoder_adaptor = keep(f.encoder_adaptor);
      m.funasr_nano.llm = keep(f.llm);
      m.funasr_nano.embedding = keep(f.embedding);
      m.funasr_nano.tokenizer = keep(f.tokenizer);
      m.funasr_nano.system_prompt = nullptr;
      m.funasr_nano.user_prompt = nullptr;
      m.funasr_nano.language = nullptr;
      m.funasr_nano.hotwords = nullptr;
      break;
  }
}

}  // namespace quelvo::recognizer
