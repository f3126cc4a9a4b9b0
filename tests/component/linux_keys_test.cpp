// The X11 keyboard on a throw-away desktop, driven by XTest from a connection of the test's own:
// the modifier listener (through the listener's own tap table), global shortcuts, and the paste
// chord into the text field of another program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "fn_key/fn_key.h"
#include "platform/linux/linux_global_shortcut.h"
#include "platform/linux/linux_input.h"
#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_keys.h"
#include "platform/linux/x11_mouse_tap.h"
#include "platform/platform.h"
#include "platform/virtual/virtual_shell.h"

// Last: Xlib's macros (None, Status, ...) would clash with the headers above.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace quelvo::platform {
namespace {

using namespace std::chrono_literals;
constexpr auto kWaitLimit = 5s;

// The test's own connection, which sends keys as a user's keyboard would (through XTest, like
// xdotool and on-screen keyboards).
struct Keyboard {
  Display* d = XOpenDisplay(nullptr);
  ~Keyboard() {
    if (d) XCloseDisplay(d);
  }
  void key(const std::string& keysym, bool press) {
    KeyCode kc = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
    ASSERT_NE(kc, 0) << keysym;
    XTestFakeKeyEvent(d, kc, press, CurrentTime);
    XSync(d, False);
  }
  // "+Shift_L -Shift_L": presses and releases by keysym name.
  void play(const std::string& steps) {
    std::istringstream in(steps);
    std::string step;
    while (in >> step) key(step.substr(1), step[0] == '+');
  }
  void tap(const std::string& keysym) {
    key(keysym, true);
    key(keysym, false);
  }
  bool locked(unsigned int mask) {
    XkbStateRec state{};
    XkbGetState(d, XkbUseCoreKbd, &state);
    return (state.locked_mods & mask) != 0;
  }
};

// The program's display connections opened since `before` (a list of client_ids_for_testing()).
std::vector<unsigned long> new_clients(const std::vector<unsigned long>& before) {
  std::vector<unsigned long> out;
  for (auto id : x11::Connection::client_ids_for_testing()) {
    if (std::ranges::count(before, id) == 0) out.push_back(id);
  }
  return out;
}

// Breaks one of the program's connections from outside, as a server restart or a killed client
// would: the server closes exactly the connection that owns the resource id.
void kill_client(Keyboard& kb, unsigned long id) {
  XKillClient(kb.d, id);
  XSync(kb.d, False);
}

// "kind:keys" of one report, keys as LS RS LC RC LA RA LM RM fn.
std::string describe(const fn_key::HotkeyEvent& e) {
  static const char* kinds[] = {"down", "up", "mod"};
  std::string out = std::string(kinds[static_cast<int>(e.kind)]) + ":";
  const std::pair<bool, const char*> keys[] = {
      {e.left_shift, "LS"},    {e.right_shift, "RS"},   {e.left_control, "LC"},
      {e.right_control, "RC"}, {e.left_alt, "LA"},      {e.right_alt, "RA"},
      {e.left_command, "LM"},  {e.right_command, "RM"}, {e.fn_down, "fn"}};
  std::string sep;
  for (auto [down, name] : keys) {
    if (!down) continue;
    out += sep + name;
    sep = " ";
  }
  return out;
}

// One modifier listener with the listener's own tap table, reporting what it would send.
class Listener {
 public:
  explicit Listener(std::shared_ptr<LinuxInput> input) : input_(std::move(input)) {
    thread_ = std::thread([this] {
      auto ran = input_->run_modifier_tap(
          [this](const TapEvent& e) {
            auto d = fn_key::tap_callback(state_, e, false);
            std::lock_guard lock(mutex_);
            for (int i = 0; i < d.report_count; ++i) reports_.push_back(describe(d.reports[i]));
            cv_.notify_all();
            return d.verdict;
          },
          [this] {
            std::lock_guard lock(mutex_);
            installed_ = true;
            cv_.notify_all();
          });
      std::lock_guard lock(mutex_);
      ended_ = ran.has_value();
      cv_.notify_all();
    });
  }
  ~Listener() {
    input_->stop_modifier_taps();
    thread_.join();
  }
  bool wait_installed() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return installed_; });
  }
  // Waits (at most kWaitLimit) until `report` is among the reports since the last take().
  bool wait_report(const std::string& report) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kWaitLimit, [&] { return std::ranges::count(reports_, report) > 0; });
  }
  // Everything reported since the last call, up to the reports of a sentinel sequence that the
  // keyboard sends now (so that "nothing" is seen for certain) and that no case sends.
  std::vector<std::string> take(Keyboard& kb) {
    static const std::vector<std::string> kSentinel = {"mod:RM", "mod:RA RM", "mod:RM", "mod:"};
    kb.play("+Super_R +Alt_R -Alt_R -Super_R");
    std::unique_lock lock(mutex_);
    const bool seen = cv_.wait_for(lock, kWaitLimit, [&] {
      return reports_.size() >= kSentinel.size() &&
             std::equal(kSentinel.begin(), kSentinel.end(), reports_.end() - kSentinel.size());
    });
    EXPECT_TRUE(seen) << "the sentinel keys were not reported within 5 s";
    std::vector<std::string> out(reports_.begin(), reports_.end() - (seen ? kSentinel.size() : 0));
    reports_.clear();
    return out;
  }

 private:
  std::shared_ptr<LinuxInput> input_;
  fn_key::TapState state_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> reports_;
  bool installed_ = false;
  bool ended_ = false;
  std::thread thread_;
};

TEST(LinuxKeyListener, TracksEachModifierKeyByItsSide) {
  unsetenv("QUELVO_FN_KEY");
  Keyboard kb;
  ASSERT_NE(kb.d, nullptr);
  auto input = std::make_shared<LinuxInput>();
  ASSERT_EQ(input->fn_key_name(), "Control_R");
  Listener listener(input);
  ASSERT_TRUE(listener.wait_installed()) << "the listener did not start within 5 s";
  (void)listener.take(kb);

  struct Row {
    const char* steps;
    std::vector<std::string> reports;
  };
  const Row rows[] = {
      {"+Shift_L -Shift_L", {"mod:LS", "mod:"}},
      {"+Shift_R -Shift_R", {"mod:RS", "mod:"}},
      {"+Control_L -Control_L", {"mod:LC", "mod:"}},
      {"+Alt_L -Alt_L", {"mod:LA", "mod:"}},
      {"+Alt_R -Alt_R", {"mod:RA", "mod:"}},
      {"+Super_L -Super_L", {"mod:LM", "mod:"}},
      {"+Super_R -Super_R", {"mod:RM", "mod:"}},
      {"+Shift_L +Shift_R -Shift_L -Shift_R", {"mod:LS", "mod:LS RS", "mod:RS", "mod:"}},
      {"+Control_L +Control_L -Control_L -Control_L", {"mod:LC", "mod:"}},
      {"-Alt_L", {}},
      {"+a -a +Return -Return", {}},
      // The default fn key, alone and with a modifier changed while it is held.
      {"+Control_R -Control_R", {"down:fn", "up:"}},
      {"+Control_R +Shift_L -Shift_L -Control_R",
       {"down:fn", "up:LS fn", "down:LS fn", "up:fn", "down:fn", "up:"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.steps);
    kb.play(row.steps);
    EXPECT_EQ(listener.take(kb), row.reports);
  }
}

TEST(LinuxKeyListener, SeedsTheKeysHeldAtStartAndTakesItsFnKeyFromTheEnvironment) {
  Keyboard kb;
  setenv("QUELVO_FN_KEY", "Super_L", 1);
  auto input = std::make_shared<LinuxInput>();
  EXPECT_EQ(input->fn_key_name(), "Super_L");
  kb.key("Shift_R", true);
  {
    Listener listener(input);
    ASSERT_TRUE(listener.wait_installed());
    kb.play("-Shift_R +Super_L +Control_R -Control_R -Super_L");
    EXPECT_EQ(listener.take(kb),
              (std::vector<std::string>{"mod:RS", "mod:", "down:fn", "up:RC fn", "down:RC fn",
                                        "up:fn", "down:fn", "up:"}));
  }
  setenv("QUELVO_FN_KEY", "NoSuchKeysym", 1);
  EXPECT_EQ(LinuxInput().fn_key_name(), "Control_R");
  unsetenv("QUELVO_FN_KEY");
}

TEST(LinuxKeyListener, ConnectsAgainAfterItsConnectionIsKilledAndSeesTheKeysHeldMeanwhile) {
  unsetenv("QUELVO_FN_KEY");
  Keyboard kb;
  const auto before = x11::Connection::client_ids_for_testing();
  auto input = std::make_shared<LinuxInput>();
  Listener listener(input);
  ASSERT_TRUE(listener.wait_installed());
  (void)listener.take(kb);
  const auto mine = new_clients(before);
  ASSERT_EQ(mine.size(), 1u) << "the listener has one connection of its own";

  kill_client(kb, mine.front());
  // Pressed while the listener has no connection: only the re-sync of the next one can see it.
  kb.key("Shift_L", true);
  EXPECT_TRUE(listener.wait_report("mod:LS"))
      << "the listener did not connect again and report the held key within 5 s";
  kb.key("Shift_L", false);
  EXPECT_EQ(listener.take(kb), (std::vector<std::string>{"mod:LS", "mod:"}));
  kb.play("+Control_L -Control_L");
  EXPECT_EQ(listener.take(kb), (std::vector<std::string>{"mod:LC", "mod:"}));
  EXPECT_EQ(new_clients(before).size(), 1u);
}

// The mouse tap's connection is the program's own kind too: killed from outside, it neither ends
// the process nor the tap, which connects again and sees the next clicks.
TEST(LinuxMouseTap, ConnectsAgainAfterItsConnectionIsKilled) {
  Keyboard kb;
  ASSERT_NE(kb.d, nullptr);
  const auto before = x11::Connection::client_ids_for_testing();
  X11MouseTap tap;
  std::mutex mutex;
  std::condition_variable cv;
  int presses = 0;
  bool installed = false;
  std::optional<bool> ended_well;
  std::thread runner([&] {
    auto ran = tap.run(
        [&](const MouseEvent& e) {
          std::lock_guard lock(mutex);
          presses += e.type == kEventLeftMouseDown;
          cv.notify_all();
          return TapVerdict::Pass;
        },
        [&] {
          std::lock_guard lock(mutex);
          installed = true;
          cv.notify_all();
        });
    std::lock_guard lock(mutex);
    ended_well = ran.has_value();
    cv.notify_all();
  });
  struct StopTap {
    X11MouseTap& tap;
    std::thread& runner;
    ~StopTap() {
      tap.stop();
      runner.join();
    }
  } stop_tap{tap, runner};
  // Clicks until the tap has seen one more press (it may be between two connections): true once
  // it has, within 20 s.
  const auto click_seen = [&] {
    std::unique_lock lock(mutex);
    const int seen = presses;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (presses == seen && std::chrono::steady_clock::now() < deadline) {
      lock.unlock();
      XTestFakeButtonEvent(kb.d, 1, True, CurrentTime);
      XTestFakeButtonEvent(kb.d, 1, False, CurrentTime);
      XSync(kb.d, False);
      lock.lock();
      cv.wait_for(lock, 200ms, [&] { return presses > seen; });
    }
    return presses > seen;
  };
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return installed; })) << "the tap was not installed";
  }
  ASSERT_TRUE(click_seen()) << "the tap saw no click";
  const auto mine = new_clients(before);
  ASSERT_EQ(mine.size(), 1u) << "the tap has one connection of the program's own kind";

  kill_client(kb, mine.front());
  EXPECT_TRUE(click_seen()) << "the tap did not connect again and see a click within 20 s";
  // The new connection may get the freed resource base again; there is still only one.
  EXPECT_EQ(new_clients(before).size(), 1u);
  std::lock_guard lock(mutex);
  EXPECT_FALSE(ended_well.has_value()) << "the tap ended when its connection broke";
}

// The virtual shell's run loop on a thread of its own stands in for the main thread.
struct MainThread {
  std::shared_ptr<VirtualShell> shell = std::make_shared<VirtualShell>();
  std::thread runner{[this] { (void)shell->run([] { return Status{}; }, [](RunEvent) {}); }};
  MainThread() { EXPECT_TRUE(shell->wait_until_running(kWaitLimit)); }
  ~MainThread() {
    shell->request_exit();
    runner.join();
  }
};

struct Presses {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
  ShortcutHandler handler(std::shared_ptr<Shell> shell) {
    return [this, shell](const std::string& text, ShortcutState state) {
      std::lock_guard lock(mutex);
      seen.push_back(text + (state == ShortcutState::Pressed ? " pressed" : " released") +
                     (shell->is_main_thread() ? "" : " off the main thread"));
      cv.notify_all();
    };
  }
  // Waits (at most `limit`) until `event` has arrived.
  bool wait_for(const std::string& event, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return std::ranges::count(seen, event) > 0; });
  }
  // What arrived once `count` events are there (or the wait's bound passed).
  std::vector<std::string> take(std::size_t count) {
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, kWaitLimit, [&] { return seen.size() >= count; }))
        << "fewer than " << count << " shortcut events within 5 s";
    return std::exchange(seen, {});
  }
};

TEST(LinuxGlobalShortcuts, DeliverOnePressAndOneReleaseInEveryLockState) {
  MainThread main;
  Keyboard kb;
  auto shortcuts = LinuxGlobalShortcut::create(main.shell);
  ASSERT_TRUE(shortcuts) << shortcuts.error();
  Presses presses;
  ASSERT_TRUE((*shortcuts)->register_shortcut("Ctrl+Alt+K", presses.handler(main.shell)));
  const std::vector<std::string> once = {"Ctrl+Alt+K pressed", "Ctrl+Alt+K released"};

  const std::pair<const char*, std::vector<const char*>> locks[] = {
      {"no lock", {}},
      {"CapsLock", {"Caps_Lock"}},
      {"NumLock", {"Num_Lock"}},
      {"CapsLock and NumLock", {"Caps_Lock", "Num_Lock"}},
  };
  for (const auto& [name, keys] : locks) {
    SCOPED_TRACE(name);
    for (const char* k : keys) kb.tap(k);
    EXPECT_EQ(kb.locked(LockMask), std::ranges::count(keys, std::string_view("Caps_Lock")) > 0);
    kb.play("+Control_L +Alt_L +k -k -Alt_L -Control_L");
    EXPECT_EQ(presses.take(2), once);
    for (const char* k : keys) kb.tap(k);
  }

  // Held past the key repeat's delay, the shortcut is still one press.
  kb.play("+Control_R +Alt_R +k");
  std::this_thread::sleep_for(1s);
  kb.play("-k -Alt_R -Control_R");
  EXPECT_EQ(presses.take(2), once);

  // Unregistered, it reaches nobody: only the other shortcut's events arrive.
  ASSERT_TRUE((*shortcuts)->register_shortcut("Ctrl+Alt+L", presses.handler(main.shell)));
  ASSERT_TRUE((*shortcuts)->unregister("Ctrl+Alt+K"));
  kb.play("+Control_L +Alt_L +k -k +l -l -Alt_L -Control_L");
  EXPECT_EQ(presses.take(2),
            (std::vector<std::string>{"Ctrl+Alt+L pressed", "Ctrl+Alt+L released"}));
  EXPECT_EQ((*shortcuts)->unregister("Ctrl+Alt+K").error(),
            "Shortcut \"Ctrl+Alt+K\" is not registered");
}

TEST(LinuxGlobalShortcuts, RefuseTextsTheyCannotServe) {
  MainThread main;
  Keyboard kb;
  // Another client holds Ctrl+Alt+J first.
  KeyCode j = XKeysymToKeycode(kb.d, XK_j);
  XGrabKey(kb.d, j, ControlMask | Mod1Mask, DefaultRootWindow(kb.d), False, GrabModeAsync,
           GrabModeAsync);
  XSync(kb.d, False);
  auto shortcuts = LinuxGlobalShortcut::create(main.shell);
  ASSERT_TRUE(shortcuts) << shortcuts.error();
  Presses presses;
  const std::pair<const char*, const char*> rows[] = {
      {"Ctrl+Alt+J",
       "Couldn't register shortcut \"Ctrl+Alt+J\": another program already uses this key "
       "combination"},
      {"Ctrl+NoSuchKey", "Couldn't parse shortcut \"Ctrl+NoSuchKey\": unknown key NoSuchKey"},
      {"Ctrl+Alt", "Couldn't parse shortcut \"Ctrl+Alt\": it names no key besides the modifiers"},
  };
  for (const auto& [text, error] : rows) {
    auto st = (*shortcuts)->register_shortcut(text, presses.handler(main.shell));
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error(), error);
  }
  ASSERT_TRUE((*shortcuts)->register_shortcut("Ctrl+Alt+M", presses.handler(main.shell)));
  EXPECT_EQ((*shortcuts)->register_shortcut("control+alt+m", presses.handler(main.shell)).error(),
            "Couldn't register shortcut \"control+alt+m\": it is the same key combination as "
            "\"Ctrl+Alt+M\"");
  // The refused grab left none of its variants behind: the other client still gets J, and the
  // shortcut that did register works.
  kb.play("+Control_L +Alt_L +j -j +m -m -Alt_L -Control_L");
  EXPECT_EQ(presses.take(2),
            (std::vector<std::string>{"Ctrl+Alt+M pressed", "Ctrl+Alt+M released"}));
  XUngrabKey(kb.d, j, ControlMask | Mod1Mask, DefaultRootWindow(kb.d));
  XSync(kb.d, False);
}

TEST(LinuxGlobalShortcuts, GrabEveryShortcutAgainAfterTheirConnectionIsKilled) {
  MainThread main;
  Keyboard kb;
  const auto before = x11::Connection::client_ids_for_testing();
  auto shortcuts = LinuxGlobalShortcut::create(main.shell);
  ASSERT_TRUE(shortcuts) << shortcuts.error();
  Presses presses;
  for (const char* text : {"Ctrl+Alt+K", "Ctrl+Alt+L"}) {
    ASSERT_TRUE((*shortcuts)->register_shortcut(text, presses.handler(main.shell)));
  }
  const auto mine = new_clients(before);
  ASSERT_EQ(mine.size(), 1u) << "the shortcuts have one connection of their own";

  kill_client(kb, mine.front());
  // The grabs went with the connection; pressed again until they are back, within a bound.
  bool back = false;
  for (auto until = std::chrono::steady_clock::now() + kWaitLimit;
       !back && std::chrono::steady_clock::now() < until;) {
    kb.play("+Control_L +Alt_L +k -k -Alt_L -Control_L");
    back = presses.wait_for("Ctrl+Alt+K released", 100ms);
  }
  ASSERT_TRUE(back) << "the shortcut was not delivered again within 5 s of the kill";
  (void)presses.take(0);
  kb.play("+Control_L +Alt_L +k -k +l -l -Alt_L -Control_L");
  EXPECT_EQ(presses.take(4),
            (std::vector<std::string>{"Ctrl+Alt+K pressed", "Ctrl+Alt+K released",
                                      "Ctrl+Alt+L pressed", "Ctrl+Alt+L released"}));
  // Registrations go on as before on the new connection.
  ASSERT_TRUE((*shortcuts)->unregister("Ctrl+Alt+K"));
  ASSERT_TRUE((*shortcuts)->register_shortcut("Ctrl+Alt+N", presses.handler(main.shell)));
  kb.play("+Control_L +Alt_L +k -k +n -n -Alt_L -Control_L");
  EXPECT_EQ(presses.take(2),
            (std::vector<std::string>{"Ctrl+Alt+N pressed", "Ctrl+Alt+N released"}));
}

// The text-field program, with its output read line by line.
class EntryProbe {
 public:
  explicit EntryProbe(const std::string& window_class) {
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::execl(ENTRY_PROBE_EXE, ENTRY_PROBE_EXE, "--class", window_class.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      FILE* f = ::fdopen(fd, "r");
      char line[4096];
      while (std::fgets(line, sizeof line, f)) {
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::lock_guard lock(mutex_);
        lines_.push_back(s);
        cv_.notify_all();
      }
      std::fclose(f);
    });
  }
  ~EntryProbe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    reader_.join();
  }
  // Waits for a line; false after the bound.
  bool wait_line(const std::string& wanted, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return std::ranges::count(lines_, wanted) > 0; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  pid_t pid_ = -1;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

void set_clipboard(const std::string& text) {
  // xclip stays in the background and serves the selection until another client takes it.
  FILE* p = ::popen("xclip -selection clipboard -i", "w");
  ASSERT_NE(p, nullptr);
  std::fputs(text.c_str(), p);
  ASSERT_EQ(::pclose(p), 0);
}

TEST(LinuxPasteChord, PastesIntoTheFocusedFieldOnceEveryKeyIsUp) {
  Keyboard kb;
  auto input = std::make_shared<LinuxInput>();
  set_clipboard("from the clipboard");
  EntryProbe probe("entry_probe");
  ASSERT_TRUE(probe.wait_line("focus")) << "the text field did not get the focus within 10 s";

  auto pasted = input->post_paste_chord();
  ASSERT_TRUE(pasted.has_value()) << "the Linux keyboard posts its own paste chord";
  ASSERT_TRUE(*pasted) << pasted->error();
  EXPECT_TRUE(probe.wait_line("changed:from the clipboard"));
  EXPECT_TRUE(probe.wait_line("key:v:ctrl+"));

  // A modifier still held would make it Ctrl+Shift+V, which the field does not paste: the chord
  // waits for its release.
  kb.key("Shift_L", true);
  auto later = std::async(std::launch::async, [&] { return *input->post_paste_chord(); });
  EXPECT_EQ(later.wait_for(200ms), std::future_status::timeout);
  kb.key("Shift_L", false);
  ASSERT_EQ(later.wait_for(kWaitLimit), std::future_status::ready);
  EXPECT_TRUE(later.get());
  EXPECT_TRUE(probe.wait_line("changed:from the clipboardfrom the clipboard"));

  // A key that stays down ends the wait at its bound, with the key in the error.
  kb.key("Alt_L", true);
  auto held = input->post_paste_chord();
  kb.key("Alt_L", false);
  ASSERT_FALSE(*held);
  EXPECT_EQ(held->error(), "the paste keystroke was not sent: Alt_L was still held after 1000 ms");
}

TEST(LinuxPasteChord, SendsCtrlShiftVToATerminal) {
  EXPECT_EQ(terminal_paste_key("xterm", "XTerm"), TerminalPaste::NoClipboardKey);
  EXPECT_EQ(terminal_paste_key("urxvt", "URxvt"), TerminalPaste::NoClipboardKey);
  EXPECT_EQ(terminal_paste_key("gnome-terminal-server", "Gnome-terminal"),
            TerminalPaste::CtrlShiftV);
  EXPECT_EQ(terminal_paste_key("gedit", "Gedit"), TerminalPaste::NotATerminal);
  auto input = std::make_shared<LinuxInput>();
  EntryProbe probe("gnome-terminal-server");
  ASSERT_TRUE(probe.wait_line("focus")) << "the terminal stand-in did not get the focus in 10 s";
  auto pasted = input->post_paste_chord();
  ASSERT_TRUE(pasted.has_value() && *pasted);
  EXPECT_TRUE(probe.wait_line("key:v:ctrl+shift+"));
}

TEST(LinuxKeyListener, LeavesOutThePasteChordThisProgramSent) {
  unsetenv("QUELVO_FN_KEY");
  Keyboard kb;
  auto input = std::make_shared<LinuxInput>();
  Listener listener(input);
  ASSERT_TRUE(listener.wait_installed());
  (void)listener.take(kb);
  EntryProbe probe("entry_probe");
  ASSERT_TRUE(probe.wait_line("focus"));
  auto pasted = input->post_paste_chord();
  ASSERT_TRUE(pasted.has_value() && *pasted);
  ASSERT_TRUE(probe.wait_line("key:v:ctrl+"));
  EXPECT_EQ(listener.take(kb), std::vector<std::string>{});
  // The same keys from another XTest client are the user's.
  kb.play("+Control_L +v -v -Control_L");
  EXPECT_EQ(listener.take(kb), (std::vector<std::string>{"mod:LC", "mod:"}));
}

}  // namespace
}  // namespace quelvo::platform
