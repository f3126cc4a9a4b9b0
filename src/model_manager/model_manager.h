#pragma once
// ModelManager: the one owner of the user's settings (config.json in the application data
// folder), and later of the model catalogue, the model folders and the running downloads.
// Its locks are taken alone and never held across file I/O or calls into other modules, but for
// the save lock: a save holds it across its file I/O and takes the settings lock inside it for
// moments (never the other way round).
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model_manager/catalogue.h"
#include "util/expected.h"
#include "util/json.h"

namespace quelvo::model_manager {

inline constexpr std::string_view kTarget = "quelvo_app_lib::model_manager";
inline constexpr std::string_view kAppDirName = "dev.quelvo.app";
inline constexpr std::string_view kConfigFileName = "config.json";
inline constexpr std::string_view kUnreadableSuffix = ".unreadable";
// A download file is written under its name with this suffix until it is complete.
inline constexpr std::string_view kPartSuffix = ".part";

// The nine Translate target languages, "English" first.
inline constexpr std::array<std::string_view, 9> kTargetLanguages = {"English",
                                                                     "Chinese (Simplified)",
                                                                     "Chinese (Traditional)",
                                                                     "Japanese",
                                                                     "Korean",
                                                                     "Spanish",
                                                                     "French",
                                                                     "German",
                                                                     "Portuguese (Brazil)"};

std::string default_translate_target_language();
bool is_supported_translate_target_language(std::string_view name);

// The persisted settings record; field order is the key order of config.json.
struct AppConfig {
  std::optional<std::string> active_stt_model;
  std::optional<std::string> active_llm_model;
  bool llm_polish_enabled = false;
  std::optional<std::string> llm_polish_prompt;
  std::optional<std::string> transcribe_prompt;
  std::optional<std::string> translate_prompt;
  std::optional<std::string> ask_prompt;
  std::optional<std::string> custom_hotkey;
  std::optional<std::string> transcribe_hotkey;
  std::optional<std::string> translate_hotkey;
  std::optional<std::string> ask_hotkey;
  std::optional<std::string> microphone_device;
  std::string translate_target_language;
  bool onboarding_completed = false;
  bool context_aware_enabled = false;
  bool debug_tab_enabled = false;

  bool operator==(const AppConfig&) const = default;
};

// The exact text of config.json for a record.
std::string serialize_config(const AppConfig& config);

// Reading config.json: a usable file gives its values (missing keys take their defaults); an
// unusable one gives `error` and the no-file values. The legacy "active_model" key is applied
// after either.
struct ConfigLoad {
  AppConfig config;
  std::optional<std::string> error;  // why the file could not be used
};
ConfigLoad parse_config(std::string_view text);

// The payload of "download-progress"; keys in field order.
struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percent = 0.0;
};
util::Json to_json(const DownloadProgress& p);
using ProgressCallback = std::function<void(const DownloadProgress&)>;

// Why one download attempt failed. Whether it is repeated is decided on this, never on the
// wording of `text`.
enum class DownloadFailureKind {
  Refused,         // the entry cannot be downloaded as it stands
  ClientSetup,     // the HTTP client could not be built
  ConnectTimeout,  // no response head in time
  SendFailed,      // the request could not be sent or answered
  Stalled,         // no body chunk in time
  BodyError,       // the body broke off or did not continue the partial file
  ServerStatus,    // an answer outside 200 to 299; `status` holds the code
  FileError,       // opening, writing or flushing the download file
  SizeMismatch,    // an LLM file far below its expected size
  ExtractError,    // unpacking the speech archive
  Cancelled,
};
struct DownloadFailure {
  DownloadFailureKind kind = DownloadFailureKind::Refused;
  long status = 0;
  std::string text;
};
using AttemptOutcome = std::expected<void, DownloadFailure>;

// The time limits of one download attempt and the pause between attempts.
struct DownloadLimits {
  std::chrono::milliseconds connect{15000};
  std::chrono::milliseconds head{30000};
  std::chrono::milliseconds stall{45000};
  std::chrono::milliseconds retry_pause{2000};
};

// The two time limits of a catalogue refresh.
enum class RefreshMode { Launch, Command };

// A model id is one folder name: not empty, not "." or "..", no "/" and no NUL.
bool is_plain_folder_name(std::string_view id);

class ModelManager {
 public:
  // The data folder from the platform's per-user data directory, else "./dev.quelvo.app".
  static std::shared_ptr<ModelManager> create();
  // A manager for an explicit data folder.
  static std::shared_ptr<ModelManager> open(std::filesystem::path base_dir);

  static std::shared_ptr<ModelManager> open(std::filesystem::path base_dir, Endpoints endpoints);

  explicit ModelManager(std::filesystem::path base_dir, Endpoints endpoints = default_endpoints());

  const std::filesystem::path& base_dir() const { return base_dir_; }
  std::filesystem::path config_path() const { return base_dir_ / kConfigFileName; }
  std::filesystem::path logs_dir() const { return base_dir_ / "logs"; }
  std::filesystem::path models_dir() const { return base_dir_ / "models"; }

  // A note about the settings file found at construction (it could not be used and was set
  // aside); start-up logs it once the log file is open.
  std::optional<std::string> take_load_warning();

  // What the settings window tells the user about a settings file that could not be used: given
  // once per run, none when the file was fine.
  struct FileNotice {
    std::string message;
    std::optional<std::filesystem::path> kept;  // where the old file was kept, when it was
  };
  std::optional<FileNotice> take_file_notice();

  // A deep copy of the settings, taken under the settings lock.
  AppConfig config() const;
  // Changes the settings under the lock, releases it, then saves. The change stays in memory
  // when the save fails; the answer says why it failed.
  template <typename F>
  Status update(F&& change) {
    {
      std::lock_guard lock(config_mutex_);
      change(config_);
    }
    return save_config();
  }
  // Reads one value under the settings lock.
  template <typename F>
  auto read(F&& get) const {
    std::lock_guard lock(config_mutex_);
    return get(config_);
  }

  // Writes the whole record to config.json (atomically: temporary file, then rename). A failure
  // is logged and answered, and the settings in memory keep their values. An unusable file that
  // could not be kept aside yet is copied first; while that fails it is not replaced. A file
  // changed since this run last read or wrote it (by hand, by another instance) is read first:
  // its settings are taken in, with this run's own changes on top; an unusable one is kept
  // aside first.
  Status save_config();

  std::string get_transcribe_prompt() const;
  std::string get_translate_prompt() const;
  std::string get_ask_prompt() const;
  Status set_transcribe_prompt(const std::string& prompt);
  Status set_translate_prompt(const std::string& prompt);
  Status set_ask_prompt(const std::string& prompt);

  std::optional<std::string> get_transcribe_hotkey() const;
  std::string get_translate_hotkey() const;
  std::string get_ask_hotkey() const;
  Status set_transcribe_hotkey(const std::optional<std::string>& hotkey);
  Status set_translate_hotkey(const std::optional<std::string>& hotkey);
  Status set_ask_hotkey(const std::optional<std::string>& hotkey);

  std::optional<std::string> get_microphone_device() const;
  Status set_microphone_device(const std::optional<std::string>& device);

  std::string get_translate_target_language() const;
  Status set_translate_target_language(const std::string& language);

  Status set_active_stt_model(const std::string& id);
  Status set_active_llm_model(const std::string& id);

  // --- catalogue ---
  const Endpoints& endpoints() const { return endpoints_; }
  std::vector<ModelInfo> registry() const;  // a copy, taken under the catalogue lock
  void replace_registry(std::vector<ModelInfo> list);
  // One refresh with the limits of the launch (10 s to the head, 10 s more for the body) on the
  // calling thread.
  void refresh_registry_blocking();
  // One refresh; the list when it replaced the catalogue, else none. Never empty when present.
  std::optional<std::vector<ModelInfo>> refresh_registry(RefreshMode mode);

  // --- model folders ---
  std::filesystem::path models_dir(ModelCategory category) const;
  ModelCategory resolve_model_category(const std::string& id) const;
  std::optional<std::filesystem::path> model_dir(const std::string& id) const;
  std::optional<std::filesystem::path> model_dir_with_migration(const std::string& id) const;
  std::optional<std::filesystem::path> get_model_dir(const std::string& id) const;
  std::optional<std::filesystem::path> get_llm_model_path(const std::string& id) const;
  bool is_model_complete(const std::string& id, ModelCategory category) const;
  static bool find_file_in_dir(const std::filesystem::path& dir, std::string_view needle);
  std::optional<ModelInfo> known_model_info(const std::string& id) const;

  // --- model list ---
  std::vector<ModelInfo> list_models() const;

  // --- downloads ---
  void set_download_limits(DownloadLimits limits);
  DownloadLimits download_limits() const;
  std::set<std::string> downloading_ids() const;
  void cancel_download(const std::string& id);
  Status download_model(const std::string& id, const ProgressCallback& progress);
  AttemptOutcome download_model_once(const ModelInfo& entry,
                                     const std::shared_ptr<std::atomic<bool>>& cancel,
                                     const ProgressCallback& progress);
  // Transport failures are repeated, and server answers 500, 502, 503 and 504.
  static bool is_retryable_download_error(const DownloadFailure& failure);
  // Unpacks into a scratch folder under models/, checks every member there and moves the
  // result into `folder` only when all of them stay inside; a failure leaves `folder` as it was.
  Status extract_tar_bz2(const std::filesystem::path& archive,
                         const std::filesystem::path& folder) const;

  // --- deletion ---
  Status delete_model(const std::string& id);

 private:
  // What the folder rules look an id up in, taken once for a whole walk over the catalogue.
  struct Lookup;
  ModelCategory resolve_model_category(const Lookup& lookup, const std::string& id) const;
  std::optional<std::filesystem::path> model_dir(const Lookup& lookup, const std::string& id) const;
  std::optional<std::filesystem::path> model_dir_with_migration(const Lookup& lookup,
                                                                const std::string& id) const;
  bool is_model_complete(const Lookup& lookup, const std::string& id, ModelCategory category,
                         const std::optional<std::filesystem::path>& dir) const;

  void load();
  // Keeps aside the unusable file that load() could not copy, if any; called under save_mutex_.
  Status keep_unkept_file();
  // When config.json is no longer what this run last read or wrote, reads it again: a usable
  // file's settings are taken into memory, except those this run changed since; an unusable
  // one is kept aside. Called under save_mutex_, before a save.
  Status take_in_outside_change();
  // Removes scratch folders of unpackings that a killed run left under models/.
  void remove_stale_unpack_folders() const;

  const std::filesystem::path base_dir_;
  mutable std::mutex config_mutex_;
  AppConfig config_;
  // Guarded by config_mutex_: the settings as config.json held them when this run last read or
  // wrote it. A field where config_ differs was changed by this run since.
  AppConfig file_view_;

  // Taken before the settings lock, never while holding it: a save holds it throughout and
  // takes the settings lock only for moments, never across file I/O.
  std::mutex save_mutex_;
  // Guarded by save_mutex_: the bytes of config.json as this run last read or wrote them; none
  // while it has seen no file.
  std::optional<std::string> known_bytes_;

  // Guarded by save_mutex_: the bytes of an unusable settings file that are not kept aside yet
  // (none inside when the file could not even be read).
  std::optional<std::optional<std::string>> unkept_file_;

  std::mutex warning_mutex_;
  std::optional<std::string> load_warning_;
  std::optional<FileNotice> file_notice_;

  const Endpoints endpoints_;
  mutable std::mutex registry_mutex_;
  std::vector<ModelInfo> registry_;

  mutable std::mutex downloads_mutex_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> downloads_;
  DownloadLimits limits_;  // guarded by downloads_mutex_
};

}  // namespace quelvo::model_manager
