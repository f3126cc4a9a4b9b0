// Accessibility on Linux: the focused element and its attributes over AT-SPI, on the main thread
// (whose loop serves the bus connection). Each bus call is bounded by the time-out that the
// Accessibility check sets (atspi_set_timeout).
#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/linux/linux_addons.h"
#include "platform/linux/linux_desktop.h"

namespace quelvo::platform {
namespace {

constexpr AxElement kSystemWide = 1;
// Handles kept at once; an inspection needs three or four.
constexpr std::size_t kKeptElements = 64;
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
  States(const States&) = delete;
  States& operator=(const States&) = delete;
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
  std::vector<AtspiAccessible*> children;
  for (gint i = 0; i < n && budget > 0; ++i) {
    if (AtspiAccessible* c = child_at(node, i)) children.push_back(c);
  }
  if (top) {
    std::stable_partition(children.begin(), children.end(),
                          [](AtspiAccessible* c) { return States(c).has(ATSPI_STATE_ACTIVE); });
  }
  AtspiAccessible* found = nullptr;
  for (AtspiAccessible* c : children) {
    if (!found && budget-- > 0) {
      States states(c);
      if (states.has(ATSPI_STATE_FOCUSED)) {
        found = g_object_ref(c);
      } else if ((top || states.has(ATSPI_STATE_SHOWING)) &&
                 !states.has(ATSPI_STATE_MANAGES_DESCENDANTS) && !states.has(ATSPI_STATE_DEFUNCT)) {
        found = find_focused(c, budget, false);
      }
    }
    g_object_unref(c);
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

}  // namespace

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
    : shell_(std::move(shell)), workspace_(std::move(workspace)) {}

LinuxAccessibility::~LinuxAccessibility() {
  for (auto& [handle, e] : elements_) g_object_unref(e.accessible);
}

bool LinuxAccessibility::is_trusted_impl() {
  auto trusted =
      run_on_gtk_thread<bool>(*shell_, [] { return Result<bool>(accessibility_readable()); });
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

std::optional<AtspiAccessible*> LinuxAccessibility::focused_application(int& error) {
  auto front = workspace_ ? workspace_->frontmost_application() : std::nullopt;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) {
    error = kAxCannotComplete;
    return std::nullopt;
  }
  GError* e = nullptr;
  gint n = atspi_accessible_get_child_count(desktop, &e);
  if (e) {
    error = take_error(e);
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
    guint pid = atspi_accessible_get_process_id(app, &e);
    if (e) g_clear_error(&e);
    if (pid == static_cast<guint>(front->pid)) found = g_object_ref(app);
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
  auto copied = run_on_gtk_thread<AxCopy>(*shell_, [this, element, name = std::string(name)] {
    return Result<AxCopy>(copy_on_main_thread(element, name));
  });
  return copied ? *copied : AxCopy{kAxCannotComplete, std::nullopt};
}

AxCopy LinuxAccessibility::copy_on_main_thread(AxElement element, std::string_view name) {
  if (element == kSystemWide) {
    // Every element is reached from here, so the trust is asked here only.
    if (!accessibility_readable()) return {kAxApiDisabled, std::nullopt};
    if (name != "AXFocusedApplication" && name != "AXFocusedUIElement") {
      return {kAxAttributeUnsupported, std::nullopt};
    }
    int error = kAxSuccess;
    auto app = focused_application(error);
    if (!app) return {error, std::nullopt};
    if (name == "AXFocusedApplication") return {kAxSuccess, AxValue::of_element(keep(*app))};
    int budget = kSearchBudget;
    AtspiAccessible* focused = find_focused(*app, budget, true);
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
    int budget = kSearchBudget;
    AtspiAccessible* focused = find_focused(a, budget, true);
    if (!focused) return {kAxNoValue, std::nullopt};
    return {kAxSuccess, AxValue::of_element(keep(focused))};
  }
  AtspiRole role = atspi_accessible_get_role(a, &error);
  if (error) return failed(error);
  States states(a);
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
  TextIface iface(a);
  AtspiText* text = iface.text;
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
        GError* error = nullptr;
        guint pid = atspi_accessible_get_process_id(e->accessible, &error);
        if (error) {
          take_error(error);
          e->dead = true;
          return std::nullopt;
        }
        if (pid == 0 || pid > 0x7fffffffU) return std::nullopt;
        return static_cast<std::int32_t>(pid);
      });
  return pid ? *pid : std::nullopt;
}

}  // namespace quelvo::platform
