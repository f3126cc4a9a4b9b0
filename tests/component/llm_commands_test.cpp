// The LLM commands through the command dispatch, against the real stand-in: the polish switch,
// the status, the prompt, the test request and the repair.
#include <gtest/gtest.h>

#include <future>
#include <optional>

#include "lib/commands.h"
#include "lib/llm_commands.h"
#include "llm_test_support.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_shell.h"
#include "prompts/prompts.h"
#include "testing/fault_server.h"
#include "testing/invoke.h"
#include "testing/shell_loop.h"
#include "testing/temp_dir.h"
#include "util/fs.h"

namespace quelvo::commands {
namespace {

using namespace llm_server::testing;
using util::Json;

// Members are destroyed in reverse order, so the shell loop ends first, while the platform whose
// shell it runs still exists, and the temporary directory goes last, after the state that keeps
// its models and settings there. Tests reach the same state both through commands and directly
// through state_.
class LlmCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = std::make_shared<AppState>();
    state_->model_manager = model_manager::ModelManager::open(dir_.path());
    state_->llm_server = llm_server::LlmServer::create(standin_dir());
    auto p = platform::create("virtual");
    ASSERT_TRUE(p);
    platform_ = *p;
    context_ = Context{AppHandle{platform_}, state_};
    // Events of the asynchronous commands reach the pages through the main thread.
    loop_.emplace(static_cast<platform::VirtualShell&>(*platform_->shell));
    ASSERT_TRUE(loop_->running());
  }

  // Installs an LLM model "tiny" and makes it active.
  std::filesystem::path install_model() {
    auto path = write_model(state_->model_manager->models_dir() / "llm" / "tiny" / "model.gguf",
                            [](gguf::Writer& m) { m.set_string("standin.echo_after", "text:\n"); });
    // The id has to equal the folder name under "llm", because a start for the active model looks
    // for its file there.
    state_->model_manager->set_active_llm_model("tiny");
    return path;
  }

  // Waits for the command's answer. An unknown command fails the test through `handled`, and an
  // answer that never came turns into the failure "no answer", so callers always have a Result to
  // compare.
  Result<Json> call(std::string name, Json args = Json::object()) {
    auto answer =
        quelvo::testing::invoke_command(context_, pool_, std::move(name), std::move(args));
    EXPECT_TRUE(answer.handled);
    return answer.result.value_or(fail("no answer"));
  }

  // Keys come out in sorted order, so tests can compare the whole status as one exact string.
  std::string status() { return util::dump_compact(*call("get_llm_server_status")); }

  quelvo::testing::TempDir dir_;
  LogCapture log_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<platform::Platform> platform_;
  Context context_;
  AsyncWorkers pool_{"test", 2};
  // Optional because the loop needs the platform's shell, which exists only once SetUp has created
  // the platform.
  std::optional<quelvo::testing::ShellLoop> loop_;
};

TEST_F(LlmCommands, PolishSwitchFollowsTheLastSetting) {
  EXPECT_EQ(status(), R"({"error":null,"failed":false,"model_id":null,"port":0,"running":false})");
  // No active model: only the Info line.
  ASSERT_EQ(call("set_llm_polish_enabled", Json{{"enabled", true}}), Json(nullptr));
  // The command can answer before the switch has taken effect, so the log and the status are
  // looked at only after its workers have finished.
  wait_for_polish_switch_workers();
  EXPECT_TRUE(log_.has("Skipping LLM startup for LLM polish enabled: no active LLM model"));

  install_model();
  ASSERT_EQ(call("set_llm_polish_enabled", Json{{"enabled", true}}), Json(nullptr));
  wait_for_polish_switch_workers();
  auto& server = *state_->llm_server;
  // Finished workers mean only that the server was started; loading goes on after that, and
  // "running" is expected to be true only once it is ready.
  ASSERT_TRUE(server.wait_until_ready(30s));
  auto port = server.port->get();
  EXPECT_EQ(status(), fmt::format(R"({{"error":null,"failed":false,"model_id":"tiny","port":{},)"
                                  R"("running":true}})",
                                  port));
  // The setting must also reach the config file. This is a plain text search, so it depends on the
  // blank after the colon in the written JSON.
  EXPECT_NE(
      util::read_file(state_->model_manager->config_path())->find(R"("llm_polish_enabled": true)"),
      std::string::npos);

  // Quick changes: the server ends up as the last one says.
  for (bool enabled : {false, true, false, true, false}) {
    // Nothing waits between these calls, so a switch may still be under way when the next arrives.
    // The fifth value is false, hence the stopped status below.
    ASSERT_EQ(call("set_llm_polish_enabled", Json{{"enabled", enabled}}), Json(nullptr));
  }
  wait_for_polish_switch_workers();
  EXPECT_EQ(status(), R"({"error":null,"failed":false,"model_id":null,"port":0,"running":false})");
  for (bool enabled : {true, false, true}) {
    ASSERT_EQ(call("set_llm_polish_enabled", Json{{"enabled", enabled}}), Json(nullptr));
  }
  wait_for_polish_switch_workers();
  // Port and model id are set at the start, before the model has loaded, so no wait for readiness
  // is needed here.
  EXPECT_NE(server.port->get(), 0);
  EXPECT_EQ(server.model_id.get(), "tiny");
  server.stop();
}

TEST_F(LlmCommands, TestPolishText) {
  // Blank text is answered before the server is looked at: with no server running it still
  // succeeds, with an empty result and a duration of 0.
  auto blank = call("test_polish_text", Json{{"text", "   "}, {"systemPrompt", "p"}});
  EXPECT_EQ(util::dump_compact(*blank), R"({"duration_ms":0,"original":"   ","polished":""})");
  EXPECT_EQ(call("test_polish_text", Json{{"text", "hi"}, {"systemPrompt", "p"}}),
            fail("LLM server not ready"));
  EXPECT_EQ(state_->llm_server->port->get(), 0);  // nothing was started
  EXPECT_EQ(call("test_polish_text", Json{{"text", "hi"}}).error(),
            "invalid args `systemPrompt` for command `test_polish_text`: command test_polish_text "
            "missing required key systemPrompt");

  auto model = install_model();
  // Started directly, since the test request does not start a server by itself, as the port of 0
  // above shows.
  ASSERT_TRUE(state_->llm_server->start(model, "tiny"));
  ASSERT_TRUE(state_->llm_server->wait_until_ready(30s));
  // The blanks around the words tell the two fields apart: "original" keeps them, "polished" comes
  // back trimmed.
  auto result = call("test_polish_text", Json{{"text", " Hello world "}, {"systemPrompt", "p"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ((*result)["original"], " Hello world ");
  EXPECT_EQ((*result)["polished"], "Hello world");
  EXPECT_TRUE((*result)["duration_ms"].is_number_unsigned());
}

TEST_F(LlmCommands, PolishPrompt) {
  auto info = *call("get_llm_polish_prompt");
  EXPECT_EQ(info["default_prompt"], std::string(prompts::kDefaultTranscribePrompt));
  EXPECT_EQ(info["prompt"], std::string(prompts::kDefaultTranscribePrompt));
  // Until a prompt is set, "prompt" falls back to the default; afterwards the user's own text
  // replaces it.
  state_->model_manager->set_transcribe_prompt("Mine.");
  EXPECT_EQ((*call("get_llm_polish_prompt"))["prompt"], "Mine.");
}

TEST_F(LlmCommands, RepairDeletesTheActiveModel) {
  EXPECT_EQ(call("repair_llm_model"), fail("No active LLM model"));

  auto model = install_model();
  auto& server = *state_->llm_server;
  ASSERT_TRUE(server.start(model, "tiny"));
  ASSERT_TRUE(server.wait_until_ready(30s));
  ASSERT_EQ(call("repair_llm_model"), Json(nullptr));
  // The model's whole folder must be gone, not just model.gguf.
  EXPECT_FALSE(std::filesystem::exists(model.parent_path()));
  EXPECT_EQ(state_->model_manager->config().active_llm_model, std::nullopt);
  EXPECT_EQ(status(), R"({"error":null,"failed":false,"model_id":null,"port":0,"running":false})");
  EXPECT_TRUE(log_.has("Repaired LLM model: deleted tiny"));
  auto& shell = static_cast<platform::VirtualShell&>(*platform_->shell);
  // Events pass through the main thread, so the loop is drained before they are read; otherwise
  // the repair event might not be there yet.
  ASSERT_TRUE(loop_->drain());
  auto events = shell.emitted();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "llm-model-repaired");
  EXPECT_EQ(util::dump_compact(events.back().payload), R"({"model_id":"tiny"})");

  // A folder that is already gone is no failure.
  state_->model_manager->set_active_llm_model("vanished");
  // No folder "vanished" was ever created, yet the repair must still clear the active model.
  EXPECT_EQ(call("repair_llm_model"), Json(nullptr));
  EXPECT_EQ(state_->model_manager->config().active_llm_model, std::nullopt);
}

// The LLM calls wait up to minutes for the server; they run on workers of their own, so four of
// them hanging at once (as many as a pool has workers) delay no model command.
TEST_F(LlmCommands, HangingLlmCallsLeaveTheModelCommandsTheirWorkers) {
  // This model loads and becomes ready as usual, but its chat requests are never answered.
  auto path = write_model(state_->model_manager->models_dir() / "llm" / "hung" / "model.gguf",
                          [](gguf::Writer& m) { m.set_bool("standin.hang", true); });
  auto& server = *state_->llm_server;
  ASSERT_TRUE(server.start(path, "hung"));
  ASSERT_TRUE(server.wait_until_ready(30s));
  // A pool of the default size instead of the fixture's two workers, so that the number of hung
  // calls below equals the number of workers.
  AsyncWorkers workers("hang", AsyncWorkers::kPerPool);
  // Ended before the workers are joined, however the test ends: the hung calls then end within
  // seconds instead of at the chat limit.
  struct StopFirst {
    llm_server::LlmServer& server;
    // Declared after `workers`, this object is destroyed before it, which gives the order
    // described above.
    ~StopFirst() { server.stop(); }
  } stop_first{server};
  std::vector<std::shared_ptr<std::promise<void>>> answered;
  for (std::size_t i = 0; i < AsyncWorkers::kPerPool; ++i) {
    // Shared by both callbacks and the vector, so a late answer still finds the promise alive. A
    // promise takes one value only, so a call may be either resolved or rejected, not both.
    auto done = std::make_shared<std::promise<void>>();
    answered.push_back(done);
    platform::Invocation inv;
    inv.command = "test_polish_text";
    inv.args = Json{{"text", "hello"}, {"systemPrompt", "p"}};
    inv.window_label = "main";
    inv.resolve = [done](Json) { done->set_value(); };
    inv.reject = [done](std::string) { done->set_value(); };
    ASSERT_TRUE(invoke_handler(context_, inv, workers));
  }
  // The four calls were queued first, so they hold every worker that could take them; the
  // server never answers them.

  const auto payload = std::make_shared<const std::string>(std::string(64 * 1024, 'g'));
  quelvo::testing::FaultServer files([&](const quelvo::testing::HttpRequest& r) {
    return quelvo::testing::HttpReply::file(payload, r);
  });
  model_manager::ModelInfo entry;
  entry.id = "llm-file";
  entry.name = entry.id;
  entry.category = model_manager::ModelCategory::Llm;
  entry.engine = model_manager::ModelEngine::LlamaCpp;
  entry.download_files = {
      model_manager::ModelFile{files.url("/m.gguf"), "m.gguf", payload->size()}};
  // The registry now holds just this entry, whose file comes from the local server with its exact
  // size of 64 * 1024 = 65536 bytes.
  state_->model_manager->replace_registry({entry});
  auto& shell = static_cast<platform::VirtualShell&>(*platform_->shell);
  // Goes through the same `workers` object as the hung calls; with a single shared queue it would
  // get no answer within the 30 s.
  auto download = quelvo::testing::invoke_command(context_, workers, "download_model",
                                                  Json{{"modelId", "llm-file"}}, 30s);
  ASSERT_TRUE(download.result) << "download_model got no answer while the LLM calls hang";
  EXPECT_EQ(*download.result, Json(nullptr));
  // The command's null answer does not prove that the download has finished, so completion is
  // awaited as an event.
  EXPECT_TRUE(eventually([&] {
    for (const auto& e : shell.emitted()) {
      if (e.name == "download-complete") return true;
    }
    return false;
  })) << "the download reported no completion";
  std::size_t progress = 0;
  // The comparison adds 1 for a progress event and 0 for another.
  for (const auto& e : shell.emitted()) progress += e.name == "download-progress";
  EXPECT_GT(progress, 0u);

  // The hanging calls end with the server.
  server.stop();
  // Resolved or rejected both count here: what matters is that stopping the server releases the
  // call.
  for (auto& done : answered) {
    EXPECT_EQ(done->get_future().wait_for(30s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace quelvo::commands
