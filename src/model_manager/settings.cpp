/*
 * Holds the settings record in memory and keeps it in step with config.json. Construction runs
 * load(), which fills the record and remembers the file's bytes and values; setters go through
 * update(), which changes the record and then calls save_config(). A save first sets aside an
 * unusable file, then merges edits made outside, and only then writes, so that nothing the user
 * wrote is lost. One table of fields drives parsing, writing and merging alike. Getters supply
 * fallbacks for settings that are not set, so defaults need not be stored in the file.
 */
#include <algorithm>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "model_manager/model_manager.h"
#include "platform/platform.h"
#include "prompts/prompts.h"
#include "util/fs.h"
#include "util/text.h"

namespace quelvo::model_manager {
namespace {

using util::Json;
using OptText = std::optional<std::string>;

constexpr std::string_view kDefaultTranslateHotkey = "fn+Shift";
constexpr std::string_view kDefaultAskHotkey = "fn+Ctrl";

// An unset text is written as null, so its key still appears in the file.
Json opt(const OptText& v) {
  return v ? Json(*v) : Json(nullptr);
}

// One row per key of config.json, in file order: how to read it from a usable file and how to
// write it.
struct Field {
  std::string_view key;
  std::function<std::optional<std::string>(const Json&, AppConfig&)> read;  // error text or none
  std::function<Json(const AppConfig&)> write;
};

// The member is a template argument, so the lambdas capture nothing and one function serves every
// optional text. On a type error the reader returns the text before it assigns, leaving the
// record's field as it was.
template <OptText AppConfig::*member>
Field text_field(std::string_view key) {
  return Field{key,
               [](const Json& v, AppConfig& c) -> std::optional<std::string> {
                 auto r = util::expect_optional_string(v);
                 if (!r) return r.error();
                 c.*member = std::move(*r);
                 return std::nullopt;
               },
               [](const AppConfig& c) { return opt(c.*member); }};
}

template <bool AppConfig::*member>
Field flag_field(std::string_view key) {
  return Field{key,
               [](const Json& v, AppConfig& c) -> std::optional<std::string> {
                 auto r = util::expect_bool(v);
                 if (!r) return r.error();
                 c.*member = *r;
                 return std::nullopt;
               },
               [](const AppConfig& c) { return Json(c.*member); }};
}

// A new setting needs a row here as well as a member in AppConfig. Without the row it would be
// neither loaded nor saved, and an outside edit to it would go unnoticed. The table is built once,
// on first use.
const std::vector<Field>& fields() {
  static const std::vector<Field> table = {
      text_field<&AppConfig::active_stt_model>("active_stt_model"),
      text_field<&AppConfig::active_llm_model>("active_llm_model"),
      flag_field<&AppConfig::llm_polish_enabled>("llm_polish_enabled"),
      text_field<&AppConfig::llm_polish_prompt>("llm_polish_prompt"),
      text_field<&AppConfig::transcribe_prompt>("transcribe_prompt"),
      text_field<&AppConfig::translate_prompt>("translate_prompt"),
      text_field<&AppConfig::ask_prompt>("ask_prompt"),
      text_field<&AppConfig::custom_hotkey>("custom_hotkey"),
      text_field<&AppConfig::transcribe_hotkey>("transcribe_hotkey"),
      text_field<&AppConfig::translate_hotkey>("translate_hotkey"),
      text_field<&AppConfig::ask_hotkey>("ask_hotkey"),
      text_field<&AppConfig::microphone_device>("microphone_device"),
      Field{"translate_target_language",
            [](const Json& v, AppConfig& c) -> std::optional<std::string> {
              // This setting is not optional, so it is read as a required string. Whether the
              // language is supported is not checked here; get_translate_target_language() does
              // that when the value is used.
              auto r = util::expect_string(v);
              if (!r) return r.error();
              c.translate_target_language = std::move(*r);
              return std::nullopt;
            },
            [](const AppConfig& c) { return Json(c.translate_target_language); }},
      flag_field<&AppConfig::onboarding_completed>("onboarding_completed"),
      flag_field<&AppConfig::context_aware_enabled>("context_aware_enabled"),
      flag_field<&AppConfig::debug_tab_enabled>("debug_tab_enabled"),
  };
  return table;
}

// Values for a usable file that lacks a key.
AppConfig key_missing_defaults() {
  AppConfig c;
  c.translate_target_language = default_translate_target_language();
  c.context_aware_enabled = true;
  return c;
}

// Takes over the single-model id of the older layout when no speech model is set.
void apply_legacy_active_model(std::string_view text, AppConfig& config) {
  // An id under the newer key wins. With "active_stt_model": null and "active_model": "a", the
  // field is still unset at this point and becomes "a".
  if (config.active_stt_model) return;
  // Generic JSON: repeated keys are allowed here (the last counts), trailing content is not.
  std::vector<std::string> repeated;
  auto doc = util::parse_collecting_duplicates(text, repeated);
  if (!doc || !doc->is_object()) return;
  auto it = doc->find("active_model");
  if (it != doc->end() && it->is_string()) config.active_stt_model = it->get<std::string>();
}

// Keeps the bytes of an unusable settings file aside: "config.json.unreadable" for the first
// copy, then "config.json.unreadable.1", ".2" and so on, so that no earlier copy is overwritten.
// A copy is written whole and synced before its name appears, so a full disk leaves no copy at
// all rather than a short one. A copy that already holds the same bytes is reused rather than
// repeated at every launch. Gives the copy's path.
Result<std::filesystem::path> keep_unusable_copy(const std::filesystem::path& path,
                                                 const std::string& bytes) {
  namespace fs = std::filesystem;
  // The suffixes run from none through .1 to .999; after that the copy fails, and the callers then
  // leave the settings file in place.
  constexpr int kMaxCopies = 1000;
  for (int n = 0; n < kMaxCopies; ++n) {
    auto candidate = path;
    candidate += kUnreadableSuffix;
    if (n > 0) candidate += fmt::format(".{}", n);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as a taken name and is
    // not written through.
    if (fs::exists(fs::symlink_status(candidate, ec))) {
      if (util::read_file(candidate) == bytes) return candidate;
      continue;
    }
    auto written = util::write_new_file(candidate, bytes, util::kPrivateFileMode);
    if (written) return candidate;
    // A copy that appeared meanwhile is kept; the next name is tried.
    if (!fs::exists(fs::symlink_status(candidate, ec))) return fail(written.error());
  }
  return fail("too many kept copies");
}

// The two texts promise different things: with a copy made, saving goes on as usual; without one,
// saves are refused until a copy succeeds.
std::string unusable_file_message(const std::filesystem::path& path,
                                  const Result<std::filesystem::path>& kept) {
  constexpr std::string_view kLead =
      "Quelvo couldn't read its settings file, so the default settings are in use.";
  if (kept) {
    return fmt::format("{} The old file was kept as {}.", kLead, util::path_text(*kept));
  }
  return fmt::format(
      "{} The old file stays untouched at {}: it could not be copied aside ({}), so changes are "
      "not saved until it can be.",
      kLead, util::path_text(path), kept.error());
}

}  // namespace

std::string default_translate_target_language() {
  return "English";
}

bool is_supported_translate_target_language(std::string_view name) {
  return std::find(kTargetLanguages.begin(), kTargetLanguages.end(), name) !=
         kTargetLanguages.end();
}

std::string serialize_config(const AppConfig& config) {
  Json doc = Json::object();
  // The document is built from the table alone, so keys the table does not know are dropped at the
  // next save. A legacy "active_model" goes this way too, its id by then held in active_stt_model.
  for (const auto& f : fields()) doc[std::string(f.key)] = f.write(config);
  return util::dump_pretty(doc);
}

// Reads the text row by row and gives up at the first bad key, so the record is either built from
// the whole file or not at all, apart from the legacy id.
ConfigLoad parse_config(std::string_view text) {
  ConfigLoad out;
  // Resets the whole record, since earlier rows may already have filled it: if
  // "llm_polish_enabled" holds a string, an active_stt_model read just before is discarded too.
  auto unusable = [&](std::string why) {
    out.config = AppConfig{};
    out.error = std::move(why);
  };
  std::vector<std::string> duplicates;
  // The encoding is tested first so that bad bytes get their own error text and never reach the
  // parser here.
  auto doc = util::is_valid_utf8(text) ? util::parse_collecting_duplicates(text, duplicates)
                                       : Result<Json>(fail("the file is not valid UTF-8"));
  if (!doc) {
    unusable(doc.error());
  } else if (!doc->is_object()) {
    unusable(fmt::format("invalid type: {}, expected a settings object", util::describe(*doc)));
  } else {
    out.config = key_missing_defaults();
    for (const auto& f : fields()) {
      // Only keys of the table are looked up among the duplicates. A repeated known key is refused
      // because either value might be the one the user meant.
      if (std::find(duplicates.begin(), duplicates.end(), f.key) != duplicates.end()) {
        unusable(fmt::format("duplicate field `{}`", f.key));
        break;
      }
      auto it = doc->find(std::string(f.key));
      // A missing key is no error; the default set before the loop stands.
      if (it == doc->end()) continue;
      if (auto err = f.read(*it, out.config)) {
        unusable(fmt::format("{} for key `{}`", *err, f.key));
        break;
      }
    }
  }
  // Runs after an error as well: a file that parses but has one bad key still gives up its legacy
  // model id.
  apply_legacy_active_model(text, out.config);
  return out;
}

std::shared_ptr<ModelManager> ModelManager::create() {
  std::filesystem::path base;
  // Without a per-user data folder the settings go below the current working directory, so they
  // depend on where the program was started.
  if (auto data = platform::current().os->data_dir()) {
    base = *data / kAppDirName;
  } else {
    base = std::filesystem::path(".") / kAppDirName;
  }
  return open(std::move(base));
}

std::shared_ptr<ModelManager> ModelManager::open(std::filesystem::path base_dir) {
  return std::make_shared<ModelManager>(std::move(base_dir));
}

std::shared_ptr<ModelManager> ModelManager::open(std::filesystem::path base_dir,
                                                 Endpoints endpoints) {
  return std::make_shared<ModelManager>(std::move(base_dir), std::move(endpoints));
}

// No other thread can know the object yet, so load() and the catalogue are set without their
// locks. Temporary files are cleared before anything is read or saved.
ModelManager::ModelManager(std::filesystem::path base_dir, Endpoints endpoints)
    : base_dir_(std::move(base_dir)), endpoints_(std::move(endpoints)) {
  // Errors in creating the folders are ignored here; the manager still comes up, with default
  // settings if need be.
  std::error_code ec;
  std::filesystem::create_directories(base_dir_ / "models" / "stt", ec);
  std::filesystem::create_directories(base_dir_ / "models" / "llm", ec);
  // Saves interrupted by a kill leave their temporary files; nothing else would remove them.
  util::remove_stale_temp_files(config_path());
  // Kept copies are written through temporary files of their own, named after the copy rather than
  // after config.json.
  util::remove_stale_temp_files(std::filesystem::path(config_path()) += kUnreadableSuffix);
  util::remove_stale_temp_files(base_dir_ / kCacheFileName);
  remove_stale_unpack_folders();
  load();
  // The catalogue: the cached answer of the catalogue service, else the built-in list.
  auto cached = load_cached_models(base_dir_);
  registry_ = cached ? std::move(*cached) : get_fallback_registry(endpoints_);
}

void ModelManager::load() {
  const auto path = config_path();
  std::error_code ec;
  // With no file, file_view_ and known_bytes_ keep their initial values. A file that appears later
  // then differs from known_bytes_ and is taken in by the next save.
  if (!std::filesystem::exists(path, ec)) {
    config_ = AppConfig{};
    return;
  }
  auto text = util::read_file(path);
  ConfigLoad loaded = text ? parse_config(*text) : ConfigLoad{AppConfig{}, text.error()};
  config_ = std::move(loaded.config);
  // From here on, a field where config_ differs from file_view_ counts as changed by this run, so
  // both must start out equal.
  file_view_ = config_;
  // Remembered even when the file is unusable; otherwise the first save would take the same bytes
  // for an outside change and handle them a second time.
  if (text) known_bytes_ = *text;
  if (!loaded.error) return;
  // Keep the user's only copy safe before the next save replaces the file; a file that cannot
  // be kept is not replaced until it can be.
  auto kept =
      text
          ? keep_unusable_copy(path, *text)
          : Result<std::filesystem::path>(fail(fmt::format("it cannot be read: {}", text.error())));
  // The two levels of optional differ: outer none means nothing is pending, while an outer value
  // with none inside means a file is pending whose bytes could not be read. The conditional has
  // the inner type, so its nullopt lands inside.
  if (!kept) unkept_file_ = text ? std::optional<std::string>(*text) : std::nullopt;
  std::lock_guard lock(warning_mutex_);
  if (!kept) {
    auto backup = path;
    backup += kUnreadableSuffix;
    load_warning_ = fmt::format(
        "Settings file {} could not be used ({}); defaults are in effect and copying it to {} "
        "failed: {}",
        util::debug_quote_path(path), *loaded.error, util::debug_quote_path(backup), kept.error());
  } else {
    load_warning_ = fmt::format(
        "Settings file {} could not be used ({}); defaults are in effect and the file was kept "
        "as {}",
        util::debug_quote_path(path), *loaded.error, util::debug_quote_path(*kept));
  }
  file_notice_ =
      FileNotice{unusable_file_message(path, kept), kept ? std::optional(*kept) : std::nullopt};
}

// The exchange empties the slot under the lock, so of two callers only one gets the text.
std::optional<std::string> ModelManager::take_load_warning() {
  std::lock_guard lock(warning_mutex_);
  return std::exchange(load_warning_, std::nullopt);
}

std::optional<ModelManager::FileNotice> ModelManager::take_file_notice() {
  std::lock_guard lock(warning_mutex_);
  return std::exchange(file_notice_, std::nullopt);
}

AppConfig ModelManager::config() const {
  std::lock_guard lock(config_mutex_);
  return config_;
}

Status ModelManager::save_config() {
  const auto path = config_path();
  // One save at a time, each with the settings as they are when it writes: the file always ends
  // with the newest settings.
  std::lock_guard lock(save_mutex_);
  // Each step runs only if the one before succeeded, so a file that could not be kept or read is
  // never overwritten. A file still pending from load() comes first, because the next step relies
  // on the known_bytes_ it sets.
  auto st = keep_unkept_file();
  if (st) st = take_in_outside_change();
  // Copied only now because the step before may have changed the settings in memory. config()
  // takes the settings lock itself, so that lock must not be held here.
  AppConfig copy = config();
  std::string text = serialize_config(copy);
  if (st) st = util::write_file_atomic(path, text, util::kPrivateFileMode);
  if (!st) {
    log::error(kTarget, "Failed to save settings to {}: {}", util::debug_quote_path(path),
               st.error());
    return fail(
        fmt::format("Couldn't save the settings to {}: {}", util::path_text(path), st.error()));
  }
  // Records this run's own write, so that the next save does not take it for an outside change.
  // After a failed write neither this nor file_view_ moves, and the unsaved changes still count as
  // this run's own.
  known_bytes_ = std::move(text);
  std::lock_guard config_lock(config_mutex_);
  // Takes the copy that was written, not config_: another thread may have changed a setting during
  // the write, and that change must still show as a difference.
  file_view_ = std::move(copy);
  return {};
}

// A three-way merge: file_view_ is the common base, config_ this run's side and the file on disk
// the other. It changes only memory; the caller writes the result.
Status ModelManager::take_in_outside_change() {
  const auto path = config_path();
  auto now = util::read_file(path);
  if (!now) {
    // A file that is gone (a link's target included) leaves nothing to take in; the save writes
    // it again.
    std::error_code ec;
    // Only a clear "does not exist" counts as gone. If the check itself fails, a file may well be
    // there, so the save is refused.
    if (!std::filesystem::exists(path, ec) && !ec) return {};
    return fail(
        fmt::format("the settings file cannot be read, so it is not replaced: {}", now.error()));
  }
  // The comparison is on bytes, so touching the file without changing it causes no merge. An unset
  // known_bytes_ never equals a file's text.
  if (known_bytes_ == *now) return {};
  // Changed since this run last read or wrote it: by hand, or by another instance.
  ConfigLoad loaded = parse_config(*now);
  if (loaded.error) {
    auto kept = keep_unusable_copy(path, *now);
    if (!kept) {
      // Handed to keep_unkept_file(), which tries these bytes again at the start of the next save.
      unkept_file_ = std::optional<std::string>(*now);
      return fail(fmt::format(
          "the settings file was changed and cannot be used ({}), and it could not be kept "
          "aside, so it is not replaced: {}",
          *loaded.error, kept.error()));
    }
    log::warn(kTarget,
              "Settings file {} was changed and could not be used ({}); it was kept as {} and the "
              "settings in use replace it",
              util::debug_quote_path(path), *loaded.error, util::debug_quote_path(*kept));
    // file_view_ is left alone, as the unusable file offers no values to compare with. The caller
    // goes on to write the settings in memory over it.
    known_bytes_ = std::move(*now);
    return {};
  }
  // The file as it now is, with every setting this run changed since it last read or wrote the
  // file on top.
  std::lock_guard lock(config_mutex_);
  for (const auto& f : fields()) {
    const Json mine = f.write(config_);
    // With "fn+A" last seen in the file, "fn+B" set by this run and "fn+C" now on disk, the values
    // differ here and "fn+B" stays. Had this run changed nothing, "fn+C" would be taken.
    if (mine != f.write(file_view_)) continue;
    const Json theirs = f.write(loaded.config);
    // Values travel as JSON from one record to the other, so the loop needs no knowledge of a
    // field's type. A key deleted from the file arrives as its default.
    if (theirs != mine) (void)f.read(theirs, config_);
  }
  // The base moves to what the file holds now, so this run's own changes still differ from it
  // should the write that follows fail.
  file_view_ = std::move(loaded.config);
  known_bytes_ = std::move(*now);
  log::info(kTarget, "Settings file {} was changed outside this run; its settings are taken in",
            util::debug_quote_path(path));
  return {};
}

Status ModelManager::keep_unkept_file() {
  if (!unkept_file_) return {};
  const auto path = config_path();
  std::optional<std::string> bytes = *unkept_file_;
  // The file could not be read at load(), so its bytes are fetched now; if that still fails, the
  // save stops here.
  if (!bytes) {
    auto text = util::read_file(path);
    if (!text) return fail(fmt::format("the old settings file cannot be read: {}", text.error()));
    bytes = std::move(*text);
  }
  auto kept = keep_unusable_copy(path, *bytes);
  if (!kept) {
    return fail(
        fmt::format("the old settings file could not be kept aside, so it is not "
                    "replaced: {}",
                    kept.error()));
  }
  log::warn(kTarget, "The unusable settings file was kept as {}", util::debug_quote_path(*kept));
  // Makes take_in_outside_change(), which runs next, see these bytes as already handled unless the
  // file has changed again since.
  known_bytes_ = std::move(*bytes);
  unkept_file_.reset();
  return {};
}

// Falls back from transcribe_prompt to llm_polish_prompt and then to the built-in text.
std::string ModelManager::get_transcribe_prompt() const {
  auto stored = read([](const AppConfig& c) {
    return c.transcribe_prompt ? c.transcribe_prompt : c.llm_polish_prompt;
  });
  return stored ? *stored : std::string(prompts::kDefaultTranscribePrompt);
}

std::string ModelManager::get_translate_prompt() const {
  auto stored = read([](const AppConfig& c) { return c.translate_prompt; });
  return stored ? *stored : std::string(prompts::kDefaultTranslatePrompt);
}

std::string ModelManager::get_ask_prompt() const {
  auto stored = read([](const AppConfig& c) { return c.ask_prompt; });
  return stored ? *stored : std::string(prompts::kDefaultAskPrompt);
}

namespace {
// Blank input clears the setting, which brings the default prompt back. Other text is stored
// untrimmed, with its line breaks and outer spaces.
OptText unless_blank(const std::string& text) {
  return util::is_blank(text) ? OptText{} : OptText{text};
}
}  // namespace

Status ModelManager::set_transcribe_prompt(const std::string& prompt) {
  return update([&](AppConfig& c) {
    c.transcribe_prompt = unless_blank(prompt);
    // Both fields change together: if only transcribe_prompt were cleared, the getter would fall
    // back to the old llm_polish_prompt and the prompt would seem to return.
    c.llm_polish_prompt = c.transcribe_prompt;
  });
}

Status ModelManager::set_translate_prompt(const std::string& prompt) {
  return update([&](AppConfig& c) { c.translate_prompt = unless_blank(prompt); });
}

Status ModelManager::set_ask_prompt(const std::string& prompt) {
  return update([&](AppConfig& c) { c.ask_prompt = unless_blank(prompt); });
}

// May answer none, unlike the other two hotkeys, which have built-in defaults.
std::optional<std::string> ModelManager::get_transcribe_hotkey() const {
  return read([](const AppConfig& c) {
    return c.transcribe_hotkey ? c.transcribe_hotkey : c.custom_hotkey;
  });
}

std::string ModelManager::get_translate_hotkey() const {
  return read([](const AppConfig& c) {
    return c.translate_hotkey.value_or(std::string(kDefaultTranslateHotkey));
  });
}

std::string ModelManager::get_ask_hotkey() const {
  return read(
      [](const AppConfig& c) { return c.ask_hotkey.value_or(std::string(kDefaultAskHotkey)); });
}

Status ModelManager::set_transcribe_hotkey(const std::optional<std::string>& hotkey) {
  return update([&](AppConfig& c) {
    c.transcribe_hotkey = hotkey;
    // Written along with the newer field because the getter falls back to it; passing none must
    // clear both.
    c.custom_hotkey = hotkey;
  });
}

Status ModelManager::set_translate_hotkey(const std::optional<std::string>& hotkey) {
  return update([&](AppConfig& c) { c.translate_hotkey = hotkey; });
}

Status ModelManager::set_ask_hotkey(const std::optional<std::string>& hotkey) {
  return update([&](AppConfig& c) { c.ask_hotkey = hotkey; });
}

std::optional<std::string> ModelManager::get_microphone_device() const {
  auto stored = read([](const AppConfig& c) { return c.microphone_device; });
  // The setter stores no blank name, but a file edited by hand may hold one; it is read as no
  // device chosen.
  if (stored && util::is_blank(*stored)) return std::nullopt;
  return stored;
}

Status ModelManager::set_microphone_device(const std::optional<std::string>& device) {
  OptText value;
  // " USB Mic " is stored as "USB Mic"; blank or absent input clears the choice.
  if (device && !util::is_blank(*device)) value = std::string(util::trim(*device));
  return update([&](AppConfig& c) { c.microphone_device = value; });
}

std::string ModelManager::get_translate_target_language() const {
  std::string stored = read([](const AppConfig& c) { return c.translate_target_language; });
  if (is_supported_translate_target_language(util::trim(stored))) return stored;
  // Covers an empty language, as in a record without a file, and an unknown name from an edited
  // file. The stored value is not corrected.
  return default_translate_target_language();
}

// An unsupported name is not an error: the default is stored in its place, and the status tells
// only whether the save worked.
Status ModelManager::set_translate_target_language(const std::string& language) {
  std::string_view trimmed = util::trim(language);
  std::string value = is_supported_translate_target_language(trimmed)
                          ? std::string(trimmed)
                          : default_translate_target_language();
  return update([&](AppConfig& c) { c.translate_target_language = value; });
}

// The id is stored as given, without a look at the catalogue or the model folders.
Status ModelManager::set_active_stt_model(const std::string& id) {
  return update([&](AppConfig& c) { c.active_stt_model = id; });
}

Status ModelManager::set_active_llm_model(const std::string& id) {
  return update([&](AppConfig& c) { c.active_llm_model = id; });
}

}  // namespace quelvo::model_manager
