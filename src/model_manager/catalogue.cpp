/*
 * Converts the model catalogue between JSON text and typed lists, keeps a cached copy on disk and
 * supplies a built-in list of eight models. Incoming text goes through decode_catalogue, which
 * builds each entry with a Reader and gives up at the first error, then through
 * filter_remote_models, which drops entries switched off by their flags. load_cached_models runs
 * the same two steps on the text that save_models_cache stored. The category and engine name
 * tables serve both reading and writing, so the two directions share one spelling. The endpoints
 * supply the hosts for the built-in list's download URLs.
 */
#include "model_manager/catalogue.h"

#include <cstdlib>

#include <array>
#include <utility>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/text.h"

#ifndef QUELVO_CATALOGUE_BASE_URL
#define QUELVO_CATALOGUE_BASE_URL "https://quelvo.app"
#endif
#ifndef QUELVO_RELEASE_DOWNLOAD_HOST
// This host and the model hub's carry no trailing slash, because the paths in the built-in list
// start with one and are appended directly. A build may define either itself.
#define QUELVO_RELEASE_DOWNLOAD_HOST "https://github.com"
#endif
#ifndef QUELVO_MODEL_HUB_HOST
#define QUELVO_MODEL_HUB_HOST "https://huggingface.co"
#endif

namespace quelvo::model_manager {
namespace {

using util::Json;

// In these three tables the position is the enumerator's numeric value: parse_enum casts an index
// to the enum and name() indexes with the enum. Entries must therefore keep the enum's order, and
// a new enumerator needs its name at the same place.
constexpr std::array<std::string_view, 2> kCategoryNames = {"Stt", "Llm"};
constexpr std::array<std::string_view, 8> kEngineNames = {
    "Whisper",    "SenseVoice", "FireRedAsrCtc",    "FireRedAsr",
    "FunAsrNano", "Qwen3Asr",   "CohereTranscribe", "LlamaCpp"};
constexpr std::array<std::string_view, 6> kStatusNames = {
    "NotDownloaded", "Downloading", "Ready", "Active", "Retained", "ActiveRetained"};

// Matches exactly, including case: "Stt" gives index 0, while "stt" from lower_name gives none.
template <typename E, std::size_t N>
std::optional<E> parse_enum(const std::array<std::string_view, N>& names, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Field readers for one object; each error names the key.
class Reader {
 public:
  // Keeps only a reference, so the JSON object must outlive the reader.
  explicit Reader(const Json& obj) : obj_(obj) {}

  // The pointer leads into the object itself. Null means the key is absent; a key holding JSON
  // null still gives a pointer, so need() accepts it and the type check that follows rejects it.
  const Json* get(std::string_view key) const {
    auto it = obj_.find(std::string(key));
    return it == obj_.end() ? nullptr : &*it;
  }
  Result<const Json*> need(std::string_view key) const {
    if (const Json* v = get(key)) return v;
    return fail(fmt::format("missing field `{}`", key));
  }
  Result<std::string> text(std::string_view key) const {
    TRY_ASSIGN(const Json* v, need(key));
    if (!v->is_string()) return fail(fmt::format("field `{}`: expected a string", key));
    return v->get<std::string>();
  }
  Result<std::uint64_t> unsigned_int(std::string_view key, std::uint64_t max) const {
    TRY_ASSIGN(const Json* v, need(key));
    // The type test comes first, so the value is only converted once it is known to be an unsigned
    // integer. Negative numbers and fractions such as 4.0 fail here, even when they would fit the
    // range.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > max) {
      return fail(fmt::format("field `{}`: expected an integer from 0 to {}", key, max));
    }
    return v->get<std::uint64_t>();
  }
  template <typename E, std::size_t N>
  Result<E> enumeration(std::string_view key, const std::array<std::string_view, N>& names) const {
    TRY_ASSIGN(std::string t, text(key));
    if (auto e = parse_enum<E>(names, t)) return *e;
    return fail(fmt::format("field `{}`: unknown variant `{}`", key, t));
  }
  // Keeps three outcomes apart: absent or null gives an empty optional, a boolean gives its value,
  // and anything else, such as the string "true", is an error that fails the entry.
  Result<std::optional<bool>> optional_flag(std::string_view key) const {
    const Json* v = get(key);
    if (!v || v->is_null()) return std::optional<bool>{};
    if (!v->is_boolean()) return fail(fmt::format("field `{}`: expected a boolean", key));
    return std::optional<bool>{v->get<bool>()};
  }

 private:
  const Json& obj_;
};

Result<ModelFile> decode_file(const Json& v) {
  if (!v.is_object()) return fail("download file: expected an object");
  Reader r(v);
  ModelFile f;
  TRY_ASSIGN(f.url, r.text("url"));
  TRY_ASSIGN(f.filename, r.text("filename"));
  TRY_ASSIGN(f.size_bytes, r.unsigned_int("size_bytes", UINT64_MAX));
  return f;
}

// Every field except the two flags at the end is required. Unknown keys are ignored, and so is a
// "status" key, since to_json writes one but the status is set later by filter_remote_models.
Result<RemoteModelInfo> decode_entry(const Json& v) {
  if (!v.is_object()) return fail("catalogue entry: expected an object");
  Reader r(v);
  RemoteModelInfo out;
  ModelInfo& m = out.info;
  TRY_ASSIGN(m.id, r.text("id"));
  TRY_ASSIGN(m.name, r.text("name"));
  TRY_ASSIGN(m.description, r.text("description"));
  TRY_ASSIGN(m.category, r.enumeration<ModelCategory>("category", kCategoryNames));
  TRY_ASSIGN(m.engine, r.enumeration<ModelEngine>("engine", kEngineNames));
  TRY_ASSIGN(m.size_mb, r.unsigned_int("size_mb", UINT64_MAX));
  // The limit of 255 makes the casts to eight bits below lossless: 256 is refused here instead of
  // wrapping to 0.
  TRY_ASSIGN(auto speed, r.unsigned_int("speed_stars", 255));
  TRY_ASSIGN(auto accuracy, r.unsigned_int("accuracy_stars", 255));
  m.speed_stars = static_cast<std::uint8_t>(speed);
  m.accuracy_stars = static_cast<std::uint8_t>(accuracy);
  TRY_ASSIGN(m.languages, r.text("languages"));
  TRY_ASSIGN(m.license, r.text("license"));
  TRY_ASSIGN(const Json* files, r.need("download_files"));
  // An empty array passes, giving a model without files; one bad file fails the whole entry.
  if (!files->is_array()) return fail("field `download_files`: expected an array");
  for (const Json& f : *files) {
    TRY_ASSIGN(auto file, decode_file(f));
    m.download_files.push_back(std::move(file));
  }
  // The flags are only carried along here; filter_remote_models decides what they mean.
  TRY_ASSIGN(out.enabled, r.optional_flag("enabled"));
  TRY_ASSIGN(out.disabled, r.optional_flag("disabled"));
  return out;
}

}  // namespace

// Inverse of parse_category. The view points at a string literal, so it stays valid for the whole
// run.
std::string_view name(ModelCategory c) {
  return kCategoryNames[static_cast<std::size_t>(c)];
}
std::string_view name(ModelEngine e) {
  return kEngineNames[static_cast<std::size_t>(e)];
}
std::string_view name(ModelStatus s) {
  return kStatusNames[static_cast<std::size_t>(s)];
}
std::string lower_name(ModelCategory c) {
  return c == ModelCategory::Stt ? "stt" : "llm";
}
std::optional<ModelCategory> parse_category(std::string_view text) {
  return parse_enum<ModelCategory>(kCategoryNames, text);
}
std::optional<ModelEngine> parse_engine(std::string_view text) {
  return parse_enum<ModelEngine>(kEngineNames, text);
}

Json to_json(const ModelFile& f) {
  Json j = Json::object();
  j["url"] = f.url;
  j["filename"] = f.filename;
  j["size_bytes"] = f.size_bytes;
  return j;
}

Json to_json(const ModelInfo& m) {
  Json j = Json::object();
  j["id"] = m.id;
  j["name"] = m.name;
  j["description"] = m.description;
  j["category"] = name(m.category);
  j["engine"] = name(m.engine);
  j["size_mb"] = m.size_mb;
  j["speed_stars"] = m.speed_stars;
  j["accuracy_stars"] = m.accuracy_stars;
  j["languages"] = m.languages;
  j["license"] = m.license;
  j["status"] = name(m.status);
  Json files = Json::array();
  for (const auto& f : m.download_files) files.push_back(to_json(f));
  j["download_files"] = std::move(files);
  // Written only when there is something to report, so readers must take a missing key as zero.
  if (m.partial_bytes > 0) j["partial_bytes"] = m.partial_bytes;
  return j;
}

Json to_json(const std::vector<ModelInfo>& list) {
  Json j = Json::array();
  for (const auto& m : list) j.push_back(to_json(m));
  return j;
}

// All or nothing: one malformed entry discards the whole list. The index in the error counts from
// zero, so a third entry without an id reports "entry 2: missing field `id`". An empty array is a
// success with an empty list.
Result<std::vector<RemoteModelInfo>> decode_catalogue(std::string_view text) {
  TRY_ASSIGN(Json doc, util::parse_strict(text));
  if (!doc.is_array()) return fail("expected a JSON array of catalogue entries");
  std::vector<RemoteModelInfo> out;
  out.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto entry = decode_entry(doc[i]);
    if (!entry) return fail(fmt::format("entry {}: {}", i, entry.error()));
    out.push_back(std::move(*entry));
  }
  return out;
}

std::vector<ModelInfo> filter_remote_models(const std::vector<RemoteModelInfo>& remote) {
  std::vector<ModelInfo> out;
  for (const auto& r : remote) {
    // An empty optional equals neither true nor false, so an entry without flags stays. Either
    // flag alone is enough to drop an entry: enabled true with disabled true is still left out.
    if (r.enabled == false || r.disabled == true) continue;
    ModelInfo m = r.info;
    m.status = ModelStatus::NotDownloaded;
    out.push_back(std::move(m));
  }
  return out;
}

// The text must be a catalogue that decode_catalogue accepts, because loading parses it again. The
// result of the write is discarded, so callers do not learn of a failure.
void save_models_cache(const std::filesystem::path& base_dir, std::string_view text) {
  // Written to a temporary name and renamed, so two overlapping refreshes never interleave.
  (void)util::write_file_atomic(base_dir / kCacheFileName, text, util::kPrivateFileMode);
}

// Unreadable, invalid and fully filtered-out caches all give none, so a caller that gets a list
// can rely on it holding at least one model.
std::optional<std::vector<ModelInfo>> load_cached_models(const std::filesystem::path& base_dir) {
  auto text = util::read_file(base_dir / kCacheFileName);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  auto decoded = decode_catalogue(*text);
  if (!decoded) return std::nullopt;
  auto list = filter_remote_models(*decoded);
  if (list.empty()) return std::nullopt;
  return list;
}

const Endpoints& default_endpoints() {
  // Runs once, on the first call, so changing the variable afterwards has no effect. An empty
  // variable counts as unset, and only the catalogue address can be replaced this way; the two
  // download hosts are fixed at build time.
  static const Endpoints e = [] {
    Endpoints d{QUELVO_CATALOGUE_BASE_URL, QUELVO_RELEASE_DOWNLOAD_HOST, QUELVO_MODEL_HUB_HOST};
    // A development override of the catalogue service, so that test runs of the whole program
    // never reach the public service.
    if (const char* v = std::getenv("QUELVO_CATALOGUE_BASE_URL"); v && *v) d.catalogue_base = v;
    return d;
  }();
  return e;
}

std::vector<ModelInfo> get_fallback_registry(const Endpoints& endpoints) {
  // size_mb and size_bytes are entered separately and neither is computed from the other, so a row
  // for a new archive needs both updated. The path holds everything after the host, including the
  // leading slash.
  struct Row {
    const char* id;
    const char* name;
    ModelCategory category;
    ModelEngine engine;
    std::uint64_t size_mb;
    std::uint8_t speed, accuracy;
    const char* languages;
    const char* license;
    const char* description;
    const char* filename;
    std::uint64_t size_bytes;
    const char* path;
  };
  using C = ModelCategory;
  using E = ModelEngine;
  // The order of the rows is the order of the returned list.
  static const Row rows[] = {
      {"qwen3-asr-0.6b", "Qwen3-ASR 0.6B", C::Stt, E::Qwen3Asr, 867, 4, 5,
       "52 languages and dialects", "Apache 2.0",
       "Qwen3-ASR 0.6B with balanced speed and accuracy, supporting multiple languages and "
       "Chinese dialect recognition.",
       "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2", 867395494,
       "/k2-fsa/sherpa-onnx/releases/download/asr-models/"
       "sherpa-onnx-qwen3-asr-0.6B-int8-2026-03-25.tar.bz2"},
      {"funasr-nano-sv", "FunASR Nano", C::Stt, E::SenseVoice, 265, 5, 4,
       "Chinese, English, Japanese, Korean, Cantonese", "MIT",
       "Alibaba FunASR-Nano, compact and fast. Works best with LLM polish for higher accuracy.",
       "sherpa-onnx-sense-voice-funasr-nano-int8-2025-12-17.tar.bz2", 277872640,
       "/k2-fsa/sherpa-onnx/releases/download/asr-models/"
       "sherpa-onnx-sense-voice-funasr-nano-int8-2025-12-17.tar.bz2"},
      {"whisper-large-v3-turbo", "Whisper Large V3 Turbo", C::Stt, E::Whisper, 538, 3, 5,
       "100+ languages", "MIT",
       "OpenAI flagship distilled model with the best accuracy and the broadest multilingual "
       "coverage.",
       "sherpa-onnx-whisper-turbo.tar.bz2", 563790207,
       "/k2-fsa/sherpa-onnx/releases/download/asr-models/sherpa-onnx-whisper-turbo.tar.bz2"},
      {"cohere-transcribe-14-lang", "Cohere Transcribe 03-2026", C::Stt, E::CohereTranscribe, 1621,
       4, 5,
       "English, French, German, Italian, Spanish, Portuguese, Greek, Dutch, Polish, Chinese, "
       "Japanese, Korean, Vietnamese, Arabic",
       "Apache 2.0",
       "Cohere's multilingual speech recognition model with built-in punctuation and text "
       "normalization. Requires specifying input language.",
       "sherpa-onnx-cohere-transcribe-14-lang-int8-2026-04-01.tar.bz2", 1699791751,
       "/k2-fsa/sherpa-onnx/releases/download/asr-models/"
       "sherpa-onnx-cohere-transcribe-14-lang-int8-2026-04-01.tar.bz2"},
      {"qwen3.5-2b-q4_k_m", "Qwen3.5 2B Instruct", C::Llm, E::LlamaCpp, 1221, 5, 4,
       "Chinese, English", "Apache 2.0",
       "Alibaba Qwen 3.5 with strong quality and fast performance, recommended for most users.",
       "Qwen3.5-2B-Q4_K_M.gguf", 1280835840,
       "/unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf"},
      {"qwen3.5-4b-q4_k_m", "Qwen3.5 4B Instruct", C::Llm, E::LlamaCpp, 2613, 4, 4,
       "Chinese, English", "Apache 2.0",
       "Alibaba Qwen 3.5 4B with quality that exceeds most models in the same size class.",
       "Qwen3.5-4B-Q4_K_M.gguf", 2740937888,
       "/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf"},
      {"qwen3.5-9b-q4_k_m", "Qwen3.5 9B Instruct", C::Llm, E::LlamaCpp, 5416, 3, 5,
       "Chinese, English", "Apache 2.0",
       "Alibaba Qwen 3.5 9B, one of the strongest models under 10B parameters.",
       "Qwen3.5-9B-Q4_K_M.gguf", 5680522464,
       "/unsloth/Qwen3.5-9B-GGUF/resolve/main/Qwen3.5-9B-Q4_K_M.gguf"},
      {"qwen3.5-27b-q4_k_m", "Qwen3.5 27B Instruct", C::Llm, E::LlamaCpp, 15964, 2, 5,
       "Chinese, English", "Apache 2.0",
       "Alibaba Qwen 3.5 27B with the best quality in this lineup, but it requires substantial "
       "memory.",
       "Qwen3.5-27B-Q4_K_M.gguf", 16740812704ULL,
       "/unsloth/Qwen3.5-27B-GGUF/resolve/main/Qwen3.5-27B-Q4_K_M.gguf"},
  };
  std::vector<ModelInfo> out;
  out.reserve(std::size(rows));
  for (const Row& r : rows) {
    // Speech models come from the release host and every other category from the model hub, so a
    // further category would need its own choice here.
    const std::string& host =
        r.category == C::Stt ? endpoints.release_host : endpoints.model_hub_host;
    // The values are matched by position, so this list must follow the order of ModelInfo's
    // members; reordering two of the same type there would swap them silently.
    out.push_back(ModelInfo{r.id,
                            r.name,
                            r.description,
                            r.category,
                            r.engine,
                            r.size_mb,
                            r.speed,
                            r.accuracy,
                            r.languages,
                            r.license,
                            ModelStatus::NotDownloaded,
                            {ModelFile{host + r.path, r.filename, r.size_bytes}}});
  }
  return out;
}

// Accepts a single path component only: "model.gguf" and "..a" pass, while "", "..", "a/b" and
// "a\b" do not. The explicit length 3 keeps the NUL character in the searched set; without it the
// literal would end before the NUL and a name containing one would pass.
bool is_plain_file_name(std::string_view n) {
  return !n.empty() && n != "." && n != ".." &&
         n.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace quelvo::model_manager
