/*
 * Plays the desktop's part in memory: event taps, shortcuts, posted keys, accessibility trust and
 * elements, running applications and panels. Setters prepare a state or a failure, the hooks
 * ending in _impl answer from it, and getters return copies, with each object's mutex around its
 * state. Two paths cross objects: a posted Command+V runs a paste handler, and accessibility asks
 * the attached workspace which application is in front. Handlers for shortcuts and pastes are
 * copied under the lock and run or posted after it is released.
 */
#include "platform/virtual/virtual_desktop.h"

#include <algorithm>

#include <fmt/format.h>

#include "util/clock.h"
#include "util/text.h"

namespace quelvo::platform {

// --- input ---

namespace {
// Separates the two notices that a tap was switched off from real input events; both taps hand
// this test to their run call.
bool is_disabled_notice(std::uint32_t type) {
  return type == kEventTapDisabledByTimeout || type == kEventTapDisabledByUserInput;
}
}  // namespace

std::expected<void, TapFailure> VirtualInput::run_modifier_tap_impl(
    TapCallback callback, std::function<void()> installed) {
  return tap_.run(callback, installed,
                  [](const TapEvent& e) { return is_disabled_notice(e.type); });
}

std::optional<TapVerdict> VirtualInput::inject(const TapEvent& event) {
  return tap_.inject(event);
}

void VirtualInput::disable_tap() {
  // The notice carries only its type, the one is_disabled_notice recognises; the other fields are
  // zero.
  tap_.disable(TapEvent{kEventTapDisabledByTimeout, 0, 0, 0});
}

void VirtualInput::end_tap() {
  tap_.end();
}
bool VirtualInput::tap_running() {
  return tap_.running();
}
bool VirtualInput::tap_enabled() {
  return tap_.enabled();
}
bool VirtualInput::wait_until_tap_running(std::chrono::milliseconds timeout) {
  return tap_.wait_until_running(timeout);
}
void VirtualInput::set_tap_failure(std::optional<TapFailure> failure) {
  tap_.set_failure(failure);
}
void VirtualInput::enable_modifier_tap_impl() {
  tap_.enable();
}

void VirtualInput::set_pointer_location(std::optional<Position> position) {
  std::lock_guard lock(mutex_);
  pointer_ = position;
}

std::optional<Position> VirtualInput::pointer_location_impl() {
  std::lock_guard lock(mutex_);
  return pointer_;
}

// --- mouse tap ---

std::expected<void, TapFailure> VirtualMouseTap::run_impl(MouseTapCallback callback,
                                                          std::function<void()> installed) {
  return tap_.run(callback, installed,
                  [](const MouseEvent& e) { return is_disabled_notice(e.type); });
}

std::optional<TapVerdict> VirtualMouseTap::click(Position at, bool down) {
  // One call is half a click: a whole one takes a call with down set and another without.
  return tap_.inject(MouseEvent{down ? kEventLeftMouseDown : kEventLeftMouseUp, at});
}

void VirtualMouseTap::disable_tap() {
  tap_.disable(MouseEvent{kEventTapDisabledByTimeout, {}});
}

// --- global shortcuts ---

Status VirtualGlobalShortcut::register_impl(std::string_view text, ShortcutHandler handler) {
  std::lock_guard lock(mutex_);
  if (util::is_blank(text)) return fail("Couldn't register an empty shortcut");
  std::string_view rest = text;
  // Walks the parts between the plus signs and refuses a blank one. "Ctrl+Space" gives "Ctrl" and
  // "Space"; "Ctrl+" and "Ctrl++A" fail on their empty part.
  for (;;) {
    auto plus = rest.find('+');
    if (util::is_blank(rest.substr(0, plus))) {
      return fail(fmt::format("Couldn't parse shortcut \"{}\": empty key", text));
    }
    // No further plus sign, so the part just checked was the last; substr with npos had taken all
    // of the rest.
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // Compared letter for letter and before the duplicate test, so a text refused after its
  // registration reports an unknown key when registered again.
  if (std::ranges::find(refused_, text) != refused_.end()) {
    return fail(fmt::format("Couldn't parse shortcut \"{}\": unknown key", text));
  }
  if (handlers_.contains(text)) {
    return fail(fmt::format("Shortcut \"{}\" is already registered", text));
  }
  handlers_.emplace(std::string(text), std::move(handler));
  return {};
}

Status VirtualGlobalShortcut::unregister_impl(std::string_view text) {
  std::lock_guard lock(mutex_);
  auto it = handlers_.find(text);
  if (it == handlers_.end()) return fail(fmt::format("Shortcut \"{}\" is not registered", text));
  handlers_.erase(it);
  return {};
}

bool VirtualGlobalShortcut::deliver(std::string_view text, ShortcutState state) {
  ShortcutHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = handlers_.find(text);
    if (it == handlers_.end()) return false;
    // Copied, so the posted call does not depend on the entry: unregistering the shortcut after
    // this point does not take the call back.
    handler = it->second;
  }
  // The text is copied into the closure because the caller's view may end before the call runs.
  // The true answer says that a handler was found and posted, not that it has finished.
  shell_->post([handler, shortcut = std::string(text), state] { handler(shortcut, state); });
  return true;
}

bool VirtualGlobalShortcut::press(std::string_view text) {
  return deliver(text, ShortcutState::Pressed);
}
bool VirtualGlobalShortcut::release(std::string_view text) {
  return deliver(text, ShortcutState::Released);
}

std::vector<std::string> VirtualGlobalShortcut::registered() {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [text, _] : handlers_) out.push_back(text);
  return out;
}

void VirtualGlobalShortcut::refuse(std::string text) {
  std::lock_guard lock(mutex_);
  refused_.push_back(std::move(text));
}

// --- accessibility ---

void VirtualAccessibility::set_trusted(bool trusted) {
  std::lock_guard lock(mutex_);
  trusted_ = trusted;
}
void VirtualAccessibility::set_grant_on_prompt(bool grant) {
  std::lock_guard lock(mutex_);
  grant_on_prompt_ = grant;
}
int VirtualAccessibility::prompts() {
  std::lock_guard lock(mutex_);
  return prompts_;
}
bool VirtualAccessibility::is_trusted_impl() {
  std::lock_guard lock(mutex_);
  return trusted_;
}
bool VirtualAccessibility::prompt_for_trust_impl() {
  std::lock_guard lock(mutex_);
  // Trust already given means no prompt, so prompts() counts only those shown while trust was
  // missing.
  if (trusted_) return true;
  ++prompts_;
  // The answer is the trust before the prompt. With grant_on_prompt_ set, the first call answers
  // false although trust is now given, and the next answers true; callers that want the new state
  // must check again.
  bool was = trusted_;
  if (grant_on_prompt_) trusted_ = true;
  return was;
}

// --- workspace ---

VirtualWorkspace::VirtualWorkspace() {
  // One 1440 x 900 screen with a 25-point menu bar, and a text editor in front.
  Screen s{Rect{0, 0, 1440, 900}, Rect{0, 0, 1440, 875}};
  screens_ = std::vector<Screen>{s};
  main_screen_ = s;
  // The middle of the screen: half of 1440 and half of 900.
  mouse_ = Position{720, 450};
  RunningApp editor{"TextEdit", "com.apple.TextEdit", 501};
  frontmost_ = editor;
  // Also listed as running, as activation searches only this list.
  running_.push_back(editor);
}

// Independent of the running list: the application set here need not be in it, and is not added.
void VirtualWorkspace::set_frontmost(std::optional<RunningApp> app) {
  std::lock_guard lock(mutex_);
  frontmost_ = std::move(app);
}
void VirtualWorkspace::add_running(RunningApp app) {
  std::lock_guard lock(mutex_);
  running_.push_back(std::move(app));
}
// Removes every entry with this bundle id, but leaves the frontmost application as it is, even if
// it is the one removed.
void VirtualWorkspace::remove_running(std::string_view bundle_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(running_, [&](const RunningApp& a) { return a.bundle_id == bundle_id; });
}
std::vector<std::string> VirtualWorkspace::activations() {
  std::lock_guard lock(mutex_);
  return activations_;
}
// Leaves the main screen alone; a test that changes the arrangement sets both.
void VirtualWorkspace::set_screens(std::optional<std::vector<Screen>> screens) {
  std::lock_guard lock(mutex_);
  screens_ = std::move(screens);
}
void VirtualWorkspace::set_main_screen(std::optional<Screen> screen) {
  std::lock_guard lock(mutex_);
  main_screen_ = screen;
}
void VirtualWorkspace::set_mouse(std::optional<Position> position) {
  std::lock_guard lock(mutex_);
  mouse_ = position;
}
std::optional<RunningApp> VirtualWorkspace::frontmost_application_impl() {
  std::lock_guard lock(mutex_);
  return frontmost_;
}
bool VirtualWorkspace::activate_application_impl(std::string_view bundle_id) {
  std::lock_guard lock(mutex_);
  auto it =
      std::ranges::find_if(running_, [&](const RunningApp& a) { return a.bundle_id == bundle_id; });
  // An application that is not running is neither started nor recorded, so activations() holds
  // successes only.
  if (it == running_.end()) return false;
  activations_.emplace_back(bundle_id);
  // Activation brings the first match to the front, so the next frontmost query answers it.
  frontmost_ = *it;
  return true;
}
std::optional<std::vector<Screen>> VirtualWorkspace::screens_impl() {
  std::lock_guard lock(mutex_);
  return screens_;
}
std::optional<Screen> VirtualWorkspace::main_screen_impl() {
  std::lock_guard lock(mutex_);
  return main_screen_;
}
std::optional<Position> VirtualWorkspace::mouse_location_impl() {
  std::lock_guard lock(mutex_);
  return mouse_;
}

// --- panels ---

Result<VirtualPanelRecord*> VirtualPanel::window(std::string_view label) {
  // The callers hold mutex_ for as long as they use the pointer. The shell decides whether the
  // window exists; its record is made on first use with default values, so even reading the native
  // state creates one.
  if (!shell_->has_window(label)) return fail(fmt::format("window \"{}\" not found", label));
  auto it = records_.find(label);
  if (it == records_.end()) it = records_.emplace(std::string(label), VirtualPanelRecord{}).first;
  return &it->second;
}

std::optional<VirtualPanelRecord> VirtualPanel::record(std::string_view label) {
  std::lock_guard lock(mutex_);
  // Asks the records alone, not the shell: a window that no panel call has touched has none, and a
  // record may outlast its window.
  auto it = records_.find(label);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

void VirtualPanel::set_promote_fails(bool fails) {
  std::lock_guard lock(mutex_);
  promote_fails_ = fails;
}

bool VirtualPanel::is_panel_impl(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(label);
  // A record alone is not enough, since other calls create one as well; only promotion makes a
  // panel.
  return it != records_.end() && it->second.promoted;
}

Status VirtualPanel::promote_impl(std::string_view label) {
  std::lock_guard lock(mutex_);
  // Fails before the window is looked up, so no record is created.
  if (promote_fails_) return fail("the panel class could not be registered");
  TRY_ASSIGN(auto* r, window(label));
  r->promoted = true;
  return {};
}

Status VirtualPanel::configure_impl(std::string_view label, const PanelConfig& config) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(auto* r, window(label));
  // Promotion must come first; a refused call leaves the stored configuration unchanged.
  if (!r->promoted) return fail(fmt::format("window \"{}\" is not a panel", label));
  r->config = config;
  return {};
}

Result<NativeWindowState> VirtualPanel::native_window_impl(std::string_view label) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(auto* r, window(label));
  return r->native;
}

Status VirtualPanel::set_native_window_impl(std::string_view label,
                                            const NativeWindowState& state) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(auto* r, window(label));
  r->native = state;
  return {};
}

Status VirtualPanel::order_front_regardless_impl(std::string_view label) {
  std::lock_guard lock(mutex_);
  TRY_ASSIGN(auto* r, window(label));
  // Counted rather than flagged, so a test can tell repeated calls apart. Promotion is not
  // required.
  ++r->ordered_front;
  return {};
}

}  // namespace quelvo::platform

namespace quelvo::platform {

// --- synthetic keys ---

std::map<std::uint16_t, std::u16string> ansi_key_layout() {
  // The index is the key code, so "v" is code 9. The empty string at 10 keeps the later letters in
  // place and gets no entry in the map.
  static const char* const kLetters[] = {"a", "s", "d", "f", "h", "g", "z", "x", "c",
                                         "v", "",  "b", "q", "w", "e", "r", "y", "t"};
  std::map<std::uint16_t, std::u16string> out;
  for (std::uint16_t code = 0; code < std::size(kLetters); ++code) {
    std::string_view l = kLetters[code];
    if (!l.empty()) out[code] = std::u16string(1, static_cast<char16_t>(l[0]));
  }
  // The remaining letters have scattered codes and are set singly. Only letters are mapped; other
  // codes are missing from the result.
  out[31] = u"o";
  out[32] = u"u";
  out[34] = u"i";
  out[35] = u"p";
  out[37] = u"l";
  out[38] = u"j";
  out[40] = u"k";
  out[45] = u"n";
  out[46] = u"m";
  return out;
}

void VirtualInput::set_keyboard_layout(
    std::expected<std::map<std::uint16_t, std::u16string>, LayoutFailure> layout) {
  std::lock_guard lock(mutex_);
  layout_ = std::move(layout);
}
void VirtualInput::set_event_source_fails(bool fails) {
  std::lock_guard lock(mutex_);
  event_source_fails_ = fails;
}
void VirtualInput::set_key_event_fails(std::optional<std::uint16_t> key_code) {
  std::lock_guard lock(mutex_);
  key_event_fails_ = key_code;
}
void VirtualInput::set_paste_handler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  paste_handler_ = std::move(handler);
}
void VirtualInput::set_paste_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  paste_delay_ = delay;
}
std::vector<VirtualInput::PostedKey> VirtualInput::posted_keys() {
  std::lock_guard lock(mutex_);
  return posted_;
}

std::expected<KeyboardLayout, LayoutFailure> VirtualInput::keyboard_layout_impl() {
  std::lock_guard lock(mutex_);
  // A test can store a failure in place of a layout, and it is passed on unchanged.
  if (!layout_) return std::unexpected(layout_.error());
  // The closure owns a copy of the map, so a layout already handed out neither needs the lock nor
  // changes with a later set_keyboard_layout.
  auto keys = *layout_;
  return KeyboardLayout{[keys](std::uint16_t code) -> std::optional<std::u16string> {
    auto it = keys.find(code);
    if (it == keys.end()) return std::nullopt;
    return it->second;
  }};
}

bool VirtualInput::create_event_source_impl() {
  std::lock_guard lock(mutex_);
  return !event_source_fails_;
}

Status VirtualInput::post_key_event_impl(std::uint16_t key_code, bool down, std::uint64_t flags) {
  std::function<void()> paste;
  std::chrono::milliseconds delay{0};
  {
    std::lock_guard lock(mutex_);
    delay = paste_delay_;
    // An unset optional equals no key code, so by default nothing fails. The failing event is not
    // recorded and triggers no paste.
    if (key_event_fails_ == key_code) {
      return fail(fmt::format("failed to create key event for key code {}", key_code));
    }
    posted_.push_back({key_code, down, flags});
    // Only the press counts; reacting to the release too would paste twice for one keystroke.
    if (down && (flags & kFlagCommand)) {
      // A layout that cannot be read still types as the keyboard does: as ANSI here.
      static const auto kAnsi = ansi_key_layout();
      // The letter decides, not the key's place: if the layout puts "v" on code 47, then Command
      // with 47 pastes and code 9 does not.
      const auto& keys = layout_ ? *layout_ : kAnsi;
      auto it = keys.find(key_code);
      // The handler is copied at the key press, so replacing it during the delay does not affect
      // this paste. With no handler set, nothing runs.
      if (it != keys.end() && (it->second == u"v" || it->second == u"V")) paste = paste_handler_;
    }
  }
  // The application in front handles Command+V as its paste command, when it gets to it.
  if (paste && delay.count() > 0) {
    // Returns at once, and the paste comes later through the clock. Code that restores the
    // clipboard too early can be tested this way.
    util::clock().post_delayed(delay, std::move(paste));
  } else if (paste) {
    // Runs on the caller's thread before this call returns, with the mutex already released, so
    // the handler may use this object.
    paste();
  }
  return {};
}

// --- focused elements ---

namespace {
// Handles are plain numbers: the upper 32 bits tell the kind, the lower 32 hold the application's
// pid. For pid 501 the application is 0x1000001F5 and its focused element 0x2000001F5. The
// system-wide element has a zero upper half and must be tested for first.
constexpr AxElement kSystemWide = 1;
constexpr AxElement kAppBase = 1ull << 32;
constexpr AxElement kFocusBase = 2ull << 32;
AxElement app_element(std::int32_t pid) {
  // Made unsigned first, as a negative pid would otherwise spread its sign into the upper half and
  // spoil the kind.
  return kAppBase | static_cast<std::uint32_t>(pid);
}
AxElement focus_element(std::int32_t pid) {
  return kFocusBase | static_cast<std::uint32_t>(pid);
}
std::int32_t pid_of(AxElement e) {
  return static_cast<std::int32_t>(e & 0xFFFFFFFFu);
}
}  // namespace

void VirtualAccessibility::attach_workspace(std::shared_ptr<Workspace> workspace) {
  std::lock_guard lock(mutex_);
  workspace_ = std::move(workspace);
}
void VirtualAccessibility::set_focused_element(std::int32_t app_pid,
                                               std::optional<VirtualElement> element) {
  std::lock_guard lock(mutex_);
  if (element) {
    focused_[app_pid] = std::move(*element);
  } else {
    // No element means that the application has no focus; handles given out earlier then fail.
    focused_.erase(app_pid);
  }
}
std::optional<VirtualElement> VirtualAccessibility::focused_element(std::int32_t app_pid) {
  std::lock_guard lock(mutex_);
  auto it = focused_.find(app_pid);
  if (it == focused_.end()) return std::nullopt;
  return it->second;
}
void VirtualAccessibility::set_system_error(std::string attribute, std::optional<int> code) {
  std::lock_guard lock(mutex_);
  if (code) {
    // Applies only to reads on the system-wide element; those on an application or its focused
    // element ignore it.
    system_errors_[std::move(attribute)] = *code;
  } else {
    system_errors_.erase(attribute);
  }
}
void VirtualAccessibility::set_system_focus_pid(std::optional<std::int32_t> pid) {
  std::lock_guard lock(mutex_);
  // Overrides the frontmost application for the system-wide focus query only; the query for the
  // focused application still follows the workspace.
  system_focus_pid_ = pid;
}
void VirtualAccessibility::set_system_wide_fails(bool fails) {
  std::lock_guard lock(mutex_);
  system_wide_fails_ = fails;
}
int VirtualAccessibility::attribute_reads() {
  std::lock_guard lock(mutex_);
  return reads_;
}

void VirtualAccessibility::receive_paste(std::int32_t app_pid, const std::string& text) {
  std::lock_guard lock(mutex_);
  auto it = focused_.find(app_pid);
  // Such a paste is lost without an error, as the caller gets no answer.
  if (it == focused_.end() || !it->second.accepts_paste) return;
  auto& e = it->second;
  // The caret is a byte offset; unset or past the end, it means the end. Pasting "XY" into "hello"
  // at 2 gives "heXYllo" and moves the caret to 4.
  std::size_t at = std::min(e.selection.value_or(e.content.size()), e.content.size());
  e.content.insert(at, text);
  e.selection = at + text.size();
}

std::optional<std::int32_t> VirtualAccessibility::frontmost_pid() {
  // Takes no lock of its own: copy_attribute_impl calls it with mutex_ held. Without an attached
  // workspace no application is in front.
  auto front = workspace_ ? workspace_->frontmost_application() : std::nullopt;
  if (!front) return std::nullopt;
  return front->pid;
}

std::optional<AxElement> VirtualAccessibility::system_wide_element_impl() {
  std::lock_guard lock(mutex_);
  if (system_wide_fails_) return std::nullopt;
  return kSystemWide;
}

AxCopy VirtualAccessibility::copy_attribute_impl(AxElement element, std::string_view name) {
  std::lock_guard lock(mutex_);
  // Counted before any test, so failed reads count too.
  ++reads_;
  if (!trusted_) return {kAxApiDisabled, std::nullopt};
  if (element == kSystemWide) {
    // A prepared error comes before the normal answer, also for names that would otherwise be
    // unsupported.
    if (auto it = system_errors_.find(name); it != system_errors_.end()) {
      return {it->second, std::nullopt};
    }
    if (name == "AXFocusedApplication") {
      auto pid = frontmost_pid();
      if (!pid) return {kAxNoValue, std::nullopt};
      return {kAxSuccess, AxValue::of_element(app_element(*pid))};
    }
    if (name == "AXFocusedUIElement") {
      // The focus answer needs an entry in focused_ for that pid; an application in front without
      // one gives no value.
      auto pid = system_focus_pid_ ? system_focus_pid_ : frontmost_pid();
      if (!pid || !focused_.contains(*pid)) return {kAxNoValue, std::nullopt};
      return {kAxSuccess, AxValue::of_element(focus_element(*pid))};
    }
    return {kAxAttributeUnsupported, std::nullopt};
  }
  auto pid = pid_of(element);
  // The mask keeps the upper half, which is the kind. An application element knows one attribute,
  // its focused element.
  if ((element & ~0xFFFFFFFFull) == kAppBase) {
    if (name != "AXFocusedUIElement") return {kAxAttributeUnsupported, std::nullopt};
    if (!focused_.contains(pid)) return {kAxNoValue, std::nullopt};
    return {kAxSuccess, AxValue::of_element(focus_element(pid))};
  }
  // The handle names the application's focus, not one certain element: after set_focused_element
  // replaces the element, an old handle reads the new one.
  auto it = focused_.find(pid);
  if ((element & ~0xFFFFFFFFull) != kFocusBase || it == focused_.end()) {
    return {kAxFailure, std::nullopt};
  }
  const auto& e = it->second;
  // An unset field reads as an unsupported attribute, not as an empty value, so a test can model
  // elements that lack it.
  auto text = [](const std::optional<std::string>& v) -> AxCopy {
    if (!v) return {kAxAttributeUnsupported, std::nullopt};
    return {kAxSuccess, AxValue::of_string(*v)};
  };
  auto boolean = [](const std::optional<bool>& v) -> AxCopy {
    if (!v) return {kAxAttributeUnsupported, std::nullopt};
    return {kAxSuccess, AxValue::of_bool(*v)};
  };
  // For attributes where only their presence matters: the value says nothing about its content.
  auto present = [](bool p) -> AxCopy {
    if (!p) return {kAxAttributeUnsupported, std::nullopt};
    return {kAxSuccess, AxValue::other()};
  };
  if (name == "AXRole") return text(e.role);
  if (name == "AXSubrole") return text(e.subrole);
  if (name == "AXEditable") return boolean(e.editable);
  if (name == "AXEnabled") return boolean(e.enabled);
  if (name == "AXSelectedText") return present(e.selected_text);
  // Counted in characters; the selection is the caret, where a paste inserts.
  if (name == "AXSelectedTextRange") {
    if (!e.selected_range) return present(false);
    // Clamped as in receive_paste, then turned from bytes into characters: byte 3 of "née" in
    // UTF-8 is character 2. The range has length 0, a caret without selected text.
    auto caret = std::min(e.selection.value_or(e.content.size()), e.content.size());
    return {kAxSuccess, AxValue::of_range(static_cast<std::int64_t>(util::char_count(
                                              std::string_view(e.content).substr(0, caret))),
                                          0)};
  }
  if (name == "AXNumberOfCharacters") {
    if (!e.char_count) return present(false);
    return {kAxSuccess, AxValue::of_number(static_cast<std::int64_t>(util::char_count(e.content)))};
  }
  if (name == "AXValue") {
    if (!e.value_exposed) return {kAxAttributeUnsupported, std::nullopt};
    // The element may show something other than its content, while pastes still change the content
    // itself. The function runs with mutex_ held, so it should not call back into this object.
    return {kAxSuccess, AxValue::of_string(e.shown ? e.shown(e.content) : e.content)};
  }
  return {kAxAttributeUnsupported, std::nullopt};
}

std::optional<std::int32_t> VirtualAccessibility::element_pid_impl(AxElement element) {
  std::lock_guard lock(mutex_);
  if (element == kSystemWide) return std::nullopt;
  auto pid = pid_of(element);
  if ((element & ~0xFFFFFFFFull) == kFocusBase) {
    auto it = focused_.find(pid);
    if (it == focused_.end()) return std::nullopt;
    // The focused element can belong to a different process than its application; its own pid wins
    // where one is set. Unlike the attribute reads, this query needs no trust and is not counted.
    return it->second.pid.value_or(pid);
  }
  // For an application element the pid is read from the handle, without a check that such an
  // application runs.
  return pid;
}

}  // namespace quelvo::platform
