/*
 * Sends named commands with JSON arguments and checks the answer, the exact error text and the
 * settings that result. The fixture puts a model manager on a temporary folder and shares its
 * state with the command context, so a test can read, or even swap, what the commands work on. A
 * hand-written list of commands, with their keys, kinds and way of running, is walked against the
 * real table. Later tests make saving fail, start from a damaged settings file, and hold an
 * asynchronous body back to see when its answer arrives.
 */
#include <gtest/gtest.h>

#include <future>

#include <fmt/format.h>

#include "lib/commands.h"
#include "lib/llm_commands.h"
#include "llm_server/llm_server.h"
#include "overlay/overlay.h"
#include "platform/platform.h"
#include "testing/invoke.h"
#include "testing/log_capture.h"
#include "testing/save_faults.h"
#include "testing/small_disk.h"
#include "testing/temp_dir.h"

namespace quelvo::commands {
namespace {

using util::Json;

// Members are destroyed in reverse order, so pool_ goes first, before the context, the state and
// the folder that its tasks may use. Keep it declared last.
class Dispatch : public ::testing::Test {
 protected:
  // Runs before each test on a new fixture object, so no setting carries over through state_.
  // context_ holds the same AppState as state_, which is why replacing state_->model_manager later
  // changes what the commands see. If the platform can't be created, the ASSERT ends the setup and
  // gtest skips the test body.
  void SetUp() override {
    state_ = std::make_shared<AppState>();
    state_->model_manager = model_manager::ModelManager::open(dir_.path());
    auto p = platform::create("virtual");
    ASSERT_TRUE(p);
    context_ = Context{AppHandle{*p}, state_};
  }

  using Answer = testing::CommandAnswer;

  // args without a value stands for a call that carries no JSON at all, which is different from a
  // JSON null; see BytesPayloadIsRefusedPerKey.
  Answer call(std::string name, std::optional<Json> args) {
    return testing::invoke_command(context_, pool_, std::move(name), std::move(args),
                                   std::chrono::seconds(10));
  }

  // The result has two layers: the outer one says whether an answer came, the inner one whether it
  // is a value or an error. A missing answer or a success is recorded as a failure and gives "",
  // so the caller's comparison doesn't read an error that isn't there.
  std::string error_of(std::string name, std::optional<Json> args) {
    auto a = call(std::move(name), std::move(args));
    EXPECT_TRUE(a.handled && a.result && !*a.result);
    return a.result && !*a.result ? a.result->error() : "";
  }

  testing::TempDir dir_;
  std::shared_ptr<AppState> state_;
  Context context_;
  AsyncWorkers pool_{"test", 2};
};

// Names are matched exactly: a different case, a space at either end or an empty name leaves the
// call unhandled, with no error answer from a command.
TEST_F(Dispatch, UnknownNamesAreLeftToTheShell) {
  for (const char* name : {"get_Status", " get_log_dir_path", "get_log_dir_path ", ""}) {
    EXPECT_FALSE(call(name, Json::object()).handled) << name;
  }
}

TEST_F(Dispatch, ArgumentErrorsWordForWord) {
  struct Case {
    const char* command;
    Json args;
    const char* error;
  };
  // Wrong or missing keys come first, then texts that are too long. The lengths count the whole
  // value: "fn+" with 300 letters is 303 bytes against a bound of 256, and 64 * 1024 + 1 is 65537
  // against 65536. The target_language case shows that the key must be written targetLanguage; the
  // snake_case form counts as missing.
  const Case cases[] = {
      {"set_onboarding_completed", Json::object(),
       "invalid args `completed` for command `set_onboarding_completed`: command "
       "set_onboarding_completed missing required key completed"},
      {"set_onboarding_completed", Json{{"completed", "true"}},
       "invalid args `completed` for command `set_onboarding_completed`: invalid type: string "
       "\"true\", expected a boolean"},
      {"set_onboarding_completed", Json{{"completed", nullptr}},
       "invalid args `completed` for command `set_onboarding_completed`: invalid type: null, "
       "expected a boolean"},
      {"set_translate_target_language", Json{{"target_language", "French"}},
       "invalid args `targetLanguage` for command `set_translate_target_language`: command "
       "set_translate_target_language missing required key targetLanguage"},
      {"set_llm_polish_prompt", Json{{"prompt", 5}},
       "invalid args `prompt` for command `set_llm_polish_prompt`: invalid type: integer `5`, "
       "expected a string"},
      {"get_log_entries", Json{{"lines", -5}},
       "invalid args `lines` for command `get_log_entries`: invalid value: integer `-5`, "
       "expected u64"},
      {"get_log_entries", Json{{"lines", 2.5}},
       "invalid args `lines` for command `get_log_entries`: invalid type: floating point `2.5`, "
       "expected u64"},
      {"save_file_to_downloads", Json::array({"a", "b"}),
       "invalid args `filename` for command `save_file_to_downloads`: invalid type: sequence, "
       "expected an object of arguments"},
      {"set_prompt_for_mode", Json{{"mode", "ask"}, {"prompt", std::string(64 * 1024 + 1, 'p')}},
       "invalid args `prompt` for command `set_prompt_for_mode`: the text is 65537 bytes long; "
       "at most 65536 bytes are taken"},
      {"set_llm_polish_prompt", Json{{"prompt", std::string(70000, 'p')}},
       "invalid args `prompt` for command `set_llm_polish_prompt`: the text is 70000 bytes long; "
       "at most 65536 bytes are taken"},
      {"set_hotkey_for_mode", Json{{"mode", "ask"}, {"hotkey", "fn+" + std::string(300, 'k')}},
       "invalid args `hotkey` for command `set_hotkey_for_mode`: the text is 303 bytes long; at "
       "most 256 bytes are taken"},
      {"set_translate_target_language", Json{{"targetLanguage", std::string(2000, 'F')}},
       "invalid args `targetLanguage` for command `set_translate_target_language`: the text is "
       "2000 bytes long; at most 1024 bytes are taken"},
      {"save_file_to_downloads", Json{{"filename", "x.log"}},
       "invalid args `content` for command `save_file_to_downloads`: command "
       "save_file_to_downloads missing required key content"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command;
  // Three of the cases above aimed at this flag, one of them with the string "true", and none may
  // have switched it on.
  EXPECT_FALSE(state_->model_manager->config().onboarding_completed);
  // Nothing refused was stored; a prompt at the bound is taken.
  EXPECT_EQ(state_->model_manager->config().ask_prompt, std::nullopt);
  EXPECT_EQ(state_->model_manager->config().ask_hotkey, std::nullopt);
  auto at_bound =
      call("set_prompt_for_mode", Json{{"mode", "ask"}, {"prompt", std::string(64 * 1024, 'p')}});
  ASSERT_TRUE(at_bound.result && *at_bound.result);
  // Reading the length back shows that the prompt was stored whole and not cut.
  EXPECT_EQ(state_->model_manager->get_ask_prompt().size(), 64u * 1024);
}

TEST_F(Dispatch, ArgumentsThatAreNotAnObjectAreRefusedAndTheShortcutKept) {
  // "hotkey" is an optional argument, so arguments of the wrong shape could be mistaken for an
  // absent one and change the shortcut. Storing a known value first makes such a change visible
  // after each refusal.
  ASSERT_TRUE(call("set_custom_hotkey", Json{{"hotkey", "fn+Alt"}}).result->has_value());
  // A JSON null is refused like the other values here; it doesn't stand for an empty object. The
  // expected wording takes its middle part from util::describe, so only the rest of the sentence
  // is fixed by this test.
  for (const Json& args : {Json(5), Json("x"), Json::array({1}), Json(nullptr), Json(true)}) {
    EXPECT_EQ(error_of("set_custom_hotkey", args),
              fmt::format("invalid args `hotkey` for command `set_custom_hotkey`: invalid type: "
                          "{}, expected an object of arguments",
                          util::describe(args)))
        << args.dump();
    EXPECT_EQ(state_->model_manager->get_transcribe_hotkey(), "fn+Alt") << args.dump();
  }
}

TEST_F(Dispatch, BytesPayloadIsRefusedPerKey) {
  // No JSON arguments at all gives its own message, and it still names the key that was being
  // read.
  EXPECT_EQ(error_of("set_onboarding_completed", std::nullopt),
            "invalid args `completed` for command `set_onboarding_completed`: command "
            "set_onboarding_completed expected a value for key completed but the IPC call used a "
            "bytes payload");
}

TEST_F(Dispatch, OptionalArgumentsAndIgnoredKeys) {
  // lines null or absent both mean "no count"; the body then fails on the missing log file.
  for (Json args : {Json{{"lines", nullptr}}, Json::object()}) {
    EXPECT_EQ(error_of("get_log_entries", args), "No log files found") << args.dump();
  }
  // "other" is no argument of this command, and the call succeeds regardless. A setter with
  // nothing to report answers JSON null, which is what the double dereference below reads.
  auto a = call("set_onboarding_completed", Json{{"completed", true}, {"other", 1}});
  ASSERT_TRUE(a.result && *a.result);
  EXPECT_EQ(**a.result, Json(nullptr));
  EXPECT_TRUE(state_->model_manager->config().onboarding_completed);
}

TEST_F(Dispatch, SettingsRowsReachTheirBodies) {
  // A failed call returns a null Json, which equals the answer expected from the setters. The
  // EXPECT inside is what tells the two apart.
  auto value = [&](const char* name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.result && *a.result) << name;
    return a.result && *a.result ? **a.result : Json();
  };
  EXPECT_EQ(value("get_active_model"), Json(nullptr));
  EXPECT_EQ(value("get_app_enabled"), Json(true));
  EXPECT_EQ(value("get_context_aware_enabled"), Json(false));
  // The spaces around the name are gone when it is read back, so the text is trimmed somewhere
  // between the call and the getter.
  EXPECT_EQ(value("set_translate_target_language", Json{{"targetLanguage", " French "}}),
            Json(nullptr));
  EXPECT_EQ(value("get_translate_target_language"), Json("French"));
  EXPECT_EQ(value("set_llm_polish_prompt", Json{{"prompt", "p"}}), Json(nullptr));
  // The polish prompt and the transcribe prompt are one setting: what the command stores is read
  // here through the transcribe getter.
  EXPECT_EQ(state_->model_manager->get_transcribe_prompt(), "p");
  // Written through the manager and read through a command, to show that both sides use the same
  // setting.
  state_->model_manager->set_transcribe_hotkey("fn+Alt");
  EXPECT_EQ(value("get_custom_hotkey"), Json("fn+Alt"));
  state_->model_manager->set_active_stt_model("m1");
  EXPECT_EQ(value("get_active_model"), Json("m1"));
  EXPECT_EQ(value("get_log_dir_path"), Json((dir_ / "logs").string()));
}

// The 56 commands, each with the JSON arguments it decodes, in order, and how it runs.
enum class Kind { Text, Flag, Number, Count, OptionalText, OptionalCount };
// key is the name as the caller writes it in the JSON object, and kind picks the valid value and
// the expected error wording in the helpers below.
struct Param {
  const char* key;
  Kind kind;
};
// params must be in the order in which the command reads its arguments, because the table test
// supplies them one after another.
struct Row {
  const char* name;
  Runs runs;
  std::vector<Param> params;
};

// The list is a function-local static, built on the first call, so the returned reference stays
// valid and the loops can use it directly.
const std::vector<Row>& command_rows() {
  using enum Kind;
  constexpr Runs S = Runs::Sync;
  constexpr Runs A = Runs::Async;
  constexpr Runs L = Runs::AsyncLlm;
  // Shared by the three close and copy button commands. The pill list below differs in more than
  // name: it has a radius where this one ends with a visible flag.
  const std::vector<Param> metrics = {{"left", Number},        {"top", Number},
                                      {"width", Number},       {"height", Number},
                                      {"scaleFactor", Number}, {"visible", Flag}};
  const std::vector<Param> pill = {{"left", Number},   {"top", Number},    {"width", Number},
                                   {"height", Number}, {"radius", Number}, {"scaleFactor", Number}};
  static const std::vector<Row> rows = {
      // Models.
      {"get_models", S, {}},
      {"refresh_models", A, {}},
      {"download_model", A, {{"modelId", Text}}},
      {"cancel_download", S, {{"modelId", Text}}},
      {"activate_model", S, {{"modelId", Text}}},
      {"delete_model", S, {{"modelId", Text}}},
      {"get_active_model", S, {}},
      {"get_active_llm_model", S, {}},
      // Local LLM.
      {"get_llm_polish_enabled", S, {}},
      {"set_llm_polish_enabled", S, {{"enabled", Flag}}},
      {"get_llm_polish_prompt", S, {}},
      {"set_llm_polish_prompt", S, {{"prompt", Text}}},
      {"get_llm_server_status", S, {}},
      {"test_polish_text", L, {{"text", Text}, {"systemPrompt", Text}}},
      {"repair_llm_model", L, {}},
      // Settings and flags.
      {"get_prompt_settings", S, {}},
      {"set_prompt_for_mode", S, {{"mode", Text}, {"prompt", Text}}},
      {"get_translate_target_language", S, {}},
      {"set_translate_target_language", S, {{"targetLanguage", Text}}},
      {"get_onboarding_completed", S, {}},
      {"set_onboarding_completed", S, {{"completed", Flag}}},
      {"get_context_aware_enabled", S, {}},
      {"set_context_aware_enabled", S, {{"enabled", Flag}}},
      {"get_debug_tab_enabled", S, {}},
      {"set_debug_tab_enabled", S, {{"enabled", Flag}}},
      {"take_settings_file_notice", S, {}},
      {"get_app_enabled", S, {}},
      {"set_app_enabled", S, {{"enabled", Flag}}},
      // Hotkeys and microphone.
      {"get_hotkey_config", S, {}},
      {"set_hotkey_for_mode", S, {{"mode", Text}, {"hotkey", OptionalText}}},
      {"get_custom_hotkey", S, {}},
      {"set_custom_hotkey", S, {{"hotkey", OptionalText}}},
      {"set_recording_hotkey", S, {{"recording", Flag}}},
      {"ensure_fn_key_listener", S, {}},
      {"debug_hotkey_event", S, {{"eventType", Text}, {"key", Text}}},
      {"get_microphone_selection_state", S, {}},
      {"set_microphone_device", S, {{"deviceId", Text}}},
      // Recording and the overlay pages.
      {"start_recording", A, {}},
      {"stop_recording_and_transcribe", S, {}},
      {"dismiss_overlay", S, {}},
      {"dismiss_result_overlay", S, {}},
      {"overlay_ready", S, {}},
      {"overlay_state_painted", S, {{"token", Count}}},
      {"recording_audio_level", S, {}},
      {"overlay_close_button_metrics", S, metrics},
      {"result_overlay_close_button_metrics", S, metrics},
      {"result_overlay_copy_button_metrics", S, metrics},
      {"overlay_pill_metrics", S, pill},
      {"result_overlay_pill_metrics", S, pill},
      {"result_overlay_ready", S, {}},
      // Status, logs and diagnostics.
      {"get_status", S, {}},
      {"get_telemetry_context", S, {}},
      {"get_update_preflight", S, {}},
      {"get_keyboard_names", S, {}},
      {"get_log_entries", A, {{"lines", OptionalCount}}},
      {"get_all_log_content", S, {}},
      {"get_log_file_path", S, {}},
      {"get_log_dir_path", S, {}},
      {"save_file_to_downloads", S, {{"filename", Text}, {"content", Text}}},
  };
  return rows;
}

// A value that each kind accepts, and what the JSON reader says it expected.
Json valid_value(Kind kind) {
  // The optional kinds get null, which stands for no value. Number gets 1.5 so that a fraction has
  // to be accepted, while Count needs a whole number.
  switch (kind) {
    case Kind::Text:
      return "x";
    case Kind::Flag:
      return true;
    case Kind::Number:
      return 1.5;
    case Kind::Count:
      return 1;
    case Kind::OptionalText:
    case Kind::OptionalCount:
      return nullptr;
  }
  return nullptr;
}
// An optional kind names the same type as its required counterpart, since the wrong value sent by
// the test is an array and not the null that would be accepted.
const char* expected_kind(Kind kind) {
  switch (kind) {
    case Kind::Text:
    case Kind::OptionalText:
      return "a string";
    case Kind::Flag:
      return "a boolean";
    case Kind::Number:
      return "f64";
    case Kind::Count:
    case Kind::OptionalCount:
      return "u64";
  }
  return "";
}
// Tells the table test to skip the missing-key check, because leaving out an optional key is no
// error and the call would go on to run the command.
bool optional_kind(Kind kind) {
  return kind == Kind::OptionalText || kind == Kind::OptionalCount;
}

TEST_F(Dispatch, TheTableHoldsEveryCommandWithItsKeysKindsAndThread) {
  const Table& t = table();
  // Together with the lookup of each row below, equal sizes mean that the table holds no command
  // that is not listed here. A new command therefore needs a row of its own.
  EXPECT_EQ(t.size(), command_rows().size());
  for (const Row& row : command_rows()) {
    SCOPED_TRACE(row.name);
    const Command* command = t.find(row.name);
    // Ends the whole test at the first missing command, as the next line reads through the
    // pointer.
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->runs, row.runs);
    // Arguments that are not an object are refused at the first key.
    if (!row.params.empty()) {
      // Commands without parameters are left out: nothing would be decoded, so there would be no
      // refusal to check.
      EXPECT_EQ(error_of(row.name, Json(5)),
                fmt::format("invalid args `{}` for command `{}`: invalid type: integer `5`, "
                            "expected an object of arguments",
                            row.params[0].key, row.name));
    }
    // Each argument in turn, the ones before it valid: absent (required ones) and of a wrong
    // type. Decoding stops there, so no body runs.
    Json args = Json::object();
    // For save_file_to_downloads the first pass sends {} and then an array as filename; the second
    // sends filename "x" alone and then with an array as content. Each error must name the
    // parameter of the current pass, which also fixes the order of decoding.
    for (const Param& p : row.params) {
      SCOPED_TRACE(p.key);
      const std::string prefix =
          fmt::format("invalid args `{}` for command `{}`: ", p.key, row.name);
      if (!optional_kind(p.kind)) {
        EXPECT_EQ(error_of(row.name, args),
                  fmt::format("{}command {} missing required key {}", prefix, row.name, p.key));
      }
      // The wrong value goes into a copy, so args keeps only valid entries for the next parameter.
      // An empty array fits none of the kinds.
      Json wrong = args;
      wrong[p.key] = Json::array();
      EXPECT_EQ(error_of(row.name, wrong),
                prefix + "invalid type: sequence, expected " + expected_kind(p.kind));
      // Added only after both checks. Once the last parameter is filled in, the loop ends and the
      // complete object is never sent, so no command runs with it.
      args[p.key] = valid_value(p.kind);
    }
  }
}

TEST_F(Dispatch, AMicrophoneIdOutsideTheListIsRefusedAndNothingStored) {
  // The argument is a valid string, so decoding passes and the refusal comes from the command's
  // own look at the device list.
  EXPECT_EQ(error_of("set_microphone_device", Json{{"deviceId", "microphone::device::nowhere"}}),
            "Microphone device not found");
  EXPECT_EQ(state_->model_manager->get_microphone_device(), std::nullopt);
}

TEST_F(Dispatch, DebugTabAndOverlayCloseButtonRows) {
  // On, then off again: the getter, the saved file and the log line follow each switch.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    testing::LogCapture log;
    auto a = call("set_debug_tab_enabled", Json{{"enabled", enabled}});
    ASSERT_TRUE(a.result && *a.result);
    EXPECT_EQ(state_->model_manager->config().debug_tab_enabled, enabled);
    // A second manager opened on the same folder has only the saved file to go by, so it shows
    // what reached the disk and not what the first one holds in memory.
    EXPECT_EQ(model_manager::ModelManager::open(dir_.path())->config().debug_tab_enabled, enabled)
        << "the switch is saved";
    auto got = call("get_debug_tab_enabled", Json::object());
    ASSERT_TRUE(got.result && *got.result);
    EXPECT_EQ(**got.result, Json(enabled));
    EXPECT_TRUE(log.has(enabled ? "Debug tab enabled" : "Debug tab disabled"));
  }

  // Whole numbers are accepted where the command reads floating-point ones, and 2.5 shows that a
  // fraction survives. The scale factor of -1 is there to trigger the fallback checked below.
  Json metrics{{"left", 10},   {"top", 2.5},        {"width", 20},
               {"height", 21}, {"scaleFactor", -1}, {"visible", true}};
  auto a = call("overlay_close_button_metrics", metrics);
  ASSERT_TRUE(a.result && *a.result);
  // The command stores into this shared object, not into the fixture's state, so the values are
  // read from there.
  auto stored = overlay::OVERLAY_CLOSE_BUTTON_METRICS.get();
  EXPECT_EQ(stored.left, 10);
  EXPECT_EQ(stored.top, 2.5);
  EXPECT_EQ(stored.width, 20);
  EXPECT_EQ(stored.height, 21);
  EXPECT_EQ(stored.scale_factor, 1.0) << "a scale factor that is not positive counts as 1";
  EXPECT_TRUE(stored.visible);
}

TEST_F(Dispatch, SettingsChangesThatCannotBeSavedAnswerTheErrorAndHoldInMemory) {
  namespace fs = std::filesystem;
  using model_manager::AppConfig;
  // took looks at the configuration in memory and says whether this change is in effect,
  // independently of the error that the command answers.
  struct Change {
    const char* command;
    Json args;
    std::function<bool(const AppConfig&)> took;
  };
  // Every command that changes a setting.
  const Change changes[] = {
      {"set_onboarding_completed", Json{{"completed", true}},
       [](const AppConfig& c) { return c.onboarding_completed; }},
      {"set_debug_tab_enabled", Json{{"enabled", true}},
       [](const AppConfig& c) { return c.debug_tab_enabled; }},
      {"set_context_aware_enabled", Json{{"enabled", true}},
       [](const AppConfig& c) { return c.context_aware_enabled; }},
      {"set_llm_polish_enabled", Json{{"enabled", true}},
       [](const AppConfig& c) { return c.llm_polish_enabled; }},
      {"set_translate_target_language", Json{{"targetLanguage", "French"}},
       [](const AppConfig& c) { return c.translate_target_language == "French"; }},
      {"set_llm_polish_prompt", Json{{"prompt", "p"}},
       [](const AppConfig& c) { return c.transcribe_prompt == "p"; }},
      {"set_prompt_for_mode", Json{{"mode", "transcribe"}, {"prompt", "t"}},
       [](const AppConfig& c) { return c.transcribe_prompt == "t"; }},
      {"set_prompt_for_mode", Json{{"mode", "translate"}, {"prompt", "tr"}},
       [](const AppConfig& c) { return c.translate_prompt == "tr"; }},
      {"set_prompt_for_mode", Json{{"mode", "ask"}, {"prompt", "a"}},
       [](const AppConfig& c) { return c.ask_prompt == "a"; }},
      {"set_hotkey_for_mode", Json{{"mode", "transcribe"}, {"hotkey", "fn+Shift+Ctrl"}},
       [](const AppConfig& c) { return c.transcribe_hotkey == "fn+Shift+Ctrl"; }},
      {"set_hotkey_for_mode", Json{{"mode", "translate"}, {"hotkey", "fn+Ctrl+Alt"}},
       [](const AppConfig& c) { return c.translate_hotkey == "fn+Ctrl+Alt"; }},
      {"set_hotkey_for_mode", Json{{"mode", "ask"}, {"hotkey", "fn+Alt"}},
       [](const AppConfig& c) { return c.ask_hotkey == "fn+Alt"; }},
      {"set_custom_hotkey", Json{{"hotkey", "fn+Shift+Alt"}},
       [](const AppConfig& c) { return c.transcribe_hotkey == "fn+Shift+Alt"; }},
      {"set_microphone_device", Json{{"deviceId", "microphone::default"}},
       [](const AppConfig& c) { return !c.microphone_device; }},
  };
  // The polish switch's worker has a server to stop.
  state_->llm_server = llm_server::LlmServer::create(dir_ / "no-binaries");
  testing::SmallDisk disk(64 * 1024);
  // Numbers the data folders, so each fault starts in a new one with no settings file left by an
  // earlier fault.
  int n = 0;
  for (const auto& f : testing::save_faults(disk)) {
    SCOPED_TRACE(f.name);
    // Some faults need the small disk, and where it can't be had the test is skipped from here on.
    // The skip returns at once, so the workers are waited for first.
    if (f.needs_disk && !disk.available()) {
      wait_for_polish_switch_workers();
      GTEST_SKIP() << disk.why();
    }
    const fs::path data = dir_ / std::to_string(n++);
    fs::create_directories(data);
    // The commands reach the manager through the shared state, so from here on they save into this
    // fault's folder.
    state_->model_manager = model_manager::ModelManager::open(data);
    // Needs a working save, so it comes before the folder is spoiled. It also gives the
    // microphone::default change something to clear; without it, microphone_device would be empty
    // from the start and its check would prove nothing.
    state_->model_manager->set_microphone_device("Old microphone");
    f.spoil(data);
    // All changes run on one manager, so those that touch the same setting use different values:
    // transcribe_prompt becomes "p" and then "t", and transcribe_hotkey goes from fn+Shift+Ctrl to
    // fn+Shift+Alt. A value left by an earlier change can't pass for a later one.
    for (const Change& c : changes) {
      SCOPED_TRACE(util::dump_compact(c.args));
      SCOPED_TRACE(c.command);
      const std::string error = error_of(c.command, c.args);
      // The beginning, with the full path of the settings file, is the same for each fault. What
      // follows depends on the fault, so only its expected reason is searched for.
      EXPECT_TRUE(error.starts_with(
          fmt::format("Couldn't save the settings to {}: ", (data / "config.json").string())))
          << error;
      EXPECT_NE(error.find(f.reason), std::string::npos) << error;
      EXPECT_TRUE(c.took(state_->model_manager->config())) << "the change holds in memory";
    }
    // set_llm_polish_enabled leaves work to a worker. It has to finish before the folder is mended
    // and the next pass replaces the manager.
    wait_for_polish_switch_workers();
    f.mend(data);
  }
}

TEST_F(Dispatch, TheSettingsFileNoticeIsARecordOfSnakeCaseKeys) {
  // The damaged text has to be in place before the manager is opened again, as the manager from
  // the fixture's setup started without it.
  testing::write_text(dir_ / "config.json", "{ damaged");
  state_->model_manager = model_manager::ModelManager::open(dir_.path());
  auto a = call("take_settings_file_notice", Json::object());
  ASSERT_TRUE(a.result && *a.result);
  const Json& notice = **a.result;
  // The message is copied from the notice itself, so this comparison covers the set of keys, their
  // spelling and the kept path. The wording of the message is checked separately, by its
  // beginning.
  EXPECT_EQ(util::dump_compact(notice),
            util::dump_compact(Json{{"message", notice.value("message", "")},
                                    {"kept_path", (dir_ / "config.json.unreadable").string()}}));
  EXPECT_TRUE(notice.value("message", "").starts_with("Quelvo couldn't read its settings file"));
  // Told once per run.
  auto again = call("take_settings_file_notice", Json::object());
  ASSERT_TRUE(again.result && *again.result);
  // The second call still succeeds but has nothing left to tell: taking the notice removes it.
  EXPECT_EQ(**again.result, Json(nullptr));
}

TEST_F(Dispatch, AsyncRowsAnswerLaterFromThePool) {
  // A table of its own with a single command, so the test decides when the body may go on.
  Table t;
  std::promise<void> gate;
  // A shared future can be copied along with the lambda that captures it, which a plain future
  // can't.
  auto opened = gate.get_future().share();
  t.add("slow", Runs::Async, [opened](const Context&, const Args& a) -> Result<Json> {
    opened.wait();
    // The key is read inside the body, after the wait, so even an argument error can't be answered
    // before the gate opens.
    TRY_ASSIGN(auto id, a.text("modelId"));
    return Json(id);
  });
  // resolve and reject both need the promise, and a promise can't be copied, so they share one. If
  // the command succeeded, the answer would be "resolved" and the last comparison would fail.
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answer = promise->get_future();
  platform::Invocation inv;
  inv.command = "slow";
  inv.args = Json::object();
  inv.resolve = [promise](Json) { promise->set_value("resolved"); };
  inv.reject = [promise](std::string e) { promise->set_value(std::move(e)); };
  // The handler returns before the body has run; the rejection arrives afterwards.
  EXPECT_TRUE(invoke_handler(t, context_, inv, pool_));
  // No answer may exist while the gate is shut. A handler that ran the body on this thread would
  // not even get here: it would wait for a gate that is opened only on the next line.
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate.set_value();
  EXPECT_EQ(answer.get(),
            "invalid args `modelId` for command `slow`: command slow missing required key modelId");
}

}  // namespace
}  // namespace quelvo::commands
