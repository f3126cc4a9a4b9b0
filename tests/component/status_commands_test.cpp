// The status record, the update pre-flight and the telemetry context.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include "lib/commands.h"
#include "lib/status_commands.h"
#include "platform/platform.h"
#include "testing/invoke.h"
#include "testing/temp_dir.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using util::Json;

class StatusCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = platform::create("virtual");
    ASSERT_TRUE(p);
    platform::install(*p);
    state_->model_manager = model_manager::ModelManager::open(dir_.path());
    state_->llm_server = llm_server::LlmServer::create(dir_.path());
    context_ = commands::Context{AppHandle{*p}, state_};
  }
  Result<Json> call(std::string name) {
    auto a = testing::invoke_command(context_, pool_, std::move(name), Json::object(), 10s);
    EXPECT_TRUE(a.handled && a.result);
    return a.result.value_or(fail("no answer"));
  }

  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  commands::Context context_;
  util::ThreadPool pool_{"test-pool", 1};
};

TEST_F(StatusCommands, StatusBeforeAnyModelIsActive) {
  EXPECT_EQ(call("get_status")->dump(),
            R"({"is_recording":false,"active_stt_model":null,"active_llm_model":null,)"
            R"("has_stt_model_loaded":false,"llm_server_ready":false,"llm_server_failed":false,)"
            R"("llm_error_message":null,"llm_polish_enabled":false})");
  state_->model_manager->update([](auto& c) {
    c.active_stt_model = "sensevoice-test";
    c.active_llm_model = "qwen";
    c.llm_polish_enabled = true;
  });
  state_->llm_server->startup_error->set("it broke");
  state_->llm_server->failed_flag->store(true);
  state_->is_recording->set(true);
  auto s = *call("get_status");
  EXPECT_EQ(s["is_recording"], true);
  EXPECT_EQ(s["active_stt_model"], "sensevoice-test");
  EXPECT_EQ(s["active_llm_model"], "qwen");
  EXPECT_EQ(s["llm_server_failed"], true);
  EXPECT_EQ(s["llm_error_message"], "it broke");
  EXPECT_EQ(s["llm_polish_enabled"], true);
}

TEST_F(StatusCommands, StatusAnswersWhileAModelLoadHoldsTheRecognizer) {
  // A load that takes its time: it holds the recognizer's lock, loads a real model and keeps the
  // lock until the test lets it go (at most 10 s).
  std::latch holding(1);
  std::promise<void> release;
  auto load = std::async(std::launch::async, [&] {
    auto recognizer = state_->recognizer->lock();
    holding.count_down();
    auto loaded = recognizer->load_model(
        "sensevoice-test",
        std::filesystem::path(QUELVO_SPEECH_FIXTURES_DIR) / "models" / "sense_voice");
    release.get_future().wait_for(10s);
    return loaded;
  });
  holding.wait();
  auto during = call("get_status");
  // Answered while the load still holds the recognizer: a status that waited for the lock would
  // only come back once the load had given up waiting for the release.
  EXPECT_EQ(load.wait_for(0s), std::future_status::timeout)
      << "get_status waited for the model load";
  release.set_value();
  ASSERT_TRUE(load.get());
  ASSERT_TRUE(during);
  EXPECT_EQ((*during)["has_stt_model_loaded"], false);
  EXPECT_EQ((*call("get_status"))["has_stt_model_loaded"], true);
}

TEST(UpdatePreflight, BundleFolderOfTheExecutable) {
  struct Case {
    const char* exe;
    const char* bundle;  // none: the lookup fails
  };
  const Case cases[] = {
      {"/opt/quelvo/bin/quelvo", "/opt/quelvo/bin"},
      {"/usr/bin/quelvo", "/usr/bin"},
      {"/Applications/Quelvo.app/Contents/MacOS/quelvo", "/Applications/Quelvo.app"},
      {"/Volumes/Quelvo/Quelvo.app/Contents/MacOS/quelvo", "/Volumes/Quelvo/Quelvo.app"},
      {"quelvo", nullptr},
  };
  for (const auto& c : cases) {
    auto b = status_commands::bundle_path_for(c.exe);
    if (c.bundle) {
      ASSERT_TRUE(b) << c.exe << ": " << b.error();
      EXPECT_EQ(*b, c.bundle) << c.exe;
    } else {
      EXPECT_FALSE(b) << c.exe;
    }
  }
}

TEST(UpdatePreflight, AtMostOneIssueByPriority) {
  const std::string mounted =
      "Quelvo is running from a mounted disk image. Move Quelvo.app to Applications before using "
      "in-app updates.";
  const std::string translocated =
      "Quelvo is running from a translocated location. Move it to Applications and reopen it "
      "before using in-app updates.";
  const std::string other_volume =
      "Quelvo is running from a different disk volume, so macOS cannot replace it in place. Move "
      "Quelvo.app to Applications and try again.";
  struct Case {
    const char* bundle;
    bool same_mount;
    std::optional<std::string> issue;
  };
  const Case cases[] = {
      {"/Volumes/Q/private/var/AppTranslocation/X/d/Quelvo.app", false, mounted},
      {"/private/var/AppTranslocation/X/d/Quelvo.app", false, translocated},
      {"/private/var/AppTranslocation/X/d/Quelvo.app", true, translocated},
      {"/media/usb/Quelvo.app", false, other_volume},
      {"/Applications/Quelvo.app", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    auto j = status_commands::preflight_record(c.bundle, c.same_mount);
    EXPECT_EQ(j["bundlePath"], c.bundle);
    EXPECT_EQ(j["sameMountAsTemp"], c.same_mount);
    EXPECT_EQ(j["canUpdateInPlace"], !c.issue);
    EXPECT_EQ(j["issues"], c.issue ? Json::array({*c.issue}) : Json::array());
  }
  auto keys = Json::array();
  const auto record = status_commands::preflight_record("/a", true);
  for (const auto& [k, _] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, Json::array({"bundlePath", "mountedVolume", "appTranslocated", "sameMountAsTemp",
                               "canUpdateInPlace", "issues"}));
}

TEST(UpdatePreflight, RealFoldersAndEachFailingStep) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "app");
  auto ok = status_commands::update_preflight(dir / "app" / "quelvo", dir.path());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)["bundlePath"], (dir / "app").string());
  EXPECT_EQ((*ok)["sameMountAsTemp"], true);
  EXPECT_EQ((*ok)["canUpdateInPlace"], true);

  struct Case {
    Result<std::filesystem::path> exe;
    std::filesystem::path temp;
    std::string error_start;
  };
  const Case cases[] = {
      {fail("no /proc"), dir.path(), "Failed to locate current executable: no /proc"},
      {std::filesystem::path("quelvo"), dir.path(), "Failed to determine app bundle path: "},
      {dir / "missing" / "quelvo", dir.path(), "Failed to read app bundle metadata: "},
      {dir / "app" / "quelvo", dir / "no-temp", "Failed to read temp directory metadata: "},
  };
  for (const auto& c : cases) {
    auto r = status_commands::update_preflight(c.exe, c.temp);
    ASSERT_FALSE(r) << c.error_start;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
  EXPECT_TRUE(status_commands::update_preflight(std::filesystem::path("/usr/bin/x"),
                                                std::filesystem::temp_directory_path()));
}

TEST_F(StatusCommands, TelemetryContextReadsTheOsReleaseFile) {
  struct Case {
    const char* name;
    std::optional<std::string> etc, usr_lib;  // none: no such file
    std::string version;
  };
  const Case cases[] = {
      {"quoted", "NAME=\"Debian\"\nVERSION_ID=\"12\"\n", std::nullopt, "12"},
      {"plain, no line feed", "VERSION_ID=24.04", std::nullopt, "24.04"},
      {"single quotes, blanks", "VERSION_ID=' 39 ' \n", std::nullopt, "39"},
      {"the later line wins", "VERSION_ID=1\nVERSION_ID=2\n", std::nullopt, "2"},
      {"no version", "NAME=Arch Linux\nBUILD_ID=rolling\n", std::nullopt, "unknown"},
      {"blank version", "VERSION_ID=\"\"\n", std::nullopt, "unknown"},
      {"only the vendor file", std::nullopt, "VERSION_ID=6.1\n", "6.1"},
      {"the first file alone counts", "NAME=x\n", "VERSION_ID=6.1\n", "unknown"},
      {"no file", std::nullopt, std::nullopt, "unknown"},
  };
  state_->model_manager->update([](auto& c) { c.active_stt_model = "sensevoice-test"; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir files;
    auto etc = files / "etc-os-release", usr_lib = files / "usr-lib-os-release";
    if (c.etc) testing::write_text(etc, *c.etc);
    if (c.usr_lib) testing::write_text(usr_lib, *c.usr_lib);
    platform::XdgOs os({etc, usr_lib});
    EXPECT_EQ(status_commands::telemetry_context(*state_, os).dump(),
              Json({{"app_version", "0.5.9"},
                    {"platform", "linux"},
                    {"os_version", c.version},
                    {"stt_model", "sensevoice-test"},
                    {"llm_model", nullptr}})
                  .dump());
  }
  // The command asks the platform's own facility.
  auto j = *call("get_telemetry_context");
  EXPECT_EQ(j["platform"], "linux");
  EXPECT_FALSE(j["os_version"].get<std::string>().empty());
}

TEST_F(StatusCommands, KeyboardNamesGiveThePlatformAndTheKeyThatPlaysFn) {
  // A keyboard with an Fn key of its own: the page never sees that key.
  EXPECT_EQ(call("get_keyboard_names")->dump(),
            Json({{"platform", "linux"}, {"fn_key_label", "fn"}, {"fn_key_name", nullptr}}).dump());
}

}  // namespace
}  // namespace quelvo
