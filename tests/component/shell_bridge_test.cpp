// The shell's page bridge on the running virtual shell: the permission check before every call,
// own commands only from own pages, the built-in page operations, events delivered to the pages
// that listen, and waiting for the main thread. Then the shell's thread contract: off the main
// thread, actions are posted without waiting and queries answer from the snapshot, and a
// backend function that runs off the main thread aborts in builds with thread checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <future>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "lib/app_config.h"
#include "lib/page_operations.h"
#include "platform/page_bridge.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_addons.h"
#include "platform/virtual/virtual_shell.h"
#include "platform/virtual/virtual_text_input.h"
#include "testing/fault_server.h"

namespace quelvo::platform {
namespace {

using namespace std::chrono_literals;
using util::Json;

class ShellBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pages = build_context().pages;
    pages.capabilities.grant("test|unhandled", {"main"});
    shell_->set_page_context(std::move(pages));
    shell_->set_command_handler([this](Invocation& inv) {
      if (inv.command == "throw") throw std::runtime_error("boom");
      if (inv.command == "throw_other") throw 7;
      if (inv.command != "echo") return false;
      seen_.push_back(inv.window_label);
      inv.resolve(inv.args.value_or(Json(nullptr)));
      return true;
    });
    runner_ = std::thread([this] {
      (void)shell_->run(
          [this]() -> Status {
            for (const char* label : {"main", "overlay", "other"}) {
              WindowDesc desc;
              desc.label = label;
              desc.visible = false;
              TRY(shell_->create_window(desc));
            }
            return {};
          },
          [](RunEvent) {});
    });
    ASSERT_TRUE(shell_->wait_until_running(10s));
  }
  void TearDown() override {
    shell_->request_exit();
    runner_.join();
  }
  Result<Json> call(std::string window, std::string command, Json args = Json::object(),
                    bool local = true) {
    auto f = shell_->invoke(std::move(window), std::move(command), std::move(args), local);
    if (f.wait_for(10s) != std::future_status::ready) return fail("no answer within 10 s");
    return f.get();
  }
  std::vector<std::string> delivered(std::string_view label) {
    std::vector<std::string> out;
    for (auto& s : shell_->scripts(label)) {
      if (s.starts_with("window.__QUELVO_INTERNALS__")) out.push_back(s);
    }
    return out;
  }

  std::shared_ptr<VirtualShell> shell_ = std::make_shared<VirtualShell>();
  std::thread runner_;
  std::vector<std::string> seen_;  // written on the main thread, read after a round trip
};

TEST_F(ShellBridge, OwnCommandsAnswerOwnPagesOfEveryWindowAndNoPageFromElsewhere) {
  for (const char* window : {"main", "overlay", "other"}) {
    EXPECT_EQ(call(window, "echo", {{"a", 1}}), Json({{"a", 1}})) << window;
  }
  EXPECT_EQ(call("main", "echo", Json::object(), false), fail("Command echo not allowed by ACL"));
  EXPECT_EQ(call("main", "get_Status"), fail("Command get_Status not found"));
  EXPECT_EQ(call("main", "nope", Json::object(), false), fail("Command nope not allowed by ACL"));
  EXPECT_EQ(seen_, (std::vector<std::string>{"main", "overlay", "other"}));
}

TEST_F(ShellBridge, ACallWhoseHandlerThrowsIsRejectedAndTheBridgeGoesOn) {
  EXPECT_EQ(call("main", "throw"), fail("Command throw failed: boom"));
  EXPECT_EQ(call("main", "throw_other"), fail("Command throw_other failed: an unknown exception"));
  shell_->add_operation("test|unhandled", [](Invocation&) { throw std::logic_error("op"); });
  EXPECT_EQ(call("main", "test|unhandled"), fail("Command test|unhandled failed: op"));
  EXPECT_EQ(call("main", "echo", {{"a", 1}}), Json({{"a", 1}}));
}

TEST(PageMessage, EveryFieldIsReadWithItsKindChecked) {
  struct Row {
    const char* json;
    std::optional<std::string> command;  // none: malformed
    std::optional<Json> args;            // none: a byte payload
  };
  const Json empty = Json::object();
  for (const Row& row : {
           Row{R"({"cmd":"get_status","args":{"a":1}})", "get_status", Json{{"a", 1}}},
           Row{R"({"cmd":"get_status"})", "get_status", empty},
           Row{R"({"cmd":"x","raw":true,"args":{"a":1}})", "x", std::nullopt},
           Row{R"({"cmd":"x","raw":false})", "x", empty},
           Row{R"({"cmd":"x","other":1})", "x", empty},
           // Arguments of another kind than an object are the dispatch's to refuse.
           Row{R"({"cmd":"x","args":[1]})", "x", Json::array({1})},
           Row{R"({"cmd":"x","args":null})", "x", Json(nullptr)},
           Row{R"({"cmd":"x","args":"s"})", "x", Json("s")},
           Row{R"({"cmd":"","args":{}})", "", empty},
           Row{R"({"cmd":"get_status","raw":1})", std::nullopt, std::nullopt},
           Row{R"({"cmd":"get_status","raw":"true"})", std::nullopt, std::nullopt},
           Row{R"({"cmd":"get_status","raw":null})", std::nullopt, std::nullopt},
           Row{R"({"cmd":"get_status","raw":{}})", std::nullopt, std::nullopt},
           Row{R"({"cmd":1})", std::nullopt, std::nullopt},
           Row{R"({"cmd":null})", std::nullopt, std::nullopt},
           Row{R"({"cmd":["get_status"]})", std::nullopt, std::nullopt},
           Row{R"({"cmd":{"a":1}})", std::nullopt, std::nullopt},
           Row{R"({"cmd":true})", std::nullopt, std::nullopt},
           Row{R"({"args":{}})", std::nullopt, std::nullopt},
           Row{R"({"cmd":"x","cmd":"y"})", std::nullopt, std::nullopt},
           Row{R"(["get_status"])", std::nullopt, std::nullopt},
           Row{R"("get_status")", std::nullopt, std::nullopt},
           Row{"null", std::nullopt, std::nullopt},
           Row{"", std::nullopt, std::nullopt},
           Row{"{", std::nullopt, std::nullopt},
       }) {
    SCOPED_TRACE(row.json);
    auto message = read_page_message(row.json);
    if (!row.command) {
      EXPECT_EQ(message, fail("malformed page message"));
      continue;
    }
    ASSERT_TRUE(message) << message.error();
    EXPECT_EQ(message->command, *row.command);
    EXPECT_EQ(message->args, row.args);
  }
}

TEST(PageMessage, AMessageOverTheBoundIsRefusedBeforeItIsParsed) {
  // A message of exactly the bound is read; one byte more is refused with the bound named, even
  // when it is not JSON at all (it is never parsed).
  const std::string head = R"({"cmd":"x","args":{"t":")";
  const std::string tail = R"("}})";
  std::string at_bound =
      head + std::string(kMaxPageMessageBytes - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_bound.size(), kMaxPageMessageBytes);
  auto read = read_page_message(at_bound);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read->args)["t"].get_ref<const std::string&>().size(),
            kMaxPageMessageBytes - head.size() - tail.size());
  const std::string over = "{" + std::string(kMaxPageMessageBytes, ' ');
  EXPECT_EQ(read_page_message(over),
            fail(fmt::format("page message too large: {} bytes; at most {} bytes are taken",
                             kMaxPageMessageBytes + 1, kMaxPageMessageBytes)));
}

TEST_F(ShellBridge, PageOperationsPassOnlyTheirGrants) {
  EXPECT_EQ(call("main", "app|name"), Json("Quelvo"));
  EXPECT_EQ(call("main", "app|version"), Json("0.5.9"));
  EXPECT_EQ(call("main", "app|identifier"), Json("dev.quelvo.app"));
  EXPECT_EQ(call("main", "window|show"), Json(nullptr));
  EXPECT_TRUE(shell_->window("main")->visible);
  // Shown again while another window has the focus: the focus stays where the user put it.
  shell_->run_sync([&] { ASSERT_TRUE(shell_->focus("other")); });
  EXPECT_EQ(call("main", "window|show"), Json(nullptr));
  EXPECT_FALSE(shell_->window("main")->focused);
  EXPECT_TRUE(shell_->window("other")->focused);
  EXPECT_EQ(call("main", "window|start_dragging"), Json(nullptr));
  EXPECT_EQ(call("main", "window|toggle_maximize"), Json(nullptr));
  EXPECT_EQ(shell_->window("main")->drags, 1);
  EXPECT_TRUE(shell_->window("main")->maximized);
  for (const char* window : {"overlay", "other"}) {
    EXPECT_EQ(call(window, "window|show"), fail("Command window|show not allowed by ACL"));
    EXPECT_FALSE(shell_->window(window)->visible);
  }
  EXPECT_EQ(call("main", "window|show", Json::object(), false),
            fail("Command window|show not allowed by ACL"));
  EXPECT_EQ(call("main", "window|hide"), fail("Command window|hide not allowed by ACL"));
  EXPECT_TRUE(shell_->window("main")->visible);
  // Granted, but nothing answers it.
  EXPECT_EQ(call("main", "test|unhandled"), fail("Command test|unhandled not found"));
  EXPECT_TRUE(seen_.empty());  // no operation reached the program's handler
}

TEST_F(ShellBridge, EmittedEventsReachEveryListeningPageOnly) {
  ASSERT_EQ(call("main", "event|listen", {{"event", "x"}}), Json(nullptr));
  ASSERT_EQ(call("main", "event|listen", {{"event", "x"}}), Json(nullptr));
  EXPECT_EQ(call("overlay", "event|listen", {{"event", "x"}}),
            fail("Command event|listen not allowed by ACL"));
  EXPECT_EQ(call("main", "event|listen", {{"name", "x"}}),
            fail("invalid args `event` for command `event|listen`: expected a string"));
  shell_->emit("x", Json{{"text", "</script>\"\u2028"}});
  shell_->emit("y", Json(1));
  shell_->run_sync([] {});
  const std::string expected =
      "window.__QUELVO_INTERNALS__&&window.__QUELVO_INTERNALS__.dispatch(\"x\","
      "{\"text\":\"</script>\\\"\u2028\"})";
  EXPECT_EQ(delivered("main"), std::vector<std::string>{expected});
  EXPECT_TRUE(delivered("overlay").empty());
  // Two listeners of one page: the event keeps coming until the last one goes.
  ASSERT_EQ(call("main", "event|unlisten", {{"event", "x"}}), Json(nullptr));
  shell_->emit("x", Json(2));
  ASSERT_EQ(call("main", "event|unlisten", {{"event", "x"}}), Json(nullptr));
  shell_->emit("x", Json(3));
  shell_->run_sync([] {});
  EXPECT_EQ(delivered("main").size(), 2u);
  EXPECT_TRUE(delivered("main").back().ends_with(",2)"));
  // Every emit is recorded, listened to or not.
  EXPECT_EQ(shell_->emitted().size(), 4u);
}

TEST_F(ShellBridge, PostAndWaitRunsOnTheMainThreadAndEndsWhenTheLoopHasEnded) {
  std::thread::id loop = runner_.get_id();
  auto on = std::async(std::launch::async, [&] {
    return shell_->post_and_wait<std::thread::id>(
        [] { return Result<std::thread::id>(std::this_thread::get_id()); });
  });
  ASSERT_EQ(on.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(on.get(), loop);
  shell_->request_exit();
  runner_.join();
  auto after = shell_->post_and_wait<int>([] { return Result<int>(1); });
  EXPECT_EQ(after, fail("main-thread task result channel closed unexpectedly: sender dropped"));
  runner_ = std::thread([] {});  // TearDown joins a thread
}

// Holds the main thread in a posted task until released, as a long task there would; the hold
// ends by itself after 30 s, so that a failing test cannot hang.
class MainThreadHold {
 public:
  explicit MainThreadHold(Shell& shell) {
    auto started = std::make_shared<std::promise<void>>();
    auto running = started->get_future();
    shell.post([started, gate = gate_.get_future().share()] {
      started->set_value();
      gate.wait_for(30s);
    });
    holding_ = running.wait_for(10s) == std::future_status::ready;
  }
  ~MainThreadHold() { release(); }
  MainThreadHold(const MainThreadHold&) = delete;
  MainThreadHold& operator=(const MainThreadHold&) = delete;

  bool holding() const { return holding_; }
  void release() {
    if (released_) return;
    released_ = true;
    gate_.set_value();
  }

 private:
  std::promise<void> gate_;
  bool holding_ = false;
  bool released_ = false;
};

// What the queries answered while the main thread was held.
struct Answers {
  Result<bool> visible;
  Result<Position> position;
  Result<Size> size;
  std::optional<Monitor> monitor;
};

TEST_F(ShellBridge, OffTheMainThreadActionsAreQueuedInOrderAndQueriesAnswerFromTheSnapshot) {
  ASSERT_EQ(call("main", "event|listen", {{"event", "tick"}}), Json(nullptr));
  MainThreadHold hold(*shell_);
  ASSERT_TRUE(hold.holding()) << "the held task did not start within 10 s";
  // On a thread of its own, bounded: an action or query that waited for the held main thread
  // would not return before the hold ends.
  auto off_main = std::async(std::launch::async, [&] {
    std::vector<Status> acted;
    acted.push_back(shell_->hide("main"));
    acted.push_back(shell_->show("main"));
    acted.push_back(shell_->set_position("main", {10, 20}));
    acted.push_back(shell_->set_position("main", {30, 40}));
    acted.push_back(shell_->set_size("main", {300, 200}));
    acted.push_back(shell_->set_size("main", {640, 480}));
    acted.push_back(shell_->set_ignore_cursor_events("main", false));
    acted.push_back(shell_->set_ignore_cursor_events("main", true));
    acted.push_back(shell_->eval("main", "first()"));
    shell_->emit("tick", Json(1));
    acted.push_back(shell_->eval("main", "last()"));
    Answers answers{shell_->is_visible("main"), shell_->outer_position("main"),
                    shell_->outer_size("main"), shell_->primary_monitor()};
    return std::make_pair(acted, answers);
  });
  if (off_main.wait_for(5s) != std::future_status::ready) {
    hold.release();
    FAIL() << "an action or a query off the main thread waited for the main thread";
  }
  auto [acted, answers] = off_main.get();
  for (std::size_t i = 0; i < acted.size(); ++i) EXPECT_TRUE(acted[i]) << "action " << i;
  // The snapshot: what the main thread last published, none of the queued actions yet.
  EXPECT_EQ(answers.visible, false);
  ASSERT_TRUE(answers.position && answers.size);
  EXPECT_EQ(answers.position->x, 0);
  EXPECT_EQ(answers.position->y, 0);
  EXPECT_EQ(answers.size->width, 800);
  EXPECT_EQ(answers.size->height, 600);
  ASSERT_TRUE(answers.monitor);
  EXPECT_EQ(answers.monitor->size.width, 2880);
  EXPECT_EQ(answers.monitor->scale_factor, 2.0);
  EXPECT_FALSE(shell_->window("main")->visible);
  EXPECT_TRUE(shell_->scripts("main").empty());
  EXPECT_TRUE(shell_->emitted().empty());

  const auto ticket = shell_->posted();
  hold.release();
  ASSERT_TRUE(shell_->wait_until_ran(ticket, 10s));
  // Each pair of actions ran in the order it was asked for: the second one's effect stands.
  auto main = shell_->window("main");
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(main->position.x, 30);
  EXPECT_EQ(main->position.y, 40);
  EXPECT_EQ(main->size.width, 640);
  EXPECT_EQ(main->size.height, 480);
  EXPECT_TRUE(main->ignore_cursor_events);
  EXPECT_EQ(main->scripts,
            (std::vector<std::string>{
                "first()",
                "window.__QUELVO_INTERNALS__&&window.__QUELVO_INTERNALS__.dispatch(\"tick\",1)",
                "last()"}));
  ASSERT_EQ(shell_->emitted().size(), 1u);
  EXPECT_EQ(shell_->emitted()[0].name, "tick");
  // The snapshot follows once the main thread has acted.
  EXPECT_EQ(shell_->is_visible("main"), true);
  EXPECT_EQ(shell_->outer_position("main")->x, 30);
  EXPECT_EQ(shell_->outer_size("main")->width, 640);
}

// Reaches the backends' protected `*_impl` functions the way a backend's own code calls them.
struct BackendCalls : Shell {
  static std::vector<std::pair<const char*, std::function<void(Shell&)>>> all() {
    return {
        {"create_window_impl",
         [](Shell& s) {
           WindowDesc desc;
           desc.label = "other";
           (void)(s.*&BackendCalls::create_window_impl)(desc);
         }},
        {"show_impl", [](Shell& s) { (void)(s.*&BackendCalls::show_impl)("main"); }},
        {"set_position_impl",
         [](Shell& s) {
           (void)(s.*&BackendCalls::set_position_impl)("main", {1, 2});
         }},
        {"eval_impl", [](Shell& s) { (void)(s.*&BackendCalls::eval_impl)("main", "x()"); }},
        {"emit_impl", [](Shell& s) { (s.*&BackendCalls::emit_impl)("tick", Json(1)); }},
        {"window_state_impl",
         [](Shell& s) { (void)(s.*&BackendCalls::window_state_impl)("main"); }},
        {"primary_monitor_impl",
         [](Shell& s) { (void)(s.*&BackendCalls::primary_monitor_impl)(); }},
    };
  }
};

TEST(ShellThreadChecksDeathTest, ABackendFunctionOffTheMainThreadAborts) {
#if !QUELVO_THREAD_CHECKS
  GTEST_SKIP() << "built without thread checks";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const auto& [name, backend_call] : BackendCalls::all()) {
    // The thread that made the shell is its main thread until a loop runs.
    VirtualShell shell;
    WindowDesc desc;
    desc.label = "main";
    ASSERT_TRUE(shell.create_window(desc));
    backend_call(shell);  // on the main thread: no check fails
    EXPECT_DEATH(std::thread([&] { backend_call(shell); }).join(),
                 "thread check failed: Shell::[a-z_]+ ran off the main thread")
        << name;
  }
}

}  // namespace
}  // namespace quelvo::platform

namespace quelvo {
namespace {

using namespace std::chrono_literals;

// The settings page's add-on operations on the virtual desktop, with the shell's loop running.
class PageOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = platform::create("virtual");
    ASSERT_TRUE(created);
    p = *created;
    shell = std::static_pointer_cast<platform::VirtualShell>(p->shell);
    shell->set_page_context(build_context().pages);
  }
  void start(updater::Settings updater_settings = {}) {
    add_page_operations(AppHandle{p}, state, std::move(updater_settings));
    runner = std::thread([this] { exit_code = shell->run(nullptr, [](platform::RunEvent) {}); });
    ASSERT_TRUE(shell->wait_until_running(10s));
  }
  void TearDown() override {
    if (runner.joinable()) {
      shell->request_exit();
      runner.join();
    }
  }
  Result<util::Json> call(std::string window, std::string command, util::Json args) {
    auto f = shell->invoke(std::move(window), std::move(command), std::move(args));
    return f.wait_for(10s) == std::future_status::ready ? f.get() : fail("no answer");
  }
  std::vector<util::Json> progress() {
    std::vector<util::Json> messages;
    for (const auto& e : shell->emitted()) {
      if (e.name == kUpdaterProgressEvent) messages.push_back(e.payload);
    }
    return messages;
  }

  std::shared_ptr<platform::Platform> p;
  std::shared_ptr<platform::VirtualShell> shell;
  std::shared_ptr<AppState> state = std::make_shared<AppState>();
  std::thread runner;
  Result<int> exit_code = 0;
};

TEST_F(PageOperations, TheSettingsPageReachesTheAddOnsItIsGranted) {
  // The update service offers 0.6.0, whose package the deployment key, which signed nothing,
  // does not accept.
  std::string package_url;
  testing::FaultServer service([&](const testing::HttpRequest& request) {
    if (request.path.starts_with("/api/updates/")) {
      return testing::HttpReply::text(
          200,
          util::Json{{"version", "0.6.0"}, {"url", package_url}, {"signature", "c2ln"}}.dump());
    }
    return testing::HttpReply::text(200, "package bytes");
  });
  package_url = service.url("/p.tar.gz");
  updater::Settings updater_settings;
  updater_settings.pubkey = updater::configured_settings().pubkey;
  start(updater_settings);
  EXPECT_EQ(call("main", "opener|open_url", {{"url", "https://quelvo.app/feedback"}}),
            util::Json(nullptr));
  EXPECT_EQ(call("main", "opener|open_url", {{"url", "file:///etc/passwd"}}),
            fail("Not allowed to open url file:///etc/passwd"));
  EXPECT_EQ(call("overlay", "opener|open_url", {{"url", "https://x"}}),
            fail("Command opener|open_url not allowed by ACL"));
  auto opener = std::static_pointer_cast<platform::VirtualOpener>(p->opener);
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://quelvo.app/feedback"});
  // The clipboard's write: the text lands on the pasteboard; a refusal comes back as its reason.
  EXPECT_EQ(call("main", "clipboard|write_text", {{"text", "whole log \u00e9"}}),
            util::Json(nullptr));
  auto pasteboard = std::static_pointer_cast<platform::VirtualPasteboard>(p->pasteboard);
  EXPECT_EQ(pasteboard->string_for_type(platform::kPasteboardTypeString), "whole log \u00e9");
  EXPECT_EQ(call("main", "clipboard|write_text", {{"text", 5}}),
            fail("invalid args `text` for command `clipboard|write_text`: expected a string"));
  std::static_pointer_cast<platform::VirtualClipboard>(p->clipboard)->set_fails(true);
  EXPECT_EQ(call("main", "clipboard|write_text", {{"text", "x"}}), fail("clipboard unavailable"));
  EXPECT_EQ(call("overlay", "clipboard|write_text", {{"text", "x"}}),
            fail("Command clipboard|write_text not allowed by ACL"));
  EXPECT_EQ(pasteboard->string_for_type(platform::kPasteboardTypeString), "whole log \u00e9");
  EXPECT_TRUE(call("main", "permissions|check_accessibility", util::Json::object())->is_boolean());
  EXPECT_TRUE(call("main", "permissions|request_microphone", util::Json::object())->is_string());

  // Without an endpoint the check fails, and nothing is offered.
  EXPECT_EQ(call("main", "updater|check", util::Json::object()),
            fail("Updater does not have any endpoints set."));
  EXPECT_EQ(call("overlay", "updater|check", util::Json::object()),
            fail("Command updater|check not allowed by ACL"));
  EXPECT_EQ(call("main", "updater|download_and_install", util::Json::object()),
            fail("invalid args `update` for command `updater|download_and_install`"));
  const util::Json handle = {
      {"version", "0.6.0"}, {"downloadUrl", package_url}, {"signature", "c2ln"}};
  EXPECT_EQ(call("main", "updater|download_and_install", {{"update", handle}}),
            fail("version 0.6.0 was not offered by the last update check"));
  EXPECT_TRUE(service.requests().empty()) << "a package that no check offered was downloaded";
  EXPECT_TRUE(progress().empty());
  shell->request_exit();
  runner.join();
}

// The page's handle names an update; the install takes only what the last check offered, from
// the check's own address, and nothing older or other than it.
TEST_F(PageOperations, TheInstallTakesOnlyTheUpdateTheLastCheckOffered) {
  std::string offered = "0.6.0";
  std::string package_url;
  testing::FaultServer service([&](const testing::HttpRequest& request) {
    if (request.path.starts_with("/api/updates/")) {
      return testing::HttpReply::text(
          200,
          util::Json{{"version", offered}, {"url", package_url}, {"signature", "c2ln"}}.dump());
    }
    return testing::HttpReply::text(200, "package bytes");
  });
  package_url = service.url("/offered.tar.gz");
  updater::Settings updater_settings;
  updater_settings.endpoints = {
      service.url("/api/updates/{{target}}/{{arch}}/{{current_version}}")};
  updater_settings.pubkey = updater::configured_settings().pubkey;
  start(updater_settings);
  auto checked = call("main", "updater|check", util::Json::object());
  ASSERT_TRUE(checked) << checked.error();
  ASSERT_EQ((*checked)["version"], "0.6.0");

  auto downloads = [&] {
    std::vector<std::string> paths;
    for (const auto& r : service.requests()) {
      if (!r.path.starts_with("/api/")) paths.push_back(r.path);
    }
    return paths;
  };
  // A handle that names another version, or an older one, is refused before any download.
  for (const char* version : {"0.5.0", "0.7.0"}) {
    SCOPED_TRACE(version);
    const util::Json forged = {
        {"version", version}, {"downloadUrl", service.url("/old.tar.gz")}, {"signature", "c2ln"}};
    EXPECT_EQ(call("main", "updater|download_and_install", {{"update", forged}}),
              fail(fmt::format("version {} was not offered by the last update check", version)));
  }
  EXPECT_TRUE(downloads().empty());
  // The offered version is downloaded from the check's address, whatever the handle says; its
  // package is refused before any install because its signature is not one.
  util::Json handle = *checked;
  handle["downloadUrl"] = service.url("/old.tar.gz");
  EXPECT_EQ(call("main", "updater|download_and_install", {{"update", handle}}),
            fail("the signature is not a minisign signature"));
  EXPECT_EQ(downloads(), std::vector<std::string>{"/offered.tar.gz"});
  for (auto deadline = std::chrono::steady_clock::now() + 10s; progress().size() < 3;) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no three download messages in 10 s";
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(progress(),
            (std::vector<util::Json>{{{"event", "Started"}, {"data", {{"contentLength", 13}}}},
                                     {{"event", "Progress"}, {"data", {{"chunkLength", 13}}}},
                                     {{"event", "Finished"}, {"data", util::Json::object()}}}));
  // A later check that offers nothing newer withdraws the offer.
  offered = "0.5.9";
  auto again = call("main", "updater|check", util::Json::object());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, util::Json(nullptr));
  EXPECT_EQ(call("main", "updater|download_and_install", {{"update", *checked}}),
            fail("version 0.6.0 was not offered by the last update check"));
}

// A restart that cannot start is refused while the program is whole: the clean-up, which would
// end the LLM server, the recorder, the recognizer and every child process, has not run.
TEST_F(PageOperations, ARestartThatCannotStartLeavesTheProgramWhole) {
  start();
  auto process = std::static_pointer_cast<platform::VirtualProcess>(p->process);
  process->set_fails(true);
  EXPECT_EQ(call("main", "process|restart", util::Json::object()),
            fail("Failed to restart: the executable cannot be started"));
  EXPECT_FALSE(state->cleanup_started->load()) << "the clean-up ran before a restart that failed";
  EXPECT_EQ(process->restarts(), 0);

  // A restart that starts runs after the clean-up.
  process->set_fails(false);
  EXPECT_EQ(call("main", "process|restart", util::Json::object()), util::Json(nullptr));
  EXPECT_TRUE(state->cleanup_started->load());
  EXPECT_EQ(process->restarts(), 1);

  // A start that fails after the check, and so after the clean-up, ends the program.
  process->set_fails_unchecked(true);
  EXPECT_EQ(call("main", "process|restart", util::Json::object()),
            fail("Failed to restart: the start failed after all"));
  runner.join();
  ASSERT_TRUE(exit_code);
  EXPECT_EQ(*exit_code, 1);
}

}  // namespace
}  // namespace quelvo

namespace quelvo {
namespace {

// The application context carries the package information and the 32 x 32 window icon, and the
// shell gives that icon to every window created without one of its own.
TEST(AppContext, CarriesThePackageInformationAndGivesEveryWindowTheDefaultIcon) {
  auto context = build_context();
  EXPECT_EQ(context.package.name, "Quelvo");
  EXPECT_EQ(context.package.description, "Quelvo - Dictation Tool");
  EXPECT_EQ(context.package.package_name, "quelvo-app");
  EXPECT_FALSE(context.package.authors.empty());
  EXPECT_EQ(updater::compare_versions(context.package.version, *updater::parse_version("0.5.9")),
            0);
  EXPECT_EQ(context.package.version.minor, 5u);

  ASSERT_EQ(context.window_icon.width, 32u);
  ASSERT_EQ(context.window_icon.height, 32u);
  ASSERT_EQ(context.window_icon.rgba.size(), 4096u);
  // The icon's middle is opaque (the microphone), its corner transparent (the rounded square).
  EXPECT_EQ(context.window_icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
  EXPECT_EQ(context.window_icon.rgba[3], 0);

  auto shell = std::make_shared<platform::VirtualShell>();
  shell->set_page_context(context.pages);
  shell->set_default_window_icon(context.window_icon);
  static const std::uint8_t own_pixels[4] = {1, 2, 3, 4};
  platform::WindowDesc plain, own;
  plain.label = "plain";
  own.label = "own";
  own.icon = platform::WindowIcon{1, 1, own_pixels};
  ASSERT_TRUE(shell->create_window(plain));
  ASSERT_TRUE(shell->create_window(own));
  auto plain_icon = shell->window("plain")->desc.icon;
  ASSERT_TRUE(plain_icon);
  EXPECT_EQ(plain_icon->rgba.data(), context.window_icon.rgba.data());
  auto own_icon = shell->window("own")->desc.icon;
  ASSERT_TRUE(own_icon);
  EXPECT_EQ(own_icon->rgba.data(), own_pixels);
}

}  // namespace
}  // namespace quelvo
