// The status record, the update pre-flight and the telemetry context.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "lib/commands.h"
#include "lib/status_commands.h"
#include "platform/platform.h"
#include "testing/held_load.h"
#include "testing/invoke.h"
#include "testing/temp_dir.h"

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using util::Json;

// Checks the JSON that the status, telemetry, keyboard and update pre-flight code gives to the
// page. The fixture puts a model manager and an LLM server, both opened on one temporary folder,
// into a shared AppState and sends commands by name through a worker pool. Tests change that state
// directly and read the effect in the next answer. The pre-flight tests need no fixture: one feeds
// made-up facts to the record builder, another runs the whole lookup on real folders and takes
// away write permission for some rows.
class StatusCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = platform::create("virtual");
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs on an empty
    // context_.
    ASSERT_TRUE(p);
    platform::install(*p);
    state_->model_manager = model_manager::ModelManager::open(dir_.path());
    state_->llm_server = llm_server::LlmServer::create(dir_.path());
    context_ = commands::Context{AppHandle{*p}, state_};
  }
  Result<Json> call(std::string name) {
    // The wait is bounded at 10 s. EXPECT is used because ASSERT cannot stand in a function that
    // returns a value; a missing answer is recorded as a failure and then becomes an error Result.
    auto a = testing::invoke_command(context_, pool_, std::move(name), Json::object(), 10s);
    EXPECT_TRUE(a.handled && a.result);
    return a.result.value_or(fail("no answer"));
  }

  // Declared first and so destroyed last, after the pool, the context and the state that was
  // opened on this path.
  testing::TempDir dir_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  commands::Context context_;
  commands::AsyncWorkers pool_{"test", 1};
};

TEST_F(StatusCommands, StatusBeforeAnyModelIsActive) {
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(call("get_status")->dump(),
            R"({"is_recording":false,"active_stt_model":null,"active_llm_model":null,)"
            R"("has_stt_model_loaded":false,"llm_server_ready":false,"llm_server_failed":false,)"
            R"("llm_error_message":null,"llm_polish_enabled":false})");
  // From here each source of the record is changed in place. The second call has to show the new
  // values, so the record must be built anew for every call and not kept from the first.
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
  // A switch from a loaded model to one whose load stops in reading its tokens.txt until the
  // test lets it go: the load holds the recognizer's lock all that time.
  const auto fixture = std::filesystem::path(QUELVO_SPEECH_FIXTURES_DIR) / "models" / "sense_voice";
  // The lock is held for this statement only, which leaves it free for the load on the other
  // thread.
  ASSERT_TRUE(state_->recognizer->lock()->load_model("sensevoice-test", fixture));
  testing::HeldLoadFolder held(dir_ / "sensevoice-held", fixture);
  ASSERT_TRUE(held.created());
  // std::launch::async forces a thread of its own. With the default policy the load could be put
  // off until load.get(), and the wait below would run out.
  auto load = std::async(std::launch::async, [&] {
    return state_->recognizer->lock()->load_model("sensevoice-held", dir_ / "sensevoice-held");
  });
  ASSERT_TRUE(held.wait_until_held(30s)) << "the load never opened tokens.txt";
  // Answered while the load holds the recognizer (a status that waited for the lock would get
  // no answer within its bound); the model being replaced still counts as loaded.
  auto during = call("get_status");
  // The load is released and joined before the answer is checked, because a failing ASSERT would
  // leave the test with the load still blocked, and the future's destructor waits for it.
  held.release();
  EXPECT_FALSE(load.get());
  ASSERT_TRUE(during);
  EXPECT_EQ((*during)["has_stt_model_loaded"], true);
  // The load failed: no model is loaded now.
  EXPECT_EQ((*call("get_status"))["has_stt_model_loaded"], false);
}

// The bundle folder is simply the folder that holds the executable. Even inside an .app tree the
// lookup does not climb: /home/u/Quelvo.app/Contents/MacOS/quelvo gives .../Contents/MacOS. A bare
// name has no folder part and must fail.
TEST(UpdatePreflight, BundleFolderOfTheExecutable) {
  struct Case {
    const char* exe;
    const char* bundle;  // none: the lookup fails
  };
  const Case cases[] = {
      {"/opt/quelvo/bin/quelvo", "/opt/quelvo/bin"},
      {"/usr/lib/quelvo-app/quelvo", "/usr/lib/quelvo-app"},
      {"/home/u/Quelvo.app/Contents/MacOS/quelvo", "/home/u/Quelvo.app/Contents/MacOS"},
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

// The messages are written out in full, so a change of wording in the pre-flight code fails the
// tests that compare them.
const std::string kReadOnly =
    "Quelvo is running from a read-only file system. Copy the Quelvo folder to a folder you can "
    "write, such as your home folder, before using in-app updates.";
const std::string kPackageManager =
    "Quelvo was installed by the system's package manager. Update it there.";
const std::string kNotOwnFolder =
    "Quelvo is not running from the folder of its package, so it cannot replace itself. Unpack "
    "the Quelvo package into a folder of its own and start Quelvo from there before using in-app "
    "updates.";
const std::string kNotWritable =
    "Quelvo cannot write to its folder or to the folder around it, so it cannot replace itself. "
    "Update it as the user who installed it, or copy the Quelvo folder to a folder you can write, "
    "such as your home folder, and start Quelvo from there.";
const std::string kOtherVolume =
    "Quelvo's folder is on a different disk volume than the folder around it, so it cannot be "
    "replaced in place. Move the Quelvo folder onto one volume and try again.";

TEST(UpdatePreflight, AtMostOneIssueByPriority) {
  using Facts = status_commands::PreflightFacts;
  struct Case {
    const char* name;
    Facts facts;
    std::optional<std::string> issue;
  };
  // After the folder the facts are, in order: read-only, same mount as the temporary folder,
  // package-managed, own folder, writable. The rows go down the priority order, and most of them
  // also set a lower fact wrong, so they pass only if the higher issue hides the lower one. The
  // third row, for example, is neither its own folder nor writable nor on the same mount, and
  // still gives kNotOwnFolder alone.
  const Case cases[] = {
      {"read-only, and everything else wrong too", {"/a", true, false, true, false, false},
       kReadOnly},
      {"package-managed, not writable", {"/a", false, true, true, true, false}, kPackageManager},
      {"not its own folder, not writable", {"/a", false, false, false, false, false},
       kNotOwnFolder},
      {"not writable, on another volume", {"/a", false, false, false, true, false}, kNotWritable},
      {"on another volume", {"/a", false, false, false, true, true}, kOtherVolume},
      {"its own writable folder", {"/a", false, true, false, true, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto j = status_commands::preflight_record(c.facts);
    EXPECT_EQ(j["bundlePath"], "/a");
    EXPECT_EQ(j["mountedVolume"], c.facts.read_only);
    EXPECT_EQ(j["appTranslocated"], false);
    EXPECT_EQ(j["sameMountAsTemp"], c.facts.same_mount);
    // An update in place is offered exactly when the list of issues is empty.
    EXPECT_EQ(j["canUpdateInPlace"], !c.issue);
    EXPECT_EQ(j["issues"], c.issue ? Json::array({*c.issue}) : Json::array());
    // Some keys of the record carry macOS notions, but the sentences shown to the user must not.
    for (const auto& issue : j["issues"]) {
      for (const char* macos : {"macOS", ".app", "Applications"}) {
        EXPECT_EQ(issue.get<std::string>().find(macos), std::string::npos) << macos;
      }
    }
  }
  auto keys = Json::array();
  // Kept in a named variable because items() only refers to the object; a temporary in the loop
  // header could be gone before the first pass.
  const auto record = status_commands::preflight_record({"/a"});
  for (const auto& [k, _] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys, Json::array({"bundlePath", "mountedVolume", "appTranslocated", "sameMountAsTemp",
                               "canUpdateInPlace", "issues"}));
}

// Makes `folder` one the user cannot write while it lives: by its mode, or, for root (whom no
// mode stops), by the file system's immutable flag.
class Unwritable {
 public:
  explicit Unwritable(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      // Mode 0555 takes away writing but keeps reading and entering, so the pre-flight can still
      // look at the program and the manifest inside.
      ok_ = ::chmod(folder_.c_str(), 0555) == 0;
      return;
    }
    ok_ = set_immutable(true);
  }
  ~Unwritable() {
    // Undoes only what the constructor achieved. The mode goes back to a fixed 0755, not to the
    // earlier one, so the class suits folders that had 0755 before. Without this the temporary
    // folder's contents could not be deleted.
    if (!ok_) return;
    if (::geteuid() != 0) {
      ::chmod(folder_.c_str(), 0755);
    } else {
      set_immutable(false);
    }
  }
  // Asks the system as well as the stored result, so a step that reported success without stopping
  // writes counts as failed.
  bool ok() const { return ok_ && ::access(folder_.c_str(), W_OK) != 0; }

 private:
  bool set_immutable(bool on) {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    // The current flags are read first so that the others survive the change. If reading fails,
    // `done` stops the second ioctl, which would otherwise write a set built from zero.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return done;
  }
  std::filesystem::path folder_;
  bool ok_ = false;
};

TEST(UpdatePreflight, RealFoldersAndEachFailingStep) {
  testing::TempDir dir;
  // The program's own folder, as its package unpacks it.
  const auto app = dir / "quelvo-app-0.5.9-linux-x86_64";
  testing::write_text(app / "quelvo", "#!/bin/sh\n");
  // The manifest beside the program is what tells this folder from the shared one below, which has
  // none.
  testing::write_text(app / "quelvo-app.manifest", "quelvo-app 0.5.9\nquelvo\nquelvo-app.manifest\n");
  // A program placed straight into a folder it shares with others.
  testing::write_text(dir / "bin" / "quelvo", "#!/bin/sh\n");
  testing::write_text(dir / "bin" / "other-tool", "x");
  // The same folder as the package manager installed it: dpkg's list of the package's files.
  const auto dpkg = dir / "dpkg";
  // Never created; it stands for a system where dpkg has no record of the folder.
  const auto no_dpkg = dir / "no-dpkg";
  testing::write_text(dpkg / "info" / "quelvo-app.list",
                      "/.\n/usr\n" + app.string() + "\n" + (app / "quelvo").string() + "\n");
  struct Row {
    const char* name;
    std::filesystem::path exe;
    std::filesystem::path dpkg;
    bool writable;
    std::optional<std::string> issue;
  };
  const Row rows[] = {
      {"the unpacked package", app / "quelvo", no_dpkg, true, std::nullopt},
      {"a shared folder", dir / "bin" / "quelvo", no_dpkg, true, kNotOwnFolder},
      {"a folder that dpkg keeps", app / "quelvo", dpkg, true, kPackageManager},
      {"a folder that dpkg keeps and the user cannot write", app / "quelvo", dpkg, false,
       kPackageManager},
      // Not the package manager's: the folder is only not the user's to write.
      {"the unpacked package in a folder the user cannot write", app / "quelvo", no_dpkg, false,
       kNotWritable},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Declared outside the `if` so that the folder stays locked through the checks and becomes
    // writable again at the end of this pass, before the next row uses it.
    std::optional<Unwritable> locked;
    if (!r.writable) {
      locked.emplace(app);
      ASSERT_TRUE(locked->ok()) << "the folder could not be made unwritable";
    }
    auto j = status_commands::update_preflight(r.exe, r.dpkg);
    ASSERT_TRUE(j) << j.error();
    EXPECT_EQ((*j)["bundlePath"], r.exe.parent_path().string());
    EXPECT_EQ((*j)["sameMountAsTemp"], true);
    EXPECT_EQ((*j)["mountedVolume"], false);
    EXPECT_EQ((*j)["canUpdateInPlace"], !r.issue);
    EXPECT_EQ((*j)["issues"], r.issue ? Json::array({*r.issue}) : Json::array());
  }

  struct Case {
    // A Result, so that a row can also hand in a failed lookup of the executable. The rows fail at
    // successive steps: finding the program, finding its folder, reading that folder.
    Result<std::filesystem::path> exe;
    std::string error_start;
  };
  const Case cases[] = {
      {fail("no /proc"), "Failed to locate current executable: no /proc"},
      {std::filesystem::path("quelvo"), "Failed to determine app bundle path: "},
      {dir / "missing" / "quelvo", "Failed to read app bundle metadata: "},
  };
  for (const auto& c : cases) {
    auto r = status_commands::update_preflight(c.exe, no_dpkg);
    ASSERT_FALSE(r) << c.error_start;
    EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
  }
}

TEST_F(StatusCommands, TelemetryContextReadsTheOsReleaseFile) {
  struct Case {
    const char* name;
    std::optional<std::string> etc, usr_lib;  // none: no such file
    std::string version;
  };
  // Blanks go both outside and inside the quotes: VERSION_ID=' 39 ' followed by a blank gives 39.
  // The first file that exists decides alone, so an /etc file without a version gives "unknown"
  // even when the vendor file has one.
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
    // A new folder for each row, so no file of an earlier row can stand in for one that should be
    // missing.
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
  // The value depends on the machine that runs the test, so only its presence is checked.
  EXPECT_FALSE(j["os_version"].get<std::string>().empty());
}

TEST_F(StatusCommands, KeyboardNamesGiveThePlatformAndTheKeyThatPlaysFn) {
  // A keyboard with an Fn key of its own: the page never sees that key.
  EXPECT_EQ(call("get_keyboard_names")->dump(),
            Json({{"platform", "linux"}, {"fn_key_label", "fn"}, {"fn_key_name", nullptr}}).dump());
}

}  // namespace
}  // namespace quelvo
