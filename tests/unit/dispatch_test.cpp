#include <gtest/gtest.h>

#include <future>

#include "lib/commands.h"
#include "platform/platform.h"
#include "testing/invoke.h"
#include "testing/temp_dir.h"

namespace quelvo::commands {
namespace {

using util::Json;

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<AppState>();
    state_->model_manager = model_manager::ModelManager::open(dir_.path());
    auto p = platform::create("virtual");
    ASSERT_TRUE(p);
    context_ = Context{AppHandle{*p}, state_};
  }

  using Answer = testing::CommandAnswer;

  Answer call(std::string name, std::optional<Json> args) {
    return testing::invoke_command(context_, pool_, std::move(name), std::move(args),
                                   std::chrono::seconds(10));
  }

  std::string error_of(std::string name, std::optional<Json> args) {
    auto a = call(std::move(name), std::move(args));
    EXPECT_TRUE(a.handled && a.result && !*a.result);
    return a.result && !*a.result ? a.result->error() : "";
  }

  testing::TempDir dir_;
  std::shared_ptr<AppState> state_;
  Context context_;
  util::ThreadPool pool_{"test-pool", 2};
};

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
       "invalid args `filename` for command `save_file_to_downloads`: command "
       "save_file_to_downloads missing required key filename"},
      {"save_file_to_downloads", Json{{"filename", "x.log"}},
       "invalid args `content` for command `save_file_to_downloads`: command "
       "save_file_to_downloads missing required key content"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command;
  EXPECT_FALSE(state_->model_manager->config().onboarding_completed);
}

TEST_F(Dispatch, BytesPayloadIsRefusedPerKey) {
  EXPECT_EQ(error_of("set_onboarding_completed", std::nullopt),
            "invalid args `completed` for command `set_onboarding_completed`: command "
            "set_onboarding_completed expected a value for key completed but the IPC call used a "
            "bytes payload");
}

TEST_F(Dispatch, OptionalArgumentsAndIgnoredKeys) {
  // lines null or absent both mean "no count"; the body then fails on the missing log file.
  for (Json args : {Json{{"lines", nullptr}}, Json::object(), Json("text"), Json(nullptr)}) {
    EXPECT_EQ(error_of("get_log_entries", args), "No log files found") << args.dump();
  }
  auto a = call("set_onboarding_completed", Json{{"completed", true}, {"other", 1}});
  ASSERT_TRUE(a.result && *a.result);
  EXPECT_EQ(**a.result, Json(nullptr));
  EXPECT_TRUE(state_->model_manager->config().onboarding_completed);
}

TEST_F(Dispatch, SettingsRowsReachTheirBodies) {
  auto value = [&](const char* name, Json args = Json::object()) {
    auto a = call(name, std::move(args));
    EXPECT_TRUE(a.result && *a.result) << name;
    return a.result && *a.result ? **a.result : Json();
  };
  EXPECT_EQ(value("get_active_model"), Json(nullptr));
  EXPECT_EQ(value("get_app_enabled"), Json(true));
  EXPECT_EQ(value("get_context_aware_enabled"), Json(false));
  EXPECT_EQ(value("set_translate_target_language", Json{{"targetLanguage", " French "}}),
            Json(nullptr));
  EXPECT_EQ(value("get_translate_target_language"), Json("French"));
  EXPECT_EQ(value("set_llm_polish_prompt", Json{{"prompt", "p"}}), Json(nullptr));
  EXPECT_EQ(state_->model_manager->get_transcribe_prompt(), "p");
  state_->model_manager->set_transcribe_hotkey("fn+Alt");
  EXPECT_EQ(value("get_custom_hotkey"), Json("fn+Alt"));
  state_->model_manager->set_active_stt_model("m1");
  EXPECT_EQ(value("get_active_model"), Json("m1"));
  EXPECT_EQ(value("get_log_dir_path"), Json((dir_ / "logs").string()));
}

TEST_F(Dispatch, EveryRowIsReachableByItsExactName) {
  const Table& t = table();
  for (const char* name :
       {"get_log_entries", "get_all_log_content", "get_log_file_path", "get_log_dir_path",
        "save_file_to_downloads", "get_active_model", "get_active_llm_model",
        "get_llm_polish_enabled", "get_onboarding_completed", "set_onboarding_completed",
        "get_context_aware_enabled", "get_debug_tab_enabled", "get_app_enabled",
        "get_translate_target_language", "set_translate_target_language", "get_custom_hotkey",
        "set_llm_polish_prompt"}) {
    EXPECT_NE(t.find(name), nullptr) << name;
  }
}

TEST_F(Dispatch, AsyncRowsAnswerLaterFromThePool) {
  Table t;
  std::promise<void> gate;
  auto opened = gate.get_future().share();
  t.add("slow", Runs::Async, [opened](const Context&, const Args& a) -> Result<Json> {
    opened.wait();
    TRY_ASSIGN(auto id, a.text("modelId"));
    return Json(id);
  });
  auto promise = std::make_shared<std::promise<std::string>>();
  auto answer = promise->get_future();
  platform::Invocation inv;
  inv.command = "slow";
  inv.args = Json::object();
  inv.resolve = [promise](Json) { promise->set_value("resolved"); };
  inv.reject = [promise](std::string e) { promise->set_value(std::move(e)); };
  // The handler returns before the body has run; the rejection arrives afterwards.
  EXPECT_TRUE(invoke_handler(t, context_, inv, pool_));
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  gate.set_value();
  EXPECT_EQ(answer.get(),
            "invalid args `modelId` for command `slow`: command slow missing required key modelId");
}

}  // namespace
}  // namespace quelvo::commands
