// Commands that read or write one setting or flag.
#include "lib/commands.h"
#include "lib/tray.h"
#include "log/log.h"
#include "util/text.h"

namespace quelvo::commands {
namespace {
using model_manager::AppConfig;
using model_manager::ModelManager;

// Dereferences the shared state without a check, so a command may only run once its context holds
// a state with a model manager.
ModelManager& mm(const Context& c) {
  return *c.state->model_manager;
}

// A getter of one field, copied under the settings lock.
template <typename F>
Body getter(F field) {
  // The handler keeps its own copy of the field reader because getter has returned long before a
  // command is run. The Json is built inside the read callback, so no reference into the config is
  // used after the read ends.
  return [field](const Context& c, const Args&) -> Result<util::Json> {
    return mm(c).read([&](const AppConfig& config) { return util::Json(field(config)); });
  };
}
}  // namespace

void add_settings_commands(Table& t) {
  t.add("get_active_model",
        getter([](const AppConfig& c) { return optional_json(c.active_stt_model); }));
  t.add("get_active_llm_model",
        getter([](const AppConfig& c) { return optional_json(c.active_llm_model); }));
  t.add("get_llm_polish_enabled", getter([](const AppConfig& c) { return c.llm_polish_enabled; }));
  t.add("get_onboarding_completed",
        getter([](const AppConfig& c) { return c.onboarding_completed; }));
  t.add("get_context_aware_enabled",
        getter([](const AppConfig& c) { return c.context_aware_enabled; }));
  t.add("get_debug_tab_enabled", getter([](const AppConfig& c) { return c.debug_tab_enabled; }));

  // The argument is parsed first, so a bad or absent one returns its error before the settings are
  // touched. A failed update is returned to the page in the same way.
  t.add("set_onboarding_completed", [](const Context& c, const Args& a) -> Result<util::Json> {
    TRY_ASSIGN(bool completed, a.flag("completed"));
    TRY(mm(c).update([&](AppConfig& config) { config.onboarding_completed = completed; }));
    return null_result();
  });
  // Answers from the live flag in the shared state, not from AppConfig as the getters above do.
  t.add("get_app_enabled", [](const Context& c, const Args&) -> Result<util::Json> {
    return util::Json(c.state->app_enabled->load());
  });
  // Leaves the switch itself to the shared function, naming the settings page as its source. Once
  // the argument parses, the page gets null; no failure is passed back.
  t.add("set_app_enabled", [](const Context& c, const Args& a) -> Result<util::Json> {
    TRY_ASSIGN(bool enabled, a.flag("enabled"));
    set_app_enabled(c.app, c.state, enabled, SwitchedFrom::SettingsPage);
    return null_result();
  });
  t.add("set_debug_tab_enabled", [](const Context& c, const Args& a) -> Result<util::Json> {
    TRY_ASSIGN(bool enabled, a.flag("enabled"));
    // The result is held rather than returned at once, so the log line is written whatever the
    // outcome and the page still gets a save error from the TRY below.
    auto saved = mm(c).update([&](AppConfig& config) { config.debug_tab_enabled = enabled; });
    log::info(log::kTargetApp, "Debug tab {}", enabled ? "enabled" : "disabled");
    TRY(saved);
    return null_result();
  });
  t.add("get_translate_target_language", [](const Context& c, const Args&) -> Result<util::Json> {
    return util::Json(mm(c).get_translate_target_language());
  });
  t.add("set_translate_target_language", [](const Context& c, const Args& a) -> Result<util::Json> {
    // The argument key is camelCase, unlike the command names, and must match what the page sends.
    // The length limit is the one for names; the prompt below uses the one for longer text.
    TRY_ASSIGN(auto language, a.text("targetLanguage", kMaxNameBytes));
    TRY(mm(c).set_translate_target_language(language));
    return null_result();
  });
  // The settings file found unusable at start-up: told to the settings window once per run.
  t.add("take_settings_file_notice", [](const Context& c, const Args&) -> Result<util::Json> {
    // Null tells the page there is nothing to report.
    auto notice = mm(c).take_file_notice();
    if (!notice) return null_result();
    // Starts as null so that kept_path is present in the answer even when the notice carries no
    // kept file.
    util::Json kept = nullptr;
    if (notice->kept) kept = util::path_text(*notice->kept);
    return util::Json{{"message", notice->message}, {"kept_path", kept}};
  });
  t.add("get_custom_hotkey", [](const Context& c, const Args&) -> Result<util::Json> {
    return optional_json(mm(c).get_transcribe_hotkey());
  });
  // The page's name and the manager's differ: what is sent as the polish prompt is stored through
  // set_transcribe_prompt.
  t.add("set_llm_polish_prompt", [](const Context& c, const Args& a) -> Result<util::Json> {
    TRY_ASSIGN(auto prompt, a.text("prompt", kMaxTextBytes));
    TRY(mm(c).set_transcribe_prompt(prompt));
    return null_result();
  });
}

}  // namespace quelvo::commands
