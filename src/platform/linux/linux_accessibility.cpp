// Accessibility on Linux: the focused element and its attributes over AT-SPI, on the main thread
// (whose loop serves the bus connection). Each bus call is bounded by the time-out that the
// Accessibility check sets (atspi_set_timeout). Every bus call is a round trip through the
// accessibility bus to the application, so each is made once where it can be: the attributes read
// together share one role and one state set, and a bus name's process is asked once.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "platform/linux/linux_addons.h"
#include "platform/linux/linux_desktop.h"

namespace quelvo::platform {
namespace {

constexpr AxElement kSystemWide = 1;
// Handles kept at once; an inspection needs three or four.
constexpr std::size_t kKeptElements = 64;
// Bus names whose process is remembered; past this the memory starts again.
constexpr std::size_t kKeptProcesses = 256;
// The object path of an application's root element on the accessibility bus.
constexpr const char* kApplicationRootPath = "/org/a11y/atspi/accessible/root";
// Elements visited when looking for the focused one in one application.
constexpr int kSearchBudget = 4000;

// The Accessibility error code of a failed bus call.
int error_code(const GError* error) {
  if (!error) return kAxSuccess;
  const char* message = error->message ? error->message : "";
  if (std::strstr(message, "UnknownObject") || std::strstr(message, "ServiceUnknown") ||
      std::strstr(message, "UnknownMethod") || std::strstr(message, "does not exist")) {
    return kAxInvalidUiElement;
  }
  return kAxCannotComplete;
}

// Takes a GError out: its code, and frees it.
int take_error(GError*& error) {
  int code = error_code(error);
  if (error) g_clear_error(&error);
  return code;
}

struct States {
  AtspiStateSet* set = nullptr;
  explicit States(AtspiAccessible* a) : set(atspi_accessible_get_state_set(a)) {}
  ~States() {
    if (set) g_object_unref(set);
  }
  States(States&& other) noexcept : set(std::exchange(other.set, nullptr)) {}
  States(const States&) = delete;
  States& operator=(const States&) = delete;
  States& operator=(States&& other) noexcept {
    if (this != &other) {
      if (set) g_object_unref(set);
      set = std::exchange(other.set, nullptr);
    }
    return *this;
  }
  bool has(AtspiStateType s) const { return set && atspi_state_set_contains(set, s); }
};

AtspiAccessible* child_at(AtspiAccessible* parent, gint i) {
  GError* error = nullptr;
  AtspiAccessible* child = atspi_accessible_get_child_at_index(parent, i, &error);
  if (error) g_clear_error(&error);
  return child;
}

// The element with the focused state under `node` (itself excluded), depth first, visiting only
// shown elements and the active windows first; a new reference, or null.
AtspiAccessible* find_focused(AtspiAccessible* node, int& budget, bool top) {
  GError* error = nullptr;
  gint n = atspi_accessible_get_child_count(node, &error);
  if (error) {
    g_clear_error(&error);
    return nullptr;
  }
  struct Child {
    AtspiAccessible* accessible;
    std::optional<States> states;  // read once, when first needed
  };
  std::vector<Child> children;
  for (gint i = 0; i < n && budget > 0; ++i) {
    if (AtspiAccessible* c = child_at(node, i)) children.push_back({c, std::nullopt});
  }
  if (top) {
    for (auto& c : children) c.states.emplace(c.accessible);
    std::stable_partition(children.begin(), children.end(),
                          [](const Child& c) { return c.states->has(ATSPI_STATE_ACTIVE); });
  }
  AtspiAccessible* found = nullptr;
  for (auto& c : children) {
    if (!found && budget-- > 0) {
      if (!c.states) c.states.emplace(c.accessible);
      const States& states = *c.states;
      if (states.has(ATSPI_STATE_FOCUSED)) {
        found = g_object_ref(c.accessible);
      } else if ((top || states.has(ATSPI_STATE_SHOWING)) &&
                 !states.has(ATSPI_STATE_MANAGES_DESCENDANTS) && !states.has(ATSPI_STATE_DEFUNCT)) {
        found = find_focused(c.accessible, budget, false);
      }
    }
    g_object_unref(c.accessible);
  }
  return found;
}

// The element's text interface; null when it has none.
struct TextIface {
  AtspiText* text = nullptr;
  explicit TextIface(AtspiAccessible* a) : text(atspi_accessible_get_text_iface(a)) {}
  ~TextIface() {
    if (text) g_object_unref(text);
  }
  TextIface(const TextIface&) = delete;
  TextIface& operator=(const TextIface&) = delete;
};

// The focus events that the listener asks for.
constexpr const char* kFocusEvent = "object:state-changed:focused";

}  // namespace

// The element each application reported focused last, by the application's bus name, with the
// application (its root) that sent the event. Applications emit the event as the focus moves, so
// the focused element is known before an insertion asks, without a search of the tree; an
// application whose event was missed (it had the focus before the listener started) is searched.
struct LinuxAccessibility::FocusEvents {
  struct Focus {
    AtspiAccessible* element = nullptr;
    AtspiAccessible* application = nullptr;
  };
  std::map<std::string, Focus, std::less<>> by_bus;

  FocusEvents() = default;
  FocusEvents(const FocusEvents&) = delete;
  FocusEvents& operator=(const FocusEvents&) = delete;
  ~FocusEvents() {
    for (auto& [bus, focus] : by_bus) release(focus);
  }
  static void release(Focus& focus) {
    g_object_unref(focus.element);
    if (focus.application) g_object_unref(focus.application);
  }
  void forget(std::string_view bus) {
    if (auto it = by_bus.find(bus); it != by_bus.end()) {
      release(it->second);
      by_bus.erase(it);
    }
  }
  // A switch reports the element that lost the focus, then the new one, often twice.
  void on_event(const AtspiEvent& event) {
    AtspiAccessible* source = event.source;
    AtspiApplication* app = source ? source->parent.app : nullptr;
    if (!app || !app->bus_name) return;
    auto it = by_bus.find(app->bus_name);
    bool known = it != by_bus.end() && it->second.element == source;
    if (event.detail1 == 0) {
      if (known) forget(app->bus_name);
      return;
    }
    if (known) return;
    forget(app->bus_name);
    // Applications that ended leave their entry; past this the memory starts again.
    if (by_bus.size() >= kKeptProcesses) {
      for (auto& [bus, focus] : by_bus) release(focus);
      by_bus.clear();
    }
    AtspiAccessible* sender = event.sender;
    bool root = sender && sender->parent.path &&
                std::strcmp(sender->parent.path, kApplicationRootPath) == 0;
    by_bus.emplace(app->bus_name,
                   Focus{g_object_ref(source), root ? g_object_ref(sender) : nullptr});
  }
};

// What one batch of reads has learnt of an element: each property is asked once, when an
// attribute first needs it. It holds its own reference, as a search within the batch may drop the
// element's handle.
struct LinuxAccessibility::Reading {
  AtspiAccessible* accessible = nullptr;
  std::optional<AtspiRole> role;
  std::optional<States> states;
  std::optional<TextIface> text;
  std::optional<std::pair<gint, gint>> range;  // the selection, else the caret
  explicit Reading(AtspiAccessible* a) : accessible(g_object_ref(a)) {}
  ~Reading() {
    text.reset();
    states.reset();
    g_object_unref(accessible);
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
};

std::string ax_role_for(AtspiRole role, bool editable, bool multi_line) {
  switch (role) {
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
    case ATSPI_ROLE_SPIN_BUTTON:
      if (!editable) return "AXStaticText";
      return multi_line ? "AXTextArea" : "AXTextField";
    case ATSPI_ROLE_TERMINAL:
      return "AXTextArea";
    case ATSPI_ROLE_COMBO_BOX:
      return editable ? "AXComboBox" : "AXPopUpButton";
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
      return "AXWebArea";
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_FORM:
      return "AXGroup";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
      return "AXStaticText";
    default:
      break;
  }
  std::string out = "AX";
  gchar* name = atspi_role_get_name(role);
  bool upper = true;
  for (const char* c = name ? name : "unknown"; *c; ++c) {
    if (*c == ' ' || *c == '-' || *c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*c))) : *c);
    upper = false;
  }
  g_free(name);
  return out;
}

LinuxAccessibility::LinuxAccessibility(std::shared_ptr<Shell> shell,
                                       std::shared_ptr<Workspace> workspace)
    : shell_(std::move(shell)),
      workspace_(std::move(workspace)),
      focus_events_(std::make_shared<FocusEvents>()) {}

LinuxAccessibility::~LinuxAccessibility() {
  for (auto& [handle, e] : elements_) g_object_unref(e.accessible);
  if (last_focused_) g_object_unref(last_focused_);
  if (focus_listener_) {
    // The listener holds what the events told; it goes with the listener, on the main thread,
    // where the events are delivered.
    auto stop = [listener = focus_listener_, events = focus_events_] {
      atspi_event_listener_deregister(listener, kFocusEvent, nullptr);
      g_object_unref(listener);
    };
    if (shell_->is_main_thread()) {
      stop();
    } else {
      shell_->post(stop);
    }
  }
}

void LinuxAccessibility::listen_for_focus() {
  if (focus_listener_ || !atspi_connected()) return;
  focus_listener_ = atspi_event_listener_new(
      [](AtspiEvent* event, void* data) {
        static_cast<FocusEvents*>(data)->on_event(*event);
        g_boxed_free(ATSPI_TYPE_EVENT, event);
      },
      // The events live until the listener is deregistered: the closure that does it holds
      // them (the listener's own destroy notification does not run when it is deregistered).
      focus_events_.get(), nullptr);
  GError* error = nullptr;
  if (!atspi_event_listener_register(focus_listener_, kFocusEvent, &error)) {
    // Without events every application is searched, as one whose event was missed.
    if (error) g_clear_error(&error);
  }
}

bool LinuxAccessibility::is_trusted_impl() {
  auto trusted = run_on_gtk_thread<bool>(*shell_, [this] {
    bool readable = accessibility_readable();
    if (readable) listen_for_focus();
    return Result<bool>(readable);
  });
  return trusted && *trusted;
}

// There is no system prompt: the answer is the trust now.
bool LinuxAccessibility::prompt_for_trust_impl() {
  return is_trusted_impl();
}

std::optional<AxElement> LinuxAccessibility::system_wide_element_impl() {
  return kSystemWide;
}

AxElement LinuxAccessibility::keep(AtspiAccessible* accessible) {
  AxElement handle = next_handle_++;
  elements_.emplace_back(handle, Element{accessible, false});
  if (elements_.size() > kKeptElements) {
    g_object_unref(elements_.front().second.accessible);
    elements_.pop_front();
  }
  return handle;
}

LinuxAccessibility::Element* LinuxAccessibility::find(AxElement element) {
  for (auto& [handle, e] : elements_) {
    if (handle == element) return &e;
  }
  return nullptr;
}

std::optional<guint> LinuxAccessibility::process_of(AtspiAccessible* accessible) {
  // A unique bus name belongs to one connection, and so to one process, for as long as it lives.
  AtspiApplication* app = accessible->parent.app;
  std::string bus = app && app->bus_name ? app->bus_name : "";
  if (!bus.empty()) {
    if (auto it = processes_.find(bus); it != processes_.end()) return it->second;
  }
  GError* error = nullptr;
  guint pid = atspi_accessible_get_process_id(accessible, &error);
  if (error) {
    take_error(error);
    return std::nullopt;
  }
  if (!bus.empty() && pid != 0) {
    if (processes_.size() >= kKeptProcesses) processes_.clear();
    processes_.emplace(std::move(bus), pid);
  }
  return pid;
}

AtspiAccessible* LinuxAccessibility::focused_in(AtspiAccessible* node) {
  // An application's root: the element found there last time, while it still has the focus, is
  // what the search would find again (an application has one focused element), for one state
  // read instead of a read of every element on the way.
  bool root = node->parent.path && std::strcmp(node->parent.path, kApplicationRootPath) == 0;
  AtspiApplication* app = node->parent.app;
  if (root && app && app->bus_name) {
    if (auto it = focus_events_->by_bus.find(app->bus_name); it != focus_events_->by_bus.end()) {
      States states(it->second.element);
      if (states.has(ATSPI_STATE_FOCUSED) && !states.has(ATSPI_STATE_DEFUNCT)) {
        return g_object_ref(it->second.element);
      }
      focus_events_->forget(app->bus_name);
    }
  }
  if (root && last_focused_ && last_focused_->parent.app == node->parent.app) {
    States states(last_focused_);
    if (states.has(ATSPI_STATE_FOCUSED) && !states.has(ATSPI_STATE_DEFUNCT)) {
      return g_object_ref(last_focused_);
    }
  }
  int budget = kSearchBudget;
  AtspiAccessible* found = find_focused(node, budget, true);
  if (root && found) {
    if (last_focused_) g_object_unref(last_focused_);
    last_focused_ = g_object_ref(found);
  }
  return found;
}

std::optional<AtspiAccessible*> LinuxAccessibility::focused_application(int& error) {
  auto front = workspace_ ? workspace_->frontmost_application() : std::nullopt;
  // The application that reported its focused element, when it is the frontmost window's.
  if (front && front->pid > 0) {
    auto& told = focus_events_->by_bus;
    for (auto it = told.begin(); it != told.end();) {
      auto pid = process_of(it->second.element);
      if (!pid) {
        // Its bus name is gone: the application ended.
        FocusEvents::release(it->second);
        it = told.erase(it);
        continue;
      }
      if (it->second.application && *pid == static_cast<guint>(front->pid)) {
        return g_object_ref(it->second.application);
      }
      ++it;
    }
  }
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) {
    error = kAxApiDisabled;
    return std::nullopt;
  }
  // The desktop's applications come from the registry: when it does not answer, the desktop
  // cannot be read at all.
  GError* e = nullptr;
  gint n = atspi_accessible_get_child_count(desktop, &e);
  if (e || n < 0) {
    if (e) g_clear_error(&e);
    error = kAxApiDisabled;
    g_object_unref(desktop);
    return std::nullopt;
  }
  std::vector<AtspiAccessible*> apps;
  for (gint i = 0; i < n; ++i) {
    if (AtspiAccessible* app = child_at(desktop, i)) apps.push_back(app);
  }
  g_object_unref(desktop);
  // The frontmost window's process; else the first application with a focused element.
  AtspiAccessible* found = nullptr;
  for (AtspiAccessible* app : apps) {
    if (found || !front || front->pid <= 0) break;
    if (process_of(app) == static_cast<guint>(front->pid)) found = g_object_ref(app);
  }
  for (AtspiAccessible* app : apps) {
    if (found) break;
    int budget = kSearchBudget;
    if (AtspiAccessible* f = find_focused(app, budget, true)) {
      g_object_unref(f);
      found = g_object_ref(app);
    }
  }
  for (AtspiAccessible* app : apps) g_object_unref(app);
  if (found) return found;
  error = kAxNoValue;
  return std::nullopt;
}

AxCopy LinuxAccessibility::copy_attribute_impl(AxElement element, std::string_view name) {
  const std::string_view names[] = {name};
  return copy_attributes_impl(element, names).front();
}

std::vector<AxCopy> LinuxAccessibility::copy_attributes_impl(
    AxElement element, std::span<const std::string_view> names) {
  std::vector<std::string> owned(names.begin(), names.end());
  auto copied = run_on_gtk_thread<std::vector<AxCopy>>(
      *shell_, [this, element, owned = std::move(owned)]() -> Result<std::vector<AxCopy>> {
        listen_for_focus();
        std::vector<AxCopy> out;
        out.reserve(owned.size());
        std::optional<Reading> reading;
        for (const auto& name : owned) out.push_back(copy_on_main_thread(element, name, reading));
        return out;
      });
  if (!copied) return std::vector<AxCopy>(names.size(), AxCopy{kAxCannotComplete, std::nullopt});
  return std::move(*copied);
}

AxCopy LinuxAccessibility::copy_on_main_thread(AxElement element, std::string_view name,
                                               std::optional<Reading>& reading) {
  if (element == kSystemWide) {
    // Every element is reached from here, so the trust is asked here only: the connection, and
    // the registry's answer when the applications are listed.
    if (!atspi_connected()) return {kAxApiDisabled, std::nullopt};
    if (name != "AXFocusedApplication" && name != "AXFocusedUIElement") {
      return {kAxAttributeUnsupported, std::nullopt};
    }
    int error = kAxSuccess;
    auto app = focused_application(error);
    if (!app) return {error, std::nullopt};
    if (name == "AXFocusedApplication") return {kAxSuccess, AxValue::of_element(keep(*app))};
    AtspiAccessible* focused = focused_in(*app);
    g_object_unref(*app);
    if (!focused) return {kAxNoValue, std::nullopt};
    return {kAxSuccess, AxValue::of_element(keep(focused))};
  }
  Element* e = find(element);
  if (!e) return {kAxInvalidUiElement, std::nullopt};
  if (e->dead) return {kAxCannotComplete, std::nullopt};
  AtspiAccessible* a = e->accessible;
  // A failed read marks the element, so that a hung application costs one time-out.
  auto failed = [e](GError*& error) -> AxCopy {
    int code = take_error(error);
    e->dead = true;
    return {code, std::nullopt};
  };
  GError* error = nullptr;

  if (name == "AXFocusedUIElement") {
    AtspiAccessible* focused = focused_in(a);
    if (!focused) return {kAxNoValue, std::nullopt};
    return {kAxSuccess, AxValue::of_element(keep(focused))};
  }
  if (!reading) reading.emplace(a);
  Reading& r = *reading;
  if (!r.role) {
    AtspiRole role = atspi_accessible_get_role(a, &error);
    if (error) return failed(error);
    r.role = role;
  }
  AtspiRole role = *r.role;
  if (!r.states) r.states.emplace(a);
  const States& states = *r.states;
  if (states.has(ATSPI_STATE_DEFUNCT)) {
    e->dead = true;
    return {kAxInvalidUiElement, std::nullopt};
  }
  bool editable = states.has(ATSPI_STATE_EDITABLE);
  if (name == "AXRole") {
    return {kAxSuccess,
            AxValue::of_string(ax_role_for(role, editable, states.has(ATSPI_STATE_MULTI_LINE)))};
  }
  if (name == "AXSubrole") {
    if (role == ATSPI_ROLE_PASSWORD_TEXT)
      return {kAxSuccess, AxValue::of_string("AXSecureTextField")};
    return {kAxNoValue, std::nullopt};
  }
  if (name == "AXEditable") return {kAxSuccess, AxValue::of_bool(editable)};
  if (name == "AXEnabled") return {kAxSuccess, AxValue::of_bool(states.has(ATSPI_STATE_ENABLED))};
  if (!r.text) r.text.emplace(a);
  AtspiText* text = r.text->text;
  if (name == "AXValue") {
    if (!text) return {kAxAttributeUnsupported, std::nullopt};
    gchar* value = atspi_text_get_text(text, 0, -1, &error);
    if (error) return failed(error);
    std::string out = value ? value : "";
    g_free(value);
    return {kAxSuccess, AxValue::of_string(std::move(out))};
  }
  bool selection_attr = name == "AXSelectedText" || name == "AXSelectedTextRange";
  if (!selection_attr && name != "AXNumberOfCharacters") {
    return {kAxAttributeUnsupported, std::nullopt};
  }
  // Read-only text answers no text-input attribute.
  if (!editable || !text) return {kAxAttributeUnsupported, std::nullopt};
  if (name == "AXNumberOfCharacters") {
    gint count = atspi_text_get_character_count(text, &error);
    if (error) return failed(error);
    return {kAxSuccess, AxValue::of_number(count)};
  }
  if (!r.range) {
    gint start = 0, end = 0;
    gint selections = atspi_text_get_n_selections(text, &error);
    if (error) return failed(error);
    if (selections > 0) {
      AtspiRange* range = atspi_text_get_selection(text, 0, &error);
      if (error) return failed(error);
      if (range) {
        start = range->start_offset;
        end = range->end_offset;
        g_free(range);
      }
    } else {
      start = end = atspi_text_get_caret_offset(text, &error);
      if (error) return failed(error);
    }
    r.range.emplace(start, end);
  }
  auto [start, end] = *r.range;
  if (name == "AXSelectedTextRange") return {kAxSuccess, AxValue::of_range(start, end - start)};
  std::string selected;
  if (end > start) {
    gchar* s = atspi_text_get_text(text, start, end, &error);
    if (error) return failed(error);
    selected = s ? s : "";
    g_free(s);
  }
  return {kAxSuccess, AxValue::of_string(std::move(selected))};
}

std::optional<std::int32_t> LinuxAccessibility::element_pid_impl(AxElement element) {
  auto pid = run_on_gtk_thread<std::optional<std::int32_t>>(
      *shell_, [this, element]() -> Result<std::optional<std::int32_t>> {
        Element* e = find(element);
        if (!e || e->dead) return std::nullopt;
        auto pid = process_of(e->accessible);
        if (!pid) {
          e->dead = true;
          return std::nullopt;
        }
        if (*pid == 0 || *pid > 0x7fffffffU) return std::nullopt;
        return static_cast<std::int32_t>(*pid);
      });
  return pid ? *pid : std::nullopt;
}

}  // namespace quelvo::platform
