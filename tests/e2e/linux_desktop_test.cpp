// The Linux pasteboard, Accessibility and workspace on a real X desktop (Xvfb, openbox, a private
// session bus with the accessibility bus), against other programs: the probe application (a GTK
// window with an entry and a label, which may own the clipboard), xclip, the clipboard managers
// parcellite, CopyQ and xfce4-clipman, and xterm.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "context/context.h"
#include "paste/paste.h"
#include "platform/linux/linux_backend.h"
#include "platform/linux/linux_desktop.h"
#include "platform/platform.h"
#include "testing/probe_app.h"
#include "testing/temp_dir.h"

// Last: its macros would clash with the names above.
#include <X11/Xlib.h>
#undef Status

extern char** environ;

namespace quelvo {
namespace {

using namespace std::chrono_literals;
using platform::kPasteboardTypeString;

platform::Platform& desk() {
  static std::shared_ptr<platform::Platform> p = [] {
    platform::register_linux_backend();
    auto created = platform::create("linux");
    if (!created) {
      ADD_FAILURE() << created.error();
      std::abort();
    }
    platform::install(*created);
    return *created;
  }();
  return *p;
}

using testing::spin_main_loop_until;

// Runs a shell command to its end while the main loop runs; its standard output.
std::string run_serving(const std::string& command) {
  auto out = std::async(std::launch::async, [command] {
    std::string text;
    if (FILE* f = ::popen(command.c_str(), "r")) {
      std::array<char, 65536> buffer{};
      std::size_t n = 0;
      while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0)
        text.append(buffer.data(), n);
      ::pclose(f);
    }
    return text;
  });
  if (!spin_main_loop_until([&] { return out.wait_for(0s) == std::future_status::ready; }, 20s)) {
    ADD_FAILURE() << "timed out after 20 s waiting for: " << command;
    std::abort();  // the command still runs and holds the future
  }
  return out.get();
}

std::string clip(const std::string& target) {
  return run_serving(fmt::format("timeout 10 xclip -selection clipboard -o -t '{}'", target));
}

// The probe application; it ends when this object goes.
class ProbeApp : public testing::ProbeApp {
 public:
  explicit ProbeApp(std::vector<std::string> args)
      : testing::ProbeApp(DESKTOP_PROBE_APP_EXE, std::move(args)) {
    EXPECT_TRUE(ready()) << "the probe application did not start";
  }
};

// Waits until the application with this pid is the frontmost one.
bool wait_frontmost(std::int32_t pid) {
  return spin_main_loop_until([&] {
    auto front = desk().workspace->frontmost_application();
    return front && front->pid == pid;
  });
}

std::string blob(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    bytes[i] = static_cast<char>(x % 7 == 0 ? 0 : x & 0xff);
  }
  return bytes;
}

std::map<std::string, std::optional<std::string>> by_type(const platform::PasteboardItem& item) {
  std::map<std::string, std::optional<std::string>> out;
  for (const auto& e : item) out[e.type] = e.data;
  return out;
}

TEST(LinuxPasteboard, SavingAndRestoringKeepsEveryTargetOfAnotherOwnerByteForByte) {
  auto& pb = *desk().pasteboard;
  testing::TempDir dir;
  const std::map<std::string, std::string> offered{
      {"UTF8_STRING", "héllo wörld\n"},
      {"text/html", "<b>bold</b> &amp; <i>more</i>"},
      {"application/x-quelvo-blob", blob(3 * 1024 * 1024)}};
  std::vector<std::string> args;
  int n = 0;
  for (const auto& [target, bytes] : offered) {
    auto path = dir.path() / fmt::format("target{}", n++);
    std::ofstream(path, std::ios::binary) << bytes;
    args.insert(args.end(), {"--offer", target + "=" + path.string()});
  }
  ProbeApp owner(args);

  auto saved = paste::save_pasteboard(pb);
  ASSERT_EQ(saved.items.size(), 1u);
  std::map<std::string, std::string> kept;
  for (const auto& t : saved.items[0].types) kept[t.pasteboard_type] = t.data;
  EXPECT_EQ(kept, offered) << "the snapshot holds every target with its bytes and nothing else";

  // The paste's own entry: the text under every text target, the two markers, the secret hint.
  pb.clear_contents();
  ASSERT_TRUE(pb.set_string("dictated text", kPasteboardTypeString));
  ASSERT_TRUE(pb.set_string("", paste::kTransientType));
  ASSERT_TRUE(pb.set_string("", paste::kConcealedType));
  auto targets = clip("TARGETS");
  for (const char* t : {"UTF8_STRING", "STRING", "text/plain", "org.nspasteboard.TransientType",
                        "org.nspasteboard.ConcealedType", "x-kde-passwordManagerHint"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t << " is not offered: " << targets;
  }
  EXPECT_EQ(targets.find("text/html"), std::string::npos) << "the saved content was not cleared";
  EXPECT_EQ(clip("UTF8_STRING"), "dictated text");
  EXPECT_EQ(clip("text/plain"), "dictated text");
  EXPECT_EQ(clip("x-kde-passwordManagerHint"), "secret");
  EXPECT_EQ(clip("org.nspasteboard.TransientType"), "");

  ASSERT_TRUE(paste::restore_pasteboard(pb, saved));
  owner.end();  // what is served now is this program's restored copy
  for (const auto& [target, bytes] : offered) {
    EXPECT_TRUE(clip(target) == bytes) << target << " did not come back byte for byte";
  }
  targets = clip("TARGETS");
  EXPECT_EQ(targets.find("x-kde-passwordManagerHint"), std::string::npos) << targets;
  // Read back from this program's own offer, the snapshot is the same again.
  auto again = pb.items();
  ASSERT_TRUE(again && again->size() == 1u);
  auto types = by_type(again->front());
  for (const auto& [target, bytes] : offered) EXPECT_TRUE(types[target] == bytes) << target;
}

TEST(LinuxPasteboard, TheChangeCountMovesWithEveryNewOwnerAndItsEnd) {
  auto& pb = *desk().pasteboard;
  auto start = pb.change_count();
  EXPECT_EQ(pb.change_count(), start) << "nothing changed";
  ASSERT_TRUE(pb.set_string("mine", kPasteboardTypeString));
  auto own = pb.change_count();
  EXPECT_GT(own, start) << "this program's write counts at once";
  {
    testing::TempDir dir;
    std::ofstream(dir.path() / "t") << "theirs";
    ProbeApp other({"--offer", "UTF8_STRING=" + (dir.path() / "t").string()});
    std::int64_t taken = own;
    EXPECT_TRUE(spin_main_loop_until([&] { return (taken = pb.change_count()) > own; }, 5s))
        << "another program took the clipboard unseen";
    EXPECT_EQ(clip("UTF8_STRING"), "theirs");
    other.end();
    EXPECT_TRUE(spin_main_loop_until([&] { return pb.change_count() > taken; }, 5s))
        << "the owner's end went unseen";
  }
}

// Runs an insertion on a thread of its own while the main loop runs (it serves the clipboard
// and the calls of the insertion); its result.
bool insert_serving(const std::string& text) {
  auto& p = desk();
  std::shared_ptr<platform::Platform> handle(&p, [](platform::Platform*) {});
  auto front = context::get_frontmost_app();
  auto result = std::async(std::launch::async, [handle, text, front] {
    return paste::insert_text(handle, text, front);
  });
  if (!spin_main_loop_until([&] { return result.wait_for(0s) == std::future_status::ready; },
                            30s)) {
    ADD_FAILURE() << "the insertion did not end within 30 s";
    std::abort();  // the insertion still runs and holds the future
  }
  return result.get();
}

// Waits until the focused element of the frontmost application is found, and answers its value.
std::optional<std::string> focused_value() {
  auto& p = desk();
  if (!spin_main_loop_until([&] { return p.accessibility->is_trusted(); })) return std::nullopt;
  std::optional<paste::FocusedInputInfo> info;
  spin_main_loop_until([&] {
    info = paste::get_focused_input_info(p, true);
    return info && info->value;
  });
  return info ? info->value : std::nullopt;
}

// The application handles Ctrl+V only after pausing for 0.6 s, and its field holds the words
// already: the field gets them a second time, not what the user had copied, which the clipboard
// holds again afterwards.
TEST(LinuxPasteboard, ALateTargetGetsTheTextAndTheClipboardComesBackAfterItsRead) {
  testing::TempDir dir;
  const std::string copied = "words the user copied before";
  std::ofstream(dir.path() / "copied") << copied;
  ProbeApp target({"--name", "quelvo-late-target", "--text", "Hello world.", "--paste-delay", "600",
                   "--offer", "UTF8_STRING=" + (dir.path() / "copied").string()});
  ASSERT_TRUE(wait_frontmost(target.pid()));
  ASSERT_EQ(focused_value(), "Hello world.");
  EXPECT_TRUE(insert_serving("Hello world."));
  EXPECT_TRUE(spin_main_loop_until([] { return focused_value() == "Hello world.Hello world."; }))
      << "the field holds " << focused_value().value_or("nothing");
  EXPECT_EQ(clip("UTF8_STRING"), copied);
}

// Another program on the test's desktop, started with this program's environment (the test's
// display, session bus and temporary home); it is ended when this object goes.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_GT(pid_, 0) << args[0] << " did not start";
  }
  ~Program() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!spin_main_loop_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  std::int32_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// A clipboard manager, ready once it reads what this program puts on the clipboard (each reads
// a new owner's text at once, or within its half-second poll).
bool manager_reads_the_clipboard() {
  auto& pb = *desk().pasteboard;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const auto before = pb.text_reads()->count;
    pb.clear_contents();
    if (!pb.set_string(fmt::format("probe {}", attempt), kPasteboardTypeString)) return false;
    if (spin_main_loop_until([&] { return pb.text_reads()->count > before; }, 1500ms)) return true;
  }
  return false;
}

// What the probe application logged of its paste ("hint" and "pasted"), once it logged the
// paste.
std::map<std::string, std::string> paste_log(const std::filesystem::path& file) {
  std::map<std::string, std::string> logged;
  spin_main_loop_until(
      [&] {
        logged.clear();
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
          auto colon = line.find(':');
          if (colon != std::string::npos) logged[line.substr(0, colon)] = line.substr(colon + 1);
        }
        return logged.contains("pasted");
      },
      20s);
  return logged;
}

// With a clipboard manager running, which reads every new owner's text at once (parcellite,
// CopyQ) or takes the clipboard over with it (xfce4-clipman), a target that handles the paste
// late never gets what the user had copied: within the read bound it gets the dictation, past
// it nothing (the insertion reports that the text did not arrive, so it goes to the result
// panel). The user's copy is on the clipboard afterwards either way.
TEST(LinuxPasteboard, BesideAClipboardManagerALateTargetNeverGetsTheUsersOldClipboard) {
  struct Manager {
    const char* name;
    std::vector<std::string> command;
  };
  // parcellite counts the processes named "parcellite" with this DISPLAY, and one that finds
  // another (say, of an earlier desktop whose display number this one now has, still ending)
  // only hands it the clipboard through its data folder's pipes, and exits. Run under a name of
  // its own, it is the one manager of this display.
  testing::TempDir bin;
  const auto parcellite = bin.path() / fmt::format("parcel-{}", ::getpid());
  gchar* found = g_find_program_in_path("parcellite");
  ASSERT_NE(found, nullptr) << "parcellite is not installed (./dev setup installs it)";
  std::filesystem::create_symlink(found, parcellite);
  g_free(found);
  const Manager managers[] = {
      {"parcellite", {parcellite.string(), "-n"}},
      {"CopyQ", {"copyq"}},
      {"xfce4-clipman", {"xfce4-clipman"}},
  };
  const std::string copied = "words the user copied before";
  const std::string dictated = "Hello world.";
  for (const auto& m : managers) {
    Program manager(m.command);
    ASSERT_TRUE(manager_reads_the_clipboard()) << m.name << " never read the clipboard";
    // Within the read bound (1.5 s from the keystroke), and past it.
    for (int delay : {600, 2500}) {
      SCOPED_TRACE(fmt::format("{}, the target pastes after {} ms", m.name, delay));
      testing::TempDir dir;
      std::ofstream(dir.path() / "copied") << copied;
      const auto log = dir.path() / "pasted";
      ProbeApp target({"--name", "quelvo-late-target", "--text", dictated, "--paste-delay",
                       std::to_string(delay), "--paste-log", log.string(), "--offer",
                       "UTF8_STRING=" + (dir.path() / "copied").string()});
      ASSERT_TRUE(wait_frontmost(target.pid()));
      ASSERT_EQ(focused_value(), dictated);
      const bool inserted = insert_serving(dictated);
      auto logged = paste_log(log);
      EXPECT_NE(logged["pasted"], copied) << "the target got the user's old clipboard";
      if (delay < 1500) {
        EXPECT_TRUE(inserted);
        EXPECT_EQ(logged["pasted"], dictated);
        // The paste's entry asks managers to keep it out of their history.
        EXPECT_EQ(logged["hint"], "secret");
      } else {
        EXPECT_FALSE(inserted) << "a text the target never read was reported as inserted";
        EXPECT_EQ(logged["pasted"], "(none)");
      }
      EXPECT_EQ(clip("UTF8_STRING"), copied) << "the user's clipboard is not back";
    }
  }
}

// Debian's xterm pastes the CLIPBOARD with no key (its Ctrl+Shift+V types ^V): it gets no
// keystroke at all, and the insertion fails at once, so the text goes to the result panel.
TEST(LinuxPasteboard, AnXtermGetsNoKeystrokeAndTheTextGoesToTheResultPanel) {
  testing::TempDir dir;
  const auto typed = dir.path() / "typed";
  Program xterm(
      {"xterm", "-e", "sh", "-c", fmt::format("stty raw -echo; exec cat > '{}'", typed.string())});
  ASSERT_TRUE(wait_frontmost(xterm.pid()));
  ASSERT_TRUE(spin_main_loop_until([&] { return std::filesystem::exists(typed); }, 20s));
  EXPECT_FALSE(insert_serving("dictated words"));
  // What the terminal got: only the key typed after the paste.
  run_serving("xdotool key z");
  std::string got;
  EXPECT_TRUE(spin_main_loop_until(
      [&] {
        std::ifstream in(typed, std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), {});
        return got.find('z') != std::string::npos;
      },
      20s));
  EXPECT_EQ(got, "z") << "the terminal got more than the key typed after the paste";
}

// An owner that does not hand over its content in time keeps the clipboard: nothing is taken
// from it and nothing is typed into the field; the insertion reports the failure, so the text
// goes to the result panel.
TEST(LinuxPasteboard, AnOwnerThatDoesNotHandOverItsContentKeepsTheClipboard) {
  ProbeApp target({"--name", "quelvo-paste-target", "--text", "abc"});
  ASSERT_TRUE(wait_frontmost(target.pid()));
  ASSERT_EQ(focused_value(), "abc");
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  const Atom clipboard = XInternAtom(display, "CLIPBOARD", False);
  for (const char* mode : {"silent-targets", "silent-text", "slow-incr"}) {
    testing::ProbeApp owner(CLIPBOARD_OWNER_FIXTURE_EXE, {mode});
    ASSERT_TRUE(owner.ready()) << mode;
    const Window fixture = XGetSelectionOwner(display, clipboard);
    ASSERT_NE(fixture, 0u) << mode;
    EXPECT_FALSE(insert_serving("dictated")) << mode;
    EXPECT_EQ(XGetSelectionOwner(display, clipboard), fixture)
        << mode << ": the clipboard was taken from its owner";
    EXPECT_EQ(focused_value(), "abc") << mode;
  }
  XCloseDisplay(display);
}

TEST(LinuxPasteboard, CallsFromAnotherThreadRunOnTheMainThreadAndNeverWaitForever) {
  auto& p = desk();
  std::promise<std::string> outcome;
  auto result = outcome.get_future();
  std::thread caller([&] {
    std::string failure;
    if (!p.pasteboard->set_string("from a thread", kPasteboardTypeString)) failure += "set; ";
    auto items = p.pasteboard->items();
    if (!items || items->empty() || !by_type(items->front())["UTF8_STRING"] ||
        *by_type(items->front())["UTF8_STRING"] != "from a thread") {
      failure += "items; ";
    }
    // A main thread that is busy: the call gives up after its bound.
    auto blocked = std::make_shared<std::promise<void>>();
    p.shell->post([gate = blocked->get_future().share()] { gate.wait_for(10s); });
    auto t0 = std::chrono::steady_clock::now();
    auto count = p.pasteboard->change_count();
    auto waited = std::chrono::steady_clock::now() - t0;
    blocked->set_value();
    if (count != -1) failure += "a count from a blocked main thread; ";
    if (waited > 8s) failure += "waited past its bound; ";
    outcome.set_value(failure);
    p.shell->request_exit();
  });
  auto code = p.shell->run([] { return Status{}; }, [](platform::RunEvent) {});
  caller.join();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(result.get(), "");
}

// The attribute of the focused element of the frontmost application, through the system-wide
// element as the paste code asks for it.
platform::AxCopy focused_attribute(const std::string& name) {
  auto& ax = *desk().accessibility;
  auto element = ax.copy_attribute(*ax.system_wide_element(), "AXFocusedUIElement");
  if (!element.value) return element;
  return ax.copy_attribute(element.value->element, name);
}

TEST(LinuxAccessibility, TheFocusedEntryIsAnEditableTextFieldWithItsValueAndSelection) {
  ProbeApp app({"--focus", "entry", "--text", "hello world", "--select", "6,11"});
  ASSERT_TRUE(wait_frontmost(app.pid()));
  auto& p = desk();
  // The accessibility bus starts with the first application that uses it.
  ASSERT_TRUE(spin_main_loop_until([&] { return p.accessibility->is_trusted(); }))
      << "the accessibility bus never answered";
  std::optional<paste::FocusedInputInfo> info;
  ASSERT_TRUE(spin_main_loop_until([&] {
    return (info = paste::get_focused_input_info(p, true)).has_value();
  })) << "the focused entry was never found";
  EXPECT_TRUE(info->editable_input);
  EXPECT_TRUE(info->verification_reliable);
  EXPECT_EQ(info->value, "hello world");
  // An Accessibility that starts listening for focus events only now has missed the entry's:
  // its first look still finds the entry.
  auto late = p;
  late.accessibility = std::make_shared<platform::LinuxAccessibility>(p.shell, p.workspace);
  ASSERT_TRUE(late.accessibility->is_trusted());
  auto missed = paste::get_focused_input_info(late, true);
  ASSERT_TRUE(missed) << "the focused entry was not found without its focus event";
  EXPECT_TRUE(missed->editable_input);
  EXPECT_EQ(missed->value, "hello world");

  auto& ax = *p.accessibility;
  auto app_element = ax.copy_attribute(*ax.system_wide_element(), "AXFocusedApplication");
  ASSERT_TRUE(app_element.value);
  EXPECT_EQ(ax.element_pid(app_element.value->element), app.pid());
  EXPECT_EQ(focused_attribute("AXRole").value->string, "AXTextField");
  EXPECT_TRUE(focused_attribute("AXEditable").value->boolean);
  auto range = focused_attribute("AXSelectedTextRange");
  ASSERT_TRUE(range.value);
  EXPECT_EQ(range.value->kind, platform::AxValue::Kind::Range);
  EXPECT_EQ(range.value->number, 6);
  EXPECT_EQ(range.value->length, 5);
  EXPECT_EQ(focused_attribute("AXSelectedText").value->string, "world");
  EXPECT_EQ(focused_attribute("AXNumberOfCharacters").value->number, 11);
  EXPECT_EQ(focused_attribute("AXSubrole").error, platform::kAxNoValue);
  EXPECT_EQ(focused_attribute("AXNoSuchAttribute").error, platform::kAxAttributeUnsupported);

  // Read together (one role, state set and selection for all), the attributes answer as they do
  // one at a time.
  auto focused = ax.copy_attribute(*ax.system_wide_element(), "AXFocusedUIElement");
  ASSERT_TRUE(focused.value);
  auto shown = [](const platform::AxCopy& c) {
    if (!c.value) return fmt::format("error {}", c.error);
    const auto& v = *c.value;
    return fmt::format("error {} kind {} {} '{}' {} {}", c.error, static_cast<int>(v.kind),
                       v.boolean, v.string, v.number, v.length);
  };
  const std::string_view names[] = {"AXSelectedText", "AXRole",     "AXSelectedTextRange",
                                    "AXValue",        "AXSubrole",  "AXNoSuchAttribute",
                                    "AXSelectedText", "AXEditable", "AXNumberOfCharacters"};
  auto together = ax.copy_attributes(focused.value->element, names);
  ASSERT_EQ(together.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(shown(together[i]), shown(ax.copy_attribute(focused.value->element, names[i])))
        << names[i];
  }
}

TEST(LinuxAccessibility, TheFocusedLabelIsReadOnlyText) {
  ProbeApp app({"--focus", "label"});
  ASSERT_TRUE(wait_frontmost(app.pid()));
  auto& p = desk();
  std::optional<paste::FocusedInputInfo> info;
  ASSERT_TRUE(spin_main_loop_until([&] {
    return (info = paste::get_focused_input_info(p, true)).has_value();
  })) << "the focused label was never found";
  EXPECT_FALSE(info->editable_input);
  EXPECT_FALSE(info->verification_reliable);
  EXPECT_EQ(info->value, "read only words");
  EXPECT_EQ(focused_attribute("AXRole").value->string, "AXStaticText");
  EXPECT_FALSE(focused_attribute("AXEditable").value->boolean);
  EXPECT_EQ(focused_attribute("AXSelectedTextRange").error, platform::kAxAttributeUnsupported);
  EXPECT_EQ(focused_attribute("AXNumberOfCharacters").error, platform::kAxAttributeUnsupported);
}

TEST(LinuxWorkspace, TheFrontmostApplicationAndItsActivation) {
  auto& ws = *desk().workspace;
  // One application has a desktop entry (matched by its window class), the other has none.
  auto apps = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications";
  std::filesystem::create_directories(apps);
  std::ofstream(apps / "org.quelvo.ProbeA.desktop")
      << "[Desktop Entry]\nType=Application\nName=Probe A\nExec=true\n"
         "StartupWMClass=Quelvo-probe-a\n";
  ProbeApp a({"--name", "quelvo-probe-a"});
  ASSERT_TRUE(wait_frontmost(a.pid()));
  auto front = ws.frontmost_application();
  EXPECT_EQ(front->bundle_id, "org.quelvo.ProbeA");
  EXPECT_EQ(front->name, "Probe A");

  ProbeApp b({"--name", "quelvo-probe-b"});
  ASSERT_TRUE(wait_frontmost(b.pid()));
  front = ws.frontmost_application();
  EXPECT_EQ(front->bundle_id, "Quelvo-probe-b") << "without an entry: the window class";
  EXPECT_EQ(front->name, "Quelvo-probe-b");

  EXPECT_TRUE(ws.activate_application("org.quelvo.ProbeA"));
  EXPECT_TRUE(wait_frontmost(a.pid())) << "the activation did not reach the window manager";
  EXPECT_FALSE(ws.activate_application("org.quelvo.NotRunning"));
}

TEST(LinuxWorkspace, ScreensAndThePointerInBottomLeftCoordinates) {
  auto& ws = *desk().workspace;
  auto screens = ws.screens();
  ASSERT_TRUE(screens && screens->size() == 1u);
  const auto& f = screens->front().frame;
  EXPECT_EQ(std::tuple(f.x, f.y, f.width, f.height), std::tuple(0.0, 0.0, 1280.0, 1024.0));
  const auto& v = screens->front().visible_frame;
  EXPECT_TRUE(v.width > 0 && v.width <= 1280 && v.height > 0 && v.height <= 1024);
  ASSERT_EQ(std::system("xdotool mousemove 100 200"), 0);
  auto m = ws.mouse_location();
  ASSERT_TRUE(m);
  EXPECT_EQ(std::pair(m->x, m->y), std::pair(100.0, 824.0));
  EXPECT_TRUE(ws.main_screen());
}

// The shell's monitor snapshot, which other threads read, follows a change of the screen: the
// main loop publishes the primary monitor again when the display reports it.
TEST(LinuxShell, TheMonitorSnapshotThatOtherThreadsReadFollowsAScreenChange) {
  auto& shell = *desk().shell;
  auto size_off_main = [&] {
    auto m = std::async(std::launch::async, [&] { return shell.primary_monitor(); }).get();
    return m ? std::pair(m->size.width, m->size.height) : std::pair(-1.0, -1.0);
  };
  ASSERT_TRUE(shell.primary_monitor());  // published once from the main thread
  EXPECT_EQ(size_off_main(), std::pair(1280.0, 1024.0));
  for (auto [w, h] : {std::pair(1024.0, 768.0), std::pair(1280.0, 1024.0)}) {
    run_serving(fmt::format("xrandr --fb {}x{}", w, h));
    EXPECT_TRUE(spin_main_loop_until([&] { return size_off_main() == std::pair(w, h); }))
        << "another thread still reads " << size_off_main().first << "x" << size_off_main().second
        << " after the screen became " << w << "x" << h;
  }
}

// A running instance that ends while a launch asks it for its actions (it was quitting) leaves
// the name free: the launch claims it and is the primary, instead of running without it.
TEST(LinuxShell, ALaunchWhoseRunningInstanceEndsAsItAsksBecomesThePrimary) {
  auto& shell = *desk().shell;
  constexpr const char* kId = "dev.quelvo.SingleInstanceTest";
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(address) << "no session bus";
  GDBusConnection* running = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  ASSERT_TRUE(running);
  GVariant* got = g_dbus_connection_call_sync(
      running, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", kId, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_TRUE(got);
  guint32 reply = 0;
  g_variant_get(got, "(u)", &reply);
  g_variant_unref(got);
  ASSERT_EQ(reply, 1u) << "the stand-in instance does not own the name";
  // The first call the launch makes to it ends its connection unanswered, as a quitting
  // instance's does.
  g_dbus_connection_add_filter(
      running,
      [](GDBusConnection* c, GDBusMessage* m, gboolean incoming, gpointer) -> GDBusMessage* {
        if (!incoming || g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
          return m;
        }
        g_dbus_connection_close(c, nullptr, nullptr, nullptr);
        g_object_unref(m);
        return nullptr;
      },
      nullptr, nullptr);

  auto role = shell.claim_single_instance(kId);
  ASSERT_TRUE(role) << role.error();
  EXPECT_EQ(*role, platform::InstanceRole::Primary);
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus);
  GVariant* owner = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
      g_variant_new("(s)", kId), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      nullptr);
  ASSERT_TRUE(owner) << "the name has no owner after the claim";
  const gchar* unique = nullptr;
  g_variant_get(owner, "(&s)", &unique);
  EXPECT_STREQ(unique, g_dbus_connection_get_unique_name(bus));
  g_variant_unref(owner);
  g_object_unref(bus);
  g_object_unref(running);
}

}  // namespace
}  // namespace quelvo
