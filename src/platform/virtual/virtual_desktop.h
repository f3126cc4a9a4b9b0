#pragma once
// The virtual desktop's input, shortcuts, Accessibility trust, workspace and panels, each with
// the hooks that tests (or a headless run) drive.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"
#include "platform/global_shortcut.h"
#include "platform/input.h"
#include "platform/mouse_tap.h"
#include "platform/panel.h"
#include "platform/shell.h"
#include "platform/virtual/virtual_tap.h"
#include "platform/workspace.h"

namespace quelvo::platform {

// What the keys of the ANSI layout type (letters only).
std::map<std::uint16_t, std::u16string> ansi_key_layout();

// The modifier tap runs its loop on the thread that called run_modifier_tap; injected events are
// handed to that thread and the injector gets the verdict back.
class VirtualInput final : public Input {
 public:
  // Delivers one event to the tap and answers its verdict; none when no tap runs (the event then
  // reaches other applications unseen).
  std::optional<TapVerdict> inject(const TapEvent& event);
  // The system switches the tap off: the tap gets the disabled notice, and until it switches
  // itself on again every event passes unseen.
  void disable_tap();
  // The tap's run loop exits.
  void end_tap();
  bool tap_running();
  bool tap_enabled();
  bool wait_until_tap_running(std::chrono::milliseconds timeout);
  // The next tap set-ups fail this way (none: they succeed).
  void set_tap_failure(std::optional<TapFailure> failure);
  void set_pointer_location(std::optional<Position> position);

  // Synthetic key events. The layout maps key codes to what they type (default: the ANSI
  // letters); a Command-key down of the key that types "v" runs the paste handler.
  void set_keyboard_layout(std::expected<std::map<std::uint16_t, std::u16string>, LayoutFailure>);
  void set_event_source_fails(bool fails);
  void set_key_event_fails(std::optional<std::uint16_t> key_code);
  void set_paste_handler(std::function<void()> handler);
  // The application in front handles the paste keystroke this long after it came (a busy
  // application); zero: at once, before the key event returns.
  void set_paste_delay(std::chrono::milliseconds delay);
  struct PostedKey {
    std::uint16_t key_code;
    bool down;
    std::uint64_t flags;
    bool operator==(const PostedKey&) const = default;
  };
  std::vector<PostedKey> posted_keys();

 protected:
  std::expected<void, TapFailure> run_modifier_tap_impl(TapCallback callback,
                                                        std::function<void()> installed) override;
  void enable_modifier_tap_impl() override;
  std::optional<Position> pointer_location_impl() override;
  std::expected<KeyboardLayout, LayoutFailure> keyboard_layout_impl() override;
  bool create_event_source_impl() override;
  Status post_key_event_impl(std::uint16_t key_code, bool down, std::uint64_t flags) override;

 private:
  std::expected<std::map<std::uint16_t, std::u16string>, LayoutFailure> layout_ = ansi_key_layout();
  bool event_source_fails_ = false;
  std::optional<std::uint16_t> key_event_fails_;
  std::function<void()> paste_handler_;
  std::chrono::milliseconds paste_delay_{0};
  std::vector<PostedKey> posted_;
  std::mutex mutex_;
  VirtualTapLoop<TapEvent> tap_;
  std::optional<Position> pointer_{Position{720, 450}};
};

// The global mouse tap of the virtual desktop: tests click at a position (points) and get the
// tap's verdict back; with no tap running the click reaches the application underneath unseen.
class VirtualMouseTap final : public MouseTap {
 public:
  std::optional<TapVerdict> click(Position at, bool down);
  // The system switches the tap off (it gets the disabled notice).
  void disable_tap();
  void end_tap() { tap_.end(); }
  bool tap_running() { return tap_.running(); }
  bool tap_enabled() { return tap_.enabled(); }
  bool wait_until_tap_running(std::chrono::milliseconds timeout) {
    return tap_.wait_until_running(timeout);
  }
  void set_tap_failure(std::optional<TapFailure> failure) { tap_.set_failure(failure); }
  bool wait_for_set_ups(std::size_t n, std::chrono::milliseconds timeout) {
    return tap_.wait_for_set_ups(n, timeout);
  }
  // Whether the tap keeps a swallowed press from the window below (X11's raw events do not).
  void set_swallows(bool swallows) { swallows_.store(swallows); }

 protected:
  std::expected<void, TapFailure> run_impl(MouseTapCallback callback,
                                           std::function<void()> installed) override;
  void enable_impl() override { tap_.enable(); }
  void stop_impl() override { tap_.end(); }
  bool swallows_impl() const override { return swallows_.load(); }

 private:
  VirtualTapLoop<MouseEvent> tap_;
  std::atomic<bool> swallows_{true};
};

// Registered shortcuts by text; tests press and release them, and the handler then runs on the
// shell's main thread, as the system's shortcut callbacks do.
class VirtualGlobalShortcut final : public GlobalShortcut {
 public:
  explicit VirtualGlobalShortcut(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  // False when no shortcut of that text is registered.
  bool press(std::string_view text);
  bool release(std::string_view text);
  std::vector<std::string> registered();
  // Texts that registration refuses (besides blank ones and those with an empty part).
  void refuse(std::string text);

 protected:
  Status register_impl(std::string_view text, ShortcutHandler handler) override;
  Status unregister_impl(std::string_view text) override;

 private:
  bool deliver(std::string_view text, ShortcutState state);
  std::shared_ptr<Shell> shell_;
  std::mutex mutex_;
  std::map<std::string, ShortcutHandler, std::less<>> handlers_;
  std::vector<std::string> refused_;
};

// A focused element of an application, with what its Accessibility attributes answer.
struct VirtualElement {
  std::optional<std::string> role = "AXTextField";
  std::optional<std::string> subrole;
  std::optional<bool> editable = true;
  std::optional<bool> enabled;
  bool selected_text = true;
  bool selected_range = true;
  bool char_count = true;
  // What the field holds; a paste inserts at `selection` (a byte offset; none: the end).
  std::string content;
  std::optional<std::size_t> selection;
  bool accepts_paste = true;
  // AXValue: the content (through `shown` when set), or missing when not exposed.
  bool value_exposed = true;
  std::function<std::string(const std::string&)> shown;
  // The process the element reports; none: the application's own.
  std::optional<std::int32_t> pid;
};

class VirtualWorkspace;

class VirtualAccessibility final : public Accessibility {
 public:
  void attach_workspace(std::shared_ptr<Workspace> workspace);
  // The focused element of the application with that pid (none: nothing has the focus).
  void set_focused_element(std::int32_t app_pid, std::optional<VirtualElement> element);
  std::optional<VirtualElement> focused_element(std::int32_t app_pid);
  // The system-wide element answers this attribute with this error code (none: normally).
  void set_system_error(std::string attribute, std::optional<int> code);
  // The process whose focused element the system-wide element reports (none: the frontmost).
  void set_system_focus_pid(std::optional<std::int32_t> pid);
  void set_system_wide_fails(bool fails);
  // The paste keystroke reached the application with that pid.
  void receive_paste(std::int32_t app_pid, const std::string& text);
  int attribute_reads();
  void set_trusted(bool trusted);
  // Whether answering the prompt grants the trust (the user clicks allow).
  void set_grant_on_prompt(bool grant);
  int prompts();

 protected:
  bool is_trusted_impl() override;
  bool prompt_for_trust_impl() override;
  std::optional<AxElement> system_wide_element_impl() override;
  AxCopy copy_attribute_impl(AxElement element, std::string_view name) override;
  std::optional<std::int32_t> element_pid_impl(AxElement element) override;

 private:
  std::optional<std::int32_t> frontmost_pid();
  std::shared_ptr<Workspace> workspace_;
  std::map<std::int32_t, VirtualElement> focused_;
  std::map<std::string, int, std::less<>> system_errors_;
  std::optional<std::int32_t> system_focus_pid_;
  bool system_wide_fails_ = false;
  int reads_ = 0;
  std::mutex mutex_;
  bool trusted_ = true;
  bool grant_on_prompt_ = false;
  int prompts_ = 0;
};

class VirtualWorkspace final : public Workspace {
 public:
  VirtualWorkspace();
  void set_frontmost(std::optional<RunningApp> app);
  // Applications that activation can find, by bundle identifier.
  void add_running(RunningApp app);
  void remove_running(std::string_view bundle_id);
  std::vector<std::string> activations();
  void set_screens(std::optional<std::vector<Screen>> screens);
  void set_main_screen(std::optional<Screen> screen);
  void set_mouse(std::optional<Position> position);

 protected:
  std::optional<RunningApp> frontmost_application_impl() override;
  bool activate_application_impl(std::string_view bundle_id) override;
  std::optional<std::vector<Screen>> screens_impl() override;
  std::optional<Screen> main_screen_impl() override;
  std::optional<Position> mouse_location_impl() override;

 private:
  std::mutex mutex_;
  std::optional<RunningApp> frontmost_;
  std::vector<RunningApp> running_;
  std::vector<std::string> activations_;
  std::optional<std::vector<Screen>> screens_;
  std::optional<Screen> main_screen_;
  std::optional<Position> mouse_;
};

struct VirtualPanelRecord {
  bool promoted = false;
  PanelConfig config;
  NativeWindowState native;
  int ordered_front = 0;
};

class VirtualPanel final : public Panel {
 public:
  explicit VirtualPanel(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}
  std::optional<VirtualPanelRecord> record(std::string_view label);
  void set_promote_fails(bool fails);

 protected:
  bool is_panel_impl(std::string_view label) override;
  Status promote_impl(std::string_view label) override;
  Status configure_impl(std::string_view label, const PanelConfig& config) override;
  Result<NativeWindowState> native_window_impl(std::string_view label) override;
  Status set_native_window_impl(std::string_view label, const NativeWindowState& state) override;
  Status order_front_regardless_impl(std::string_view label) override;

 private:
  Result<VirtualPanelRecord*> window(std::string_view label);
  std::shared_ptr<Shell> shell_;
  std::mutex mutex_;
  std::map<std::string, VirtualPanelRecord, std::less<>> records_;
  bool promote_fails_ = false;
};

}  // namespace quelvo::platform
