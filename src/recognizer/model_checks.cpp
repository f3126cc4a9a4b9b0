// The check of a model's files against what the speech library reads from them for the model's
// family. The library ends the whole process (status 255, or an abort) when a metadata value it
// needs is missing, empty or negative, when a vector value does not parse, when a declared shape
// does not have the rank it expects, or when tokens.txt lacks a symbol it looks up. Files of
// another family trip exactly these, so they are refused here, before the library sees them.
// The keys, ranks and symbols follow the library's model readers for each family.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "log/log.h"
#include "recognizer/onnx_info.h"
#include "recognizer/recognizer.h"
#include "util/fs.h"
#include "util/text.h"

namespace quelvo::recognizer {
namespace fs = std::filesystem;
namespace {

// The feature dimension the configuration asks for (80 fbank bins); CMVN vectors must match it.
constexpr std::size_t kFeatureDim = 80;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto at = s.find(sep, start);
    const auto piece = s.substr(start, at == std::string_view::npos ? at : at - start);
    if (!piece.empty()) out.push_back(piece);
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string names(const std::vector<OnnxValueInfo>& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ", ") + v.name;
  return out;
}

// One ONNX file of a model and the checks on it; each check gives the mismatch detail.
class OnnxFile {
 public:
  OnnxFile(const fs::path& path, OnnxModelInfo info)
      : file_(util::utf8_lossy(path.filename().native())), info_(std::move(info)) {}

  const std::string& file() const { return file_; }
  const OnnxModelInfo& info() const { return info_; }

  // A value the library reads as a text and refuses when empty or missing.
  Result<std::string_view> text(std::string_view key) const {
    auto v = info_.meta(key);
    if (!v || v->empty()) return fail(fmt::format("{} has no metadata value '{}'", file_, key));
    return *v;
  }
  // An integer the library reads with atoi and refuses when negative.
  Result<long> integer(std::string_view key) const {
    TRY_ASSIGN(std::string_view v, text(key));
    return non_negative(key, v);
  }
  // An optional integer: absent or empty is fine, negative is not.
  Status optional_integer(std::string_view key) const {
    auto v = info_.meta(key);
    if (!v || v->empty()) return {};
    TRY(non_negative(key, *v));
    return {};
  }
  Status integers(std::initializer_list<std::string_view> keys) const {
    for (auto k : keys) TRY(integer(k));
    return {};
  }
  // A comma-separated list of numbers; gives its length.
  Result<std::size_t> number_list(std::string_view key, bool integral) const {
    TRY_ASSIGN(std::string_view v, text(key));
    const auto items = split(v, ',');
    for (auto item : items) {
      const std::string s(util::trim(item));
      char* end = nullptr;
      errno = 0;
      if (integral) {
        (void)std::strtoll(s.c_str(), &end, 10);
      } else {
        (void)std::strtof(s.c_str(), &end);
      }
      if (s.empty() || end != s.c_str() + s.size() || errno == ERANGE) {
        return fail(fmt::format("{}: metadata value '{}' is not a list of numbers", file_, key));
      }
    }
    if (items.empty()) return fail(fmt::format("{}: metadata value '{}' is empty", file_, key));
    return items.size();
  }
  // The two CMVN vectors: equal lengths, one value per feature bin.
  Status cmvn(std::string_view mean_key, std::string_view scale_key) const {
    TRY_ASSIGN(std::size_t mean, number_list(mean_key, false));
    TRY_ASSIGN(std::size_t scale, number_list(scale_key, false));
    if (mean != kFeatureDim || scale != kFeatureDim) {
      return fail(fmt::format("{}: '{}' and '{}' hold {} and {} values, not {}", file_, mean_key,
                              scale_key, mean, scale, kFeatureDim));
    }
    return {};
  }
  // The library feeds inputs and reads outputs by position, so their number must fit.
  Status io(std::size_t inputs, std::size_t min_outputs) const {
    if (info_.inputs.size() != inputs) {
      return fail(fmt::format("{} takes {} inputs ({}), not {}", file_, info_.inputs.size(),
                              names(info_.inputs), inputs));
    }
    if (info_.outputs.size() < min_outputs) {
      return fail(fmt::format("{} gives {} outputs ({}), not at least {}", file_,
                              info_.outputs.size(), names(info_.outputs), min_outputs));
    }
    return {};
  }
  // Output `i` declared with `rank` dimensions; the listed ones must be fixed numbers.
  Result<std::vector<std::optional<int64_t>>> output_shape(
      std::size_t i, std::size_t rank, std::initializer_list<std::size_t> fixed) const {
    const auto& out = info_.outputs.at(i);
    if (!out.has_shape || out.dims.size() != rank) {
      return fail(fmt::format("{}: output {} ({}) is not declared with {} dimensions", file_, i,
                              out.name, rank));
    }
    for (auto d : fixed) {
      if (!out.dims[d] || *out.dims[d] <= 0) {
        return fail(fmt::format("{}: dimension {} of output {} ({}) is not a fixed size", file_, d,
                                i, out.name));
      }
    }
    return out.dims;
  }

 private:
  Result<long> non_negative(std::string_view key, std::string_view v) const {
    const std::string s(v);
    // The library converts with atoi, which is strtol cut to an int.
    const auto n = static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
    if (n < 0) return fail(fmt::format("{}: metadata value '{}' is negative ({})", file_, key, v));
    return n;
  }

  std::string file_;
  OnnxModelInfo info_;
};

// tokens.txt as the library reads it: "symbol id" per line; a line with only an id is the
// symbol " ".
struct Tokens {
  std::set<std::string> symbols;
  std::set<long> ids;
};

Result<Tokens> read_tokens(const fs::path& path) {
  TRY_ASSIGN(std::string body, util::read_file(path));
  Tokens t;
  for (auto line : split(body, '\n')) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      const std::size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) fields.push_back(line.substr(start, i - start));
    }
    if (fields.empty()) continue;
    t.symbols.insert(fields.size() == 1 ? std::string(" ") : std::string(fields.front()));
    t.ids.insert(std::strtol(std::string(fields.back()).c_str(), nullptr, 10));
  }
  return t;
}

// A CTC model's output ids index tokens.txt directly; an id without a line aborts the decode.
Status covers_vocabulary(const Tokens& tokens, long vocab) {
  for (long id = 0; id < vocab; ++id) {
    if (!tokens.ids.contains(id)) {
      return fail(fmt::format("tokens.txt has no token {} of the model's {}", id, vocab));
    }
  }
  return {};
}

Status check_sense_voice(const OnnxFile& m, const Tokens& tokens) {
  // A comment naming "Nano" switches the library to FunASR-nano, which reads tokens.txt as base64.
  if (auto comment = m.info().meta("comment"); comment && comment->find("Nano") != comment->npos) {
    return fail(fmt::format("{} is marked as a FunASR-nano model", m.file()));
  }
  TRY_ASSIGN(long vocab, m.integer("vocab_size"));
  TRY(m.optional_integer("blank_id"));
  TRY_ASSIGN(long window, m.integer("lfr_window_size"));
  TRY(m.integers({"lfr_window_shift", "normalize_samples", "with_itn", "without_itn", "lang_auto",
                  "lang_zh", "lang_en", "lang_ja", "lang_ko", "lang_yue"}));
  TRY_ASSIGN(std::size_t mean, m.number_list("neg_mean", false));
  TRY_ASSIGN(std::size_t scale, m.number_list("inv_stddev", false));
  const auto dim = kFeatureDim * static_cast<std::size_t>(window);
  if (mean != dim || scale != dim) {
    return fail(fmt::format("{}: 'neg_mean' and 'inv_stddev' hold {} and {} values, not {}",
                            m.file(), mean, scale, dim));
  }
  TRY(m.io(4, 1));
  return covers_vocabulary(tokens, vocab);
}

Status check_fire_red_ctc(const OnnxFile& m, const Tokens& tokens) {
  TRY_ASSIGN(std::string_view type, m.text("model_type"));
  if (type != "fire-red-asr-2-ctc") {
    return fail(fmt::format("{}: model type '{}' is not 'fire-red-asr-2-ctc'", m.file(), type));
  }
  TRY(m.optional_integer("subsampling_factor"));
  TRY(m.cmvn("cmvn_mean", "cmvn_inv_stddev"));
  TRY(m.io(2, 2));
  TRY_ASSIGN(auto dims, m.output_shape(0, 3, {2}));
  if (!tokens.symbols.contains("<blk>") && !tokens.symbols.contains("<eps>") &&
      !tokens.symbols.contains("<blank>")) {
    return fail("tokens.txt has no blank symbol (<blk>, <eps> or <blank>)");
  }
  return covers_vocabulary(tokens, static_cast<long>(*dims[2]));
}

Status check_whisper(const OnnxFile& encoder, const OnnxFile& decoder) {
  TRY(encoder.integers({"n_mels", "n_text_layer", "n_text_ctx", "n_text_state", "n_vocab", "sot",
                        "eot", "blank_id", "translate", "transcribe", "no_timestamps",
                        "no_speech"}));
  TRY_ASSIGN(long multilingual, encoder.integer("is_multilingual"));
  TRY(encoder.number_list("sot_sequence", true));
  if (multilingual) {
    TRY_ASSIGN(std::size_t ids, encoder.number_list("all_language_tokens", true));
    TRY_ASSIGN(std::string_view codes, encoder.text("all_language_codes"));
    if (split(codes, ',').size() != ids) {
      return fail(fmt::format("{}: 'all_language_tokens' and 'all_language_codes' differ in length",
                              encoder.file()));
    }
  }
  TRY(encoder.io(1, 2));
  return decoder.io(6, 3);
}

Status check_fire_red_aed(const OnnxFile& encoder, const OnnxFile& decoder) {
  TRY(encoder.integers({"num_decoder_layers", "num_head", "head_dim", "sos", "eos", "max_len"}));
  TRY(encoder.cmvn("cmvn_mean", "cmvn_inv_stddev"));
  TRY(encoder.io(2, 2));
  return decoder.io(6, 3);
}

Status check_cohere(const OnnxFile& encoder, const OnnxFile& decoder, const Tokens& tokens) {
  const auto type = encoder.info().meta("model_type").value_or("");
  if (type.find("cohere-transcribe") == std::string_view::npos) {
    return fail(
        fmt::format("{}: model type '{}' is not a Cohere Transcribe model", encoder.file(), type));
  }
  TRY(encoder.io(1, 2));
  TRY_ASSIGN(auto enc, encoder.output_shape(0, 4, {0, 3}));
  TRY(decoder.io(6, 3));
  TRY(decoder.output_shape(0, 3, {2}));
  TRY_ASSIGN(auto dec, decoder.output_shape(1, 5, {0, 2, 3}));
  if (*dec[0] != *enc[0]) {
    return fail(fmt::format("{} has {} layers, {} has {}", encoder.file(), *enc[0], decoder.file(),
                            *dec[0]));
  }
  // The prompt for English with punctuation and normalisation, looked up by name.
  for (const char* symbol :
       {"<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|pnc|>",
        "<|itn|>", "<|notimestamp|>", "<|nodiarize|>", "<|endoftext|>"}) {
    if (!tokens.symbols.contains(symbol)) {
      return fail(fmt::format("tokens.txt has no {}", symbol));
    }
  }
  return {};
}

}  // namespace

Status check_model_files(const ModelFiles& f) {
  // A file the reader cannot parse is left to the library, which refuses such a file with an
  // error of its own rather than ending the process.
  auto open = [](const fs::path& p) -> std::optional<OnnxFile> {
    auto info = read_onnx_info(p);
    if (!info) {
      log::warn(kTarget, "Could not read {} as an ONNX model: {}", util::debug_quote_path(p),
                info.error());
      return std::nullopt;
    }
    return OnnxFile(p, std::move(*info));
  };
  auto tokens = [&]() -> Result<Tokens> { return read_tokens(f.tokens); };
  Status st;
  switch (f.family) {
    case EngineFamily::SenseVoice:
    case EngineFamily::FireRedAsrCtc: {
      auto m = open(f.model);
      if (!m) return {};
      auto t = tokens();
      if (!t) {
        st = fail(t.error());
      } else {
        st = f.family == EngineFamily::SenseVoice ? check_sense_voice(*m, *t)
                                                  : check_fire_red_ctc(*m, *t);
      }
      break;
    }
    case EngineFamily::Whisper:
    case EngineFamily::FireRedAsr:
    case EngineFamily::CohereTranscribe: {
      auto encoder = open(f.encoder);
      auto decoder = open(f.decoder);
      if (!encoder || !decoder) return {};
      if (f.family == EngineFamily::Whisper) {
        st = check_whisper(*encoder, *decoder);
      } else if (f.family == EngineFamily::FireRedAsr) {
        st = check_fire_red_aed(*encoder, *decoder);
      } else {
        auto t = tokens();
        st = t ? check_cohere(*encoder, *decoder, *t) : Status(fail(t.error()));
      }
      break;
    }
    case EngineFamily::Qwen3Asr:
    case EngineFamily::FunAsrNano:
      break;
  }
  if (!st) return fail(fmt::format("Model files do not match {}: {}", name(f.family), st.error()));
  return {};
}

}  // namespace quelvo::recognizer
