// The Linux add-ons against the real system pieces: xdg-open's place taken by a recording
// script, the restart of a probe program, PortAudio over ALSA configurations written by the
// test, the accessibility bus (absent, and on a private session bus), and the GTK clipboard and
// dialogs on an Xvfb display that the test starts.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <portaudio.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/linux_addons.h"
#include "platform/linux/portaudio_host.h"
#include "platform/virtual/virtual_shell.h"
#include "testing/child_wait.h"
#include "testing/temp_dir.h"
#include "util/process.h"

namespace quelvo::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

void write_script(const std::filesystem::path& path, std::string_view body) {
  write_text(path, body);
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(LinuxOpener, HandsTheUrlAsOneArgumentAndNothingOutOfScope) {
  TempDir dir;
  const auto out = dir / "args";
  write_script(dir / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"" + out.string() +
                                     ".tmp\"\nmv \"" + out.string() + ".tmp\" \"" + out.string() +
                                     "\"\n");
  LinuxOpener opener(dir / "xdg-open");
  const std::string url = "https://quelvo.app/?a=1&b=$(touch pwned);`id` 'x'";
  ASSERT_TRUE(opener.open_url(url));
  ASSERT_TRUE(wait_for_file(out, 10s)) << "the opener never ran";
  EXPECT_EQ(read_text(out), "1\n" + url + "\n");

  std::filesystem::remove(out);
  EXPECT_FALSE(opener.open_url("file:///etc/passwd"));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(out)) << "a refused address starts nothing";

  LinuxOpener missing(dir / "no-such-opener");
  auto st = missing.open_url("https://quelvo.app");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().starts_with("Failed to open url https://quelvo.app: failed to start "))
      << st.error();
}

std::string probe_report(const std::vector<std::string>& args, const std::filesystem::path& exe,
                         const std::vector<std::pair<std::string, std::string>>& env = {}) {
  util::SpawnOptions options;
  options.env = env;
  auto child = util::spawn(exe, args, options);
  EXPECT_TRUE(child) << (child ? "" : child.error());
  if (!child) return "";
  auto status = testing::wait_for_exit(*child, 20s);
  EXPECT_TRUE(status && status->success()) << "the probe did not end well within 20 s";
  return read_text(args.front());
}

TEST(LinuxProcess, RestartRunsTheSameArgumentsWithNothingOfTheOldRun) {
  TempDir dir;
  const auto report = (dir / "report").string();
  const std::vector<std::string> args = {report, "two words", "", "ünïcode", "--flag=x"};
  std::string expected = "pid-kept 1\nfd-open 0\nusr1-blocked 0\nexe " RESTART_PROBE_EXE "\n" +
                         std::string(RESTART_PROBE_EXE) + "\n";
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(probe_report(args, RESTART_PROBE_EXE), expected);
}

TEST(LinuxProcess, RestartAfterAnUpdateStartsTheNewFile) {
  TempDir dir;
  const auto exe = dir / "probe";
  std::filesystem::copy_file(RESTART_PROBE_EXE, exe);
  const auto report = (dir / "report").string();
  auto text = probe_report({report}, exe, {{"QUELVO_PROBE_REPLACEMENT", RESTART_PROBE_EXE}});
  // Run from the replaced (deleted) file, the link would read "<path> (deleted)".
  EXPECT_NE(text.find("exe " + exe.string() + "\n"), std::string::npos) << text;
}

TEST(LinuxProcess, RestartAfterTheInstalledFolderWasSwappedStartsTheNewFile) {
  TempDir dir;
  std::filesystem::create_directories(dir / "install");
  std::filesystem::create_directories(dir / "unpacked");
  const auto exe = dir / "install" / "probe";
  std::filesystem::copy_file(RESTART_PROBE_EXE, exe);
  std::filesystem::copy_file(RESTART_PROBE_EXE, dir / "unpacked" / "probe");
  const auto report = (dir / "report").string();
  auto text =
      probe_report({report}, exe, {{"QUELVO_PROBE_SWAP_FOLDER", (dir / "unpacked").string()}});
  // Run from the old file, the link would name the removed folder.
  EXPECT_NE(text.find("exe " + exe.string() + "\n"), std::string::npos) << text;
}

// The check before a restart finds what execv would refuse, while the program is still whole.
TEST(LinuxProcess, TheCheckRefusesAFileThatCannotBeStarted) {
  TempDir dir;
  std::filesystem::copy_file(RESTART_PROBE_EXE, dir / "program");
  write_script(dir / "script", "#!/bin/sh\nexit 0\n");
  write_script(dir / "script with arguments", "#! /bin/sh -e\nexit 0\n");
  write_script(dir / "no interpreter", "#!/nonexistent/sh\nexit 0\n");
  write_script(dir / "text", "echo hello\n");
  write_script(dir / "empty", "");
  write_text(dir / "not executable", "#!/bin/sh\n");
  // An ELF program of another machine: this program's header with another e_machine.
  std::string other = read_text(RESTART_PROBE_EXE);
  other[18] = static_cast<char>(static_cast<unsigned char>(other[18]) == 0xb7 ? 0x3e : 0xb7);
  write_script(dir / "other machine", other);
  std::filesystem::create_directories(dir / "folder");
  struct Case {
    const char* name;
    std::string error;  // empty: the restart may go ahead
  };
  const std::string start = "Failed to restart " + dir.path().string() + "/";
  const Case cases[] = {
      {"program", ""},
      {"script", ""},
      {"script with arguments", ""},
      // Gone with nothing in its place: the running image starts again.
      {"missing", ""},
      {"no interpreter",
       start + "no interpreter: its interpreter /nonexistent/sh cannot be executed"},
      {"text", start + "text: it is not a program that the system can start"},
      {"empty", start + "empty: it is not a program that the system can start"},
      {"not executable", start + "not executable: Permission denied (os error 13)"},
      {"other machine", start + "other machine: it is a program for another kind of machine"},
      {"folder", start + "folder: it is not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinuxProcess process((dir / c.name).string());
    auto st = process.check_restart();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

// PortAudio over ALSA sees exactly the configuration the test writes (each test is a process).
void use_alsa_config(const TempDir& dir, std::string_view config) {
  write_text(dir / "asound.conf", config);
  setenv("ALSA_CONFIG_PATH", (dir / "asound.conf").c_str(), 1);
}

TEST(LinuxMicrophone, GrantedWhenTheDefaultInputOpens) {
  TempDir dir;
  use_alsa_config(dir, "pcm.!default { type null }\n");
  EXPECT_TRUE(microphone_opens());
}

TEST(LinuxMicrophone, RefusedWhenNoInputOpens) {
  TempDir dir;
  use_alsa_config(dir, "pcm.!default { type hw card 31 }\n");
  EXPECT_FALSE(microphone_opens());
}

TEST(LinuxAccessibility, RefusedWithoutAnAccessibilityBus) {
  unsetenv("DISPLAY");
  unsetenv("AT_SPI_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quelvo-bus", 1);
  EXPECT_FALSE(accessibility_readable());
  EXPECT_FALSE(accessibility_readable()) << "a second check must not reach the dead connection";
}

TEST(LinuxAccessibility, ReadableWhenTheBusAndRegistryRun) {
  const std::filesystem::path runner = "/usr/bin/dbus-run-session";
  ASSERT_TRUE(std::filesystem::exists(runner)) << "needs the dbus package (./dev setup)";
  // The session bus starts the accessibility bus and its registry on demand. The bus launcher
  // puts the bus's socket at $XDG_RUNTIME_DIR/at-spi/bus (~/.cache when unset) and, on a
  // display, names it on the root window, where clients look first. A run beside this one (a
  // second copy of the suite) would take over a shared socket or property, so this session has
  // a runtime folder of its own and no display.
  TempDir runtime;
  unsetenv("DISPLAY");
  unsetenv("AT_SPI_BUS_ADDRESS");
  util::SpawnOptions options;
  options.env = {{"XDG_RUNTIME_DIR", runtime.path().string()}};
  auto child = util::spawn(runner, {"--", ACCESSIBILITY_PROBE_EXE}, options);
  ASSERT_TRUE(child) << child.error();
  auto status = testing::wait_for_exit(*child, 60s);
  ASSERT_TRUE(status) << "the session did not end within 60 s";
  EXPECT_TRUE(status->success()) << "the check failed on a running bus: " << status->describe();
}

// An Xvfb display for the test process, with GTK opened on it; GTK keeps its connection to the
// end of the process, so there is one display per process, ended at exit.
class Display {
 public:
  Display() {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
      problem_ = "needs Xvfb and GTK (./dev setup)";
      return;
    }
    // A display that does not come up is started again: with several suites at once, Xvfb
    // has been seen to end before GTK connected.
    for (int attempt = 1; attempt <= kAttempts && !ready_; ++attempt) start();
  }
  ~Display() { stop(); }
  bool ready() const { return ready_; }
  const std::string& problem() const { return problem_; }
  static const Display& get() {
    static Display display;
    return display;
  }

 private:
  static constexpr int kAttempts = 3;

  void start() {
    stop();
    util::SpawnOptions options;
    options.out = util::Stdio::Pipe;
    options.err = util::Stdio::Null;
    auto child = util::spawn(
        "/usr/bin/Xvfb",
        {"-displayfd", "1", "-terminate", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
        options);
    if (!child) {
      problem_ = "cannot start Xvfb: " + child.error();
      return;
    }
    server_ = std::move(*child);
    // Xvfb writes its display number once it accepts clients; it ends when its last client
    // (GTK) goes, so even a test that crashes leaves no server behind.
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    pollfd pfd{server_.stdout_fd(), POLLIN, 0};
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      if (::poll(&pfd, 1, 100) <= 0) continue;
      char buf[32];
      ssize_t n = ::read(server_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      number.append(buf, static_cast<std::size_t>(n));
    }
    if (number.find('\n') == std::string::npos) {
      problem_ = "Xvfb gave no display number within 10 s";
      return;
    }
    number.pop_back();
    setenv("DISPLAY", (":" + number).c_str(), 1);
    ready_ = gtk_init_check(nullptr, nullptr);
    if (!ready_) problem_ = "GTK cannot open the display :" + number;
  }

  void stop() {
    if (server_.pid() > 0 && !server_.try_wait()) {
      server_.kill(SIGTERM);
      server_.wait();
    }
  }

  util::Child server_;
  bool ready_ = false;
  std::string problem_;
};

std::string clipboard_text() {
  gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  std::string out = text ? text : "<none>";
  g_free(text);
  return out;
}

TEST(LinuxClipboard, WritesFromTheMainThreadAndFromAWorker) {
  ASSERT_TRUE(Display::get().ready()) << Display::get().problem();
  auto shell = std::make_shared<VirtualShell>();
  LinuxClipboard clipboard(shell);
  Status on_main, on_worker;
  std::string read_main, read_worker;
  std::thread worker;
  auto ran = shell->run(
      [&]() -> Status {
        on_main = clipboard.write_text("héllo 👋 \"quoted\"\nsecond line");
        read_main = clipboard_text();
        worker = std::thread([&] {
          on_worker = clipboard.write_text("from a worker");
          shell->post([&] {
            read_worker = clipboard_text();
            shell->request_exit(0);
          });
        });
        return {};
      },
      [](RunEvent) {});
  worker.join();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(on_main) << on_main.error();
  EXPECT_EQ(read_main, "héllo 👋 \"quoted\"\nsecond line");
  EXPECT_TRUE(on_worker) << on_worker.error();
  EXPECT_EQ(read_worker, "from a worker");
  EXPECT_EQ(clipboard.write_text("\xff\xfe").error(), "the clipboard text is not valid UTF-8");
}

TEST(LinuxClipboard, AWorkerGetsAClearErrorWhenTheMainLoopDoesNotRun) {
  ASSERT_TRUE(Display::get().ready()) << Display::get().problem();
  auto shell = std::make_shared<VirtualShell>();
  LinuxClipboard clipboard(shell);
  Status st;
  std::thread([&] { st = clipboard.write_text("x"); }).join();
  EXPECT_EQ(st.error(), "the main thread did not run the task within 5 s");
}

GtkWindow* toplevel_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    auto* w = GTK_WINDOW(l->data);
    const char* t = gtk_window_get_title(w);
    if (t && title == t && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  g_list_free(all);
  return found;
}

TEST(LinuxDialog, ShowsAMessageThatClosesWhenAnswered) {
  ASSERT_TRUE(Display::get().ready()) << Display::get().problem();
  auto shell = std::make_shared<VirtualShell>();
  LinuxDialog dialog(shell);
  bool shown = false, closed = false;
  auto ran = shell->run(
      [&]() -> Status {
        TRY(dialog.message("Quelvo needs Microphone access", "Connect a microphone."));
        GtkWindow* window = toplevel_titled("Quelvo needs Microphone access");
        shown = window != nullptr;
        if (window) gtk_dialog_response(GTK_DIALOG(window), GTK_RESPONSE_CLOSE);
        closed = toplevel_titled("Quelvo needs Microphone access") == nullptr;
        shell->request_exit(0);
        return {};
      },
      [](RunEvent) {});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(shown);
  EXPECT_TRUE(closed);
}

// Asks for the microphone on a running shell: the answer, and whether the dialog showed.
std::pair<Result<std::string>, bool> request_microphone() {
  auto shell = std::make_shared<VirtualShell>();
  LinuxPermissions permissions(shell, std::make_shared<LinuxDialog>(shell));
  Result<std::string> answer = fail("the shell did not run");
  bool shown = false;
  auto ran = shell->run(
      [&]() -> Status {
        answer = permissions.request(Permission::Microphone);
        shown = toplevel_titled("Quelvo needs Microphone access") != nullptr;
        shell->request_exit(0);
        return {};
      },
      [](RunEvent) {});
  if (!ran) answer = fail("the shell did not run: " + ran.error());
  return {answer, shown};
}

TEST(LinuxPermissions, ARequestOfAMissingPermissionShowsWhatToDo) {
  ASSERT_TRUE(Display::get().ready()) << Display::get().problem();
  TempDir dir;
  use_alsa_config(dir, "pcm.!default { type hw card 31 }\n");
  auto [answer, shown] = request_microphone();
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, permission_guidance(Permission::Microphone));
  EXPECT_TRUE(shown);
}

// PortAudio's start can hang for good (a lock of JACK's shared database left held): asking for
// the microphone then tells the user that the audio system does not answer and what to do,
// not to connect a microphone.
TEST(LinuxPermissions, ARequestWhileTheAudioSystemsStartHangsSaysWhatToDo) {
  ASSERT_TRUE(Display::get().ready()) << Display::get().problem();
  TempDir dir;
  use_alsa_config(dir, "pcm.!default { type null }\n");
  std::promise<void> let_go;
  auto held = let_go.get_future().share();
  PortAudioStart start;
  start.start = [held] {
    held.wait_for(60s);
    return static_cast<int>(Pa_Initialize());
  };
  start.wait_limit = 100ms;
  PortAudioHost host(start);
  // A start counts as hung once it has run longer than a device call may.
  const auto until = std::chrono::steady_clock::now() + device_call_limit() + 30s;
  while (!audio_system_not_answering() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  auto [answer, shown] = request_microphone();
  let_go.set_value();
  host.settle_before_exit(30s);  // the start reads the test's configuration
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(
      answer->starts_with("The audio system is not answering: its start has not "
                          "returned."))
      << *answer;
  EXPECT_NE(answer->find(fmt::format("(/dev/shm/jack_db-{}) held", ::getuid())), std::string::npos)
      << *answer;
  EXPECT_NE(answer->find("remove that folder, then quit Quelvo and start it again."),
            std::string::npos)
      << *answer;
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace quelvo::platform
