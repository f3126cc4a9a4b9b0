#pragma once
// The model catalogue records, their JSON forms, the strict decoder of a catalogue list (the
// service's answer and the cache file), the enabled filter, the cache file and the built-in list.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"
#include "util/json.h"

namespace quelvo::model_manager {

enum class ModelCategory { Stt, Llm };
enum class ModelEngine {
  Whisper,
  SenseVoice,
  FireRedAsrCtc,
  FireRedAsr,
  FunAsrNano,
  Qwen3Asr,
  CohereTranscribe,
  LlamaCpp
};
enum class ModelStatus { NotDownloaded, Downloading, Ready, Active, Retained, ActiveRetained };

std::string_view name(ModelCategory c);
std::string_view name(ModelEngine e);
std::string_view name(ModelStatus s);
// "stt" / "llm", as the activation events carry it.
std::string lower_name(ModelCategory c);
std::optional<ModelCategory> parse_category(std::string_view text);
std::optional<ModelEngine> parse_engine(std::string_view text);

struct ModelFile {
  std::string url;
  std::string filename;
  std::uint64_t size_bytes = 0;
  bool operator==(const ModelFile&) const = default;
};

struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  ModelCategory category = ModelCategory::Stt;
  ModelEngine engine = ModelEngine::Whisper;
  std::uint64_t size_mb = 0;
  std::uint8_t speed_stars = 0;
  std::uint8_t accuracy_stars = 0;
  std::string languages;
  std::string license;
  ModelStatus status = ModelStatus::NotDownloaded;
  std::vector<ModelFile> download_files;
  // The bytes of a partial download kept for a resume (NotDownloaded only); in the record as
  // "partial_bytes" only when there are some, so that its card can offer to delete them.
  std::uint64_t partial_bytes = 0;
  bool operator==(const ModelInfo&) const = default;
};

// One entry as the catalogue service sends it.
struct RemoteModelInfo {
  ModelInfo info;  // status unused
  std::optional<bool> enabled;
  std::optional<bool> disabled;
};

util::Json to_json(const ModelFile& file);
util::Json to_json(const ModelInfo& info);
util::Json to_json(const std::vector<ModelInfo>& list);

// Decodes a whole catalogue list; any error in any element fails the whole text.
Result<std::vector<RemoteModelInfo>> decode_catalogue(std::string_view text);
// Drops withdrawn entries (enabled false, or disabled true); the rest become NotDownloaded.
std::vector<ModelInfo> filter_remote_models(const std::vector<RemoteModelInfo>& remote);

inline constexpr std::string_view kCacheFileName = "models_cache.json";
inline constexpr std::string_view kCataloguePath = "/api/client/models";

// Replaces the cache file's content with `text`; failures are ignored.
void save_models_cache(const std::filesystem::path& base_dir, std::string_view text);
// The filtered list of the cache file; none when it is missing, unusable or empty after filtering.
std::optional<std::vector<ModelInfo>> load_cached_models(const std::filesystem::path& base_dir);

// Where the catalogue and the built-in downloads come from. The defaults are build settings;
// tests point them at loopback servers.
struct Endpoints {
  std::string catalogue_base;  // scheme and host (and port), without the path
  std::string release_host;    // serves the speech-model archives
  std::string model_hub_host;  // serves the GGUF files
  std::string catalogue_url() const { return catalogue_base + std::string(kCataloguePath); }
};
const Endpoints& default_endpoints();

// The eight built-in entries, in list order.
std::vector<ModelInfo> get_fallback_registry(const Endpoints& endpoints = default_endpoints());

// A name that may be used as one path component: not empty, not "." or "..", no "/", "\" or NUL.
bool is_plain_file_name(std::string_view name);

}  // namespace quelvo::model_manager
