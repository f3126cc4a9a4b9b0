// The check of a model's files against what the speech library reads from them for the model's
// family. The library ends the whole process (status 255, or an abort) when a metadata value it
// needs is missing, empty or negative, when a vector value does not parse, when a declared shape
// does not have the rank it expects, or when tokens.txt lacks a symbol it looks up. Files of
// another family trip exactly these, so they are refused here, before the library sees them.
// The keys, ranks and symbols follow the library's model readers for each family. The two
// families built on a language model (Qwen3-ASR, FunASR-nano) are read by layout instead: a
// logits output plus a key and a value per layer, the inputs that go with it, the element types
// of the cache, and the tokenizer files of the folder.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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
  Status io_exactly(std::size_t inputs, std::size_t outputs) const {
    TRY(io(inputs, outputs));
    if (info_.outputs.size() != outputs) {
      return fail(fmt::format("{} gives {} outputs ({}), not {}", file_, info_.outputs.size(),
                              names(info_.outputs), outputs));
    }
    return {};
  }
  // A language-model graph: one logits output, then a key and a value per layer; gives the
  // number of layers. The library reads the first layer's inputs unasked, so there must be one.
  Result<std::size_t> layers() const {
    const auto n = info_.outputs.size();
    if (n < 3 || (n - 1) % 2 != 0) {
      return fail(
          fmt::format("{} gives {} outputs ({}), not logits and a key and a value per layer", file_,
                      n, names(info_.outputs)));
    }
    return (n - 1) / 2;
  }
  // Input or output `i` has one of the element types the library feeds or reads there.
  Status input_type(std::size_t i, std::initializer_list<int32_t> types) const {
    return elem_type(info_.inputs.at(i), "input", i, types, "feed");
  }
  Status output_type(std::size_t i, std::initializer_list<int32_t> types) const {
    return elem_type(info_.outputs.at(i), "output", i, types, "read");
  }
  // Input `i` declared with at least `rank` dimensions.
  Status input_rank(std::size_t i, std::size_t rank) const {
    const auto& in = info_.inputs.at(i);
    if (!in.has_shape || in.dims.size() < rank) {
      return fail(fmt::format("{}: input {} ({}) is not declared with {} dimensions", file_, i,
                              in.name, rank));
    }
    return {};
  }
  // A value the library converts with atoi when present; none when absent or empty.
  std::optional<long> atoi_value(std::string_view key) const {
    auto v = info_.meta(key);
    if (!v || v->empty()) return std::nullopt;
    const std::string s(*v);
    return static_cast<int>(std::strtol(s.c_str(), nullptr, 10));
  }
  // An integer that must be above zero (the library divides by it).
  Result<long> positive(std::string_view key) const {
    TRY_ASSIGN(long n, integer(key));
    if (n == 0) return fail(fmt::format("{}: metadata value '{}' is 0", file_, key));
    return n;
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
  Status elem_type(const OnnxValueInfo& v, const char* kind, std::size_t i,
                   std::initializer_list<int32_t> types, const char* verb) const {
    if (std::find(types.begin(), types.end(), v.elem_type) != types.end()) return {};
    return fail(fmt::format("{}: {} {} ({}) has element type {}, which the library cannot {}",
                            file_, kind, i, v.name, v.elem_type, verb));
  }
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
  TRY(m.positive("lfr_window_shift"));
  TRY(m.integers({"normalize_samples", "with_itn", "without_itn", "lang_auto", "lang_zh", "lang_en",
                  "lang_ja", "lang_ko", "lang_yue"}));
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

// The element types the library reads logits from and allocates a key/value cache in: float,
// float16, and float16 bits declared as uint16.
constexpr std::initializer_list<int32_t> kFloatTypes = {kOnnxFloat, kOnnxFloat16, kOnnxUint16};

// A tokenizer file the library reads; none when it is absent, which the library refuses by
// itself without ending the process.
Result<std::optional<nlohmann::json>> tokenizer_json(const fs::path& dir, const char* name) {
  std::error_code ec;
  if (!fs::exists(dir / name, ec)) return std::optional<nlohmann::json>{};
  TRY_ASSIGN(std::string body, util::read_file(dir / name));
  const std::string file = util::utf8_lossy(dir.filename().native()) + "/" + name;
  if (body.empty()) return fail(fmt::format("{} is empty", file));
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return fail(fmt::format("{} is not a JSON object", file));
  }
  return std::optional<nlohmann::json>(std::move(j));
}

bool is_token_id(const nlohmann::json& v) {
  return v.is_number_integer() && v.get<int64_t>() >= 0 &&
         v.get<int64_t>() <= std::numeric_limits<int32_t>::max();
}

Status empty_file(const fs::path& dir, const char* name) {
  std::error_code ec;
  if (fs::exists(dir / name, ec) && fs::file_size(dir / name, ec) == 0 && !ec) {
    return fail(fmt::format("{}/{} is empty", util::utf8_lossy(dir.filename().native()), name));
  }
  return {};
}

// Qwen3-ASR's tokenizer folder: vocab.json maps tokens to ids, tokenizer_config.json may add
// more; the prompt needs <|audio_pad|> and <asr_text>.
Status check_qwen3_tokenizer(const fs::path& dir) {
  TRY_ASSIGN(auto vocab, tokenizer_json(dir, "vocab.json"));
  if (!vocab) return {};
  std::set<std::string> tokens;
  for (const auto& [token, id] : vocab->items()) {
    if (is_token_id(id)) tokens.insert(token);
  }
  if (tokens.empty()) return fail("vocab.json maps no token to an id");
  TRY(empty_file(dir, "merges.txt"));
  // The added tokens are read leniently: what does not parse is skipped.
  if (auto body = util::read_file(dir / "tokenizer_config.json"); body) {
    auto config = nlohmann::json::parse(*body, nullptr, false);
    if (config.is_object() && config.contains("added_tokens_decoder") &&
        config["added_tokens_decoder"].is_object()) {
      for (const auto& [key, entry] : config["added_tokens_decoder"].items()) {
        if (entry.is_object() && entry.contains("content") && entry["content"].is_string()) {
          tokens.insert(entry["content"].get<std::string>());
        }
      }
    }
  }
  for (const char* symbol : {"<|audio_pad|>", "<asr_text>"}) {
    if (!tokens.contains(symbol)) return fail(fmt::format("the tokenizer has no {}", symbol));
  }
  return {};
}

// FunASR-nano's tokenizer folder ("Qwen3-0.6B"): every value of vocab.json is an id, and the
// added tokens of tokenizer.json carry integer ids and text contents.
Status check_funasr_nano_tokenizer(const fs::path& dir) {
  for (const char* name : {"tokenizer.json", "vocab.json", "merges.txt"}) {
    TRY(empty_file(dir, name));
  }
  TRY_ASSIGN(auto vocab, tokenizer_json(dir, "vocab.json"));
  std::size_t count = 0;
  if (vocab) {
    for (const auto& [token, id] : vocab->items()) {
      if (!is_token_id(id)) {
        return fail(
            fmt::format("vocab.json gives '{}' the id {}, not a token id", token, id.dump()));
      }
    }
    count += vocab->size();
  }
  TRY_ASSIGN(auto tokenizer, tokenizer_json(dir, "tokenizer.json"));
  if (tokenizer && tokenizer->contains("added_tokens")) {
    const auto& added = (*tokenizer)["added_tokens"];
    if (!added.is_array()) return fail("tokenizer.json: 'added_tokens' is not a list");
    for (const auto& t : added) {
      const bool ok = t.is_object() && (!t.contains("id") || t["id"].is_number_integer()) &&
                      (!t.contains("content") || t["content"].is_string());
      if (!ok) return fail("tokenizer.json: an added token has no integer id or text content");
    }
    count += added.size();
  }
  if (vocab && tokenizer && count == 0) return fail("the tokenizer holds no token");
  return {};
}

Status check_qwen3_asr(const OnnxFile& conv, const OnnxFile& encoder, const OnnxFile& decoder,
                       const fs::path& tokenizer) {
  TRY(conv.io_exactly(1, 1));
  TRY(encoder.io_exactly(2, 1));
  // Inputs: ids, audio features, mask, cache position, then a key and a value per layer.
  TRY_ASSIGN(std::size_t layers, decoder.layers());
  TRY(decoder.io(4 + 2 * layers, 1));
  TRY(decoder.output_type(0, kFloatTypes));
  TRY(decoder.input_type(4, kFloatTypes));
  TRY(decoder.input_type(5, kFloatTypes));
  TRY(decoder.input_rank(4, 4));
  return check_qwen3_tokenizer(tokenizer);
}

Status check_funasr_nano(const OnnxFile& adaptor, const OnnxFile& llm, const OnnxFile& embedding,
                         const fs::path& tokenizer) {
  TRY(adaptor.integer("lfr_window_size"));
  TRY(adaptor.positive("lfr_window_shift"));
  TRY_ASSIGN(long hidden, adaptor.integer("llm_dim"));
  TRY(adaptor.io(1, 1));

  TRY_ASSIGN(std::size_t layers, llm.layers());
  // Inputs: embeddings, mask, cache position, then a key and a value per layer.
  TRY(llm.io(3 + 2 * layers, 1));
  TRY(llm.input_type(0, {kOnnxFloat}));
  TRY(llm.output_type(0, {kOnnxFloat}));
  TRY(llm.integer("vocab_size"));
  if (hidden == 0) {
    TRY_ASSIGN(hidden, llm.integer("hidden_size"));
  }
  if (auto n = llm.atoi_value("num_layers"); n && *n != static_cast<long>(layers)) {
    return fail(fmt::format("{}: metadata value 'num_layers' is {}, the graph has {} layers",
                            llm.file(), *n, layers));
  }
  auto length = llm.atoi_value("max_total_len");
  if (!length) length = llm.atoi_value("attention_mask_len");
  if (!length || *length <= 0) {
    const auto& mask = llm.info().inputs.at(1);
    if (mask.dims.size() != 2 || !mask.dims[1] || *mask.dims[1] <= 0) {
      return fail(fmt::format("{} gives no cache length ('max_total_len')", llm.file()));
    }
  }
  const auto type = llm.info().meta("model_type").value_or("");
  if (type.find("kv_delta") == std::string_view::npos) {
    return fail(fmt::format("{}: model type '{}' is not a kv_delta model", llm.file(), type));
  }
  TRY(llm.input_type(3, kFloatTypes));
  TRY(llm.input_type(4, kFloatTypes));
  TRY(llm.input_rank(3, 4));

  TRY(embedding.io(1, 1));
  if (hidden == 0) TRY(embedding.integer("hidden_size"));
  return check_funasr_nano_tokenizer(tokenizer);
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
    case EngineFamily::Qwen3Asr: {
      auto conv = open(f.conv_frontend);
      auto encoder = open(f.encoder);
      auto decoder = open(f.decoder);
      if (!conv || !encoder || !decoder) return {};
      st = check_qwen3_asr(*conv, *encoder, *decoder, f.tokenizer);
      break;
    }
    case EngineFamily::FunAsrNano: {
      auto adaptor = open(f.encoder_adaptor);
      auto llm = open(f.llm);
      auto embedding = open(f.embedding);
      if (!adaptor || !llm || !embedding) return {};
      st = check_funasr_nano(*adaptor, *llm, *embedding, f.tokenizer);
      break;
    }
  }
  if (!st) return fail(fmt::format("Model files do not match {}: {}", name(f.family), st.error()));
  return {};
}

}  // namespace quelvo::recognizer
