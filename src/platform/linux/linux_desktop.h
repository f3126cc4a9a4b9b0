#pragma once
// The X11 desktop behind the pasteboard, Accessibility and workspace facilities:
// - the pasteboard is the CLIPBOARD selection through GTK on the main thread, with a change count
//   from XFixes selection-owner events;
// - Accessibility reads the focused element over AT-SPI (libatspi), on the main thread;
// - the workspace reads EWMH properties, XRandR monitors and the pointer over a display
//   connection of its own, from any thread.
// Calls from other threads are posted to the main thread and wait at most 5 s, so a busy main
// thread costs a failed call, never a deadlock.
#include <atspi/atspi.h>
#include <atomic>
#include <chrono>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/accessibility.h"
#include "platform/linux/x11_connection.h"
#include "platform/pasteboard.h"
#include "platform/shell.h"
#include "platform/workspace.h"

struct _XDisplay;

namespace quelvo::platform {

// Targets that describe the selection rather than hold its content; a snapshot skips them.
bool is_selection_meta_target(std::string_view target);

// The CLIPBOARD selection as one pasteboard item. Saving asks the owner for every target and
// keeps its bytes together with the reply's type and format, so that offering them again answers
// each target as the owner did. The plain-text type is offered under every text target GTK knows
// (UTF8_STRING, STRING, text/plain, ...); the concealed marker adds the hint that clipboard
// managers honour for secrets (`x-kde-passwordManagerHint` = "secret"). While this program owns
// the selection it counts the requests for its plain text, so a paste can tell when the target
// has fetched it; during a paste only those of the target's X client count (the requestor
// window's id above the server's resource mask), not a clipboard manager's. The content put back
// after a paste refuses the target's requests stamped before it was put back (the target
// handling the paste keystroke late), and for a few seconds those of the clients that took the
// selection over during the paste (managers that copy every owner's content).
class LinuxPasteboard final : public Pasteboard {
 public:
  explicit LinuxPasteboard(std::shared_ptr<Shell> shell);
  ~LinuxPasteboard() override;

  struct Entry;
  struct Offer;

 protected:
  std::optional<std::vector<PasteboardItem>> items_impl() override;
  PasteboardContent content_impl() override;
  std::optional<PasteboardTextReads> text_reads_impl() override;
  void clear_contents_impl() override;
  bool set_string_impl(std::string_view text, std::string_view type) override;
  std::int64_t change_count_impl() override;
  bool write_items_impl(std::vector<PasteboardItem> items) override;
  bool replace_items_impl(std::vector<PasteboardItem> items) override;
  std::optional<std::string> plain_text_impl() override;
  void watch_paste_target_impl() override;
  bool restore_after_paste_impl(std::vector<PasteboardItem> items) override;

 public:
  // What the content put back after a paste withholds, and from whom.
  struct Withhold {
    unsigned long target_client = 0;  // 0: the target's client is not known
    std::vector<unsigned long> keepers;
    std::optional<std::uint32_t> restored_at;  // the server time of the restore
    std::chrono::steady_clock::time_point until;
  };

 private:
  PasteboardContent read_items();
  bool write_now(std::vector<PasteboardItem> items, std::optional<Withhold> withhold = {});
  void put(Entry entry);
  bool offer(std::optional<Withhold> withhold = {});
  void clear_now();
  // Reads the watching connection's selection events (under watch_mutex_): counts them, and
  // notes the clients of other owners and the server time of this program's last ownership.
  void drain_watch();
  // The X client a window belongs to.
  unsigned long client_of(unsigned long window) const { return window & ~resource_mask_; }

  std::shared_ptr<Shell> shell_;
  // Main thread: what this program offers now, and how the owner answered each target last read.
  std::vector<std::shared_ptr<const Entry>> entries_;
  struct Reply {
    std::string type;
    int format = 8;
  };
  std::map<std::string, Reply, std::less<>> replies_;
  Offer* current_offer_ = nullptr;
  // Written on the main thread, read by the thread that waits for a paste.
  std::atomic<std::uint64_t> text_reads_{0};
  std::atomic<bool> offered_{false};

  // The change count: selection-owner events on a display connection of its own.
  std::mutex watch_mutex_;
  _XDisplay* watch_ = nullptr;
  int fixes_event_base_ = 0;
  std::int64_t changes_ = 0;
  unsigned long resource_mask_ = 0;
  unsigned long own_client_ = 0;
  // Main thread: the paste's target client (0: every read counts) and the other clients that
  // took the selection over since the paste began.
  unsigned long target_client_ = 0;
  std::vector<unsigned long> paste_owners_;
  std::optional<std::uint32_t> own_owned_at_;
};

// The role name an AT-SPI element gets: editable single-line text is "AXTextField", editable
// multi-line text and terminals "AXTextArea", read-only text "AXStaticText", an editable combo
// box "AXComboBox", web documents "AXWebArea", sections and panels "AXGroup"; any other role is
// "AX" followed by its AT-SPI name in camel case ("push button" gives "AXPushButton").
std::string ax_role_for(AtspiRole role, bool editable, bool multi_line);

// Elements are AT-SPI accessibles behind small handles; the system-wide element is handle 1.
// "AXFocusedApplication" is the application of the frontmost window's process (else the first one
// with a focused element), "AXFocusedUIElement" the element with the focused state inside it.
// Text attributes (selected text, the selection or caret as a range, the character count) are
// answered for editable text only; read-only text still answers its value. Attributes copied
// together share one read of the element's role, states and selection. From its first use on it
// listens for the applications' focus events: the element an application reported focused last,
// then the element last found focused in it, is checked for the focused state first, before its
// tree is searched again (so an application whose event was missed is still searched). A read that
// the application does not answer in time fails with "cannot-complete", and the element then
// answers every later read with it at once, so a hung application costs one time-out per
// inspection.
class LinuxAccessibility final : public Accessibility {
 public:
  LinuxAccessibility(std::shared_ptr<Shell> shell, std::shared_ptr<Workspace> workspace);
  ~LinuxAccessibility() override;

 protected:
  bool is_trusted_impl() override;
  bool prompt_for_trust_impl() override;
  std::optional<AxElement> system_wide_element_impl() override;
  AxCopy copy_attribute_impl(AxElement element, std::string_view name) override;
  std::vector<AxCopy> copy_attributes_impl(AxElement element,
                                           std::span<const std::string_view> names) override;
  std::optional<std::int32_t> element_pid_impl(AxElement element) override;

 private:
  struct Element {
    AtspiAccessible* accessible = nullptr;
    bool dead = false;
  };
  struct Reading;
  AxCopy copy_on_main_thread(AxElement element, std::string_view name,
                             std::optional<Reading>& reading);
  AxElement keep(AtspiAccessible* accessible);
  Element* find(AxElement element);
  std::optional<AtspiAccessible*> focused_application(int& error);
  // The process of the element's bus connection; none when the bus does not answer.
  std::optional<guint> process_of(AtspiAccessible* accessible);
  // The focused element under `node`; a new reference, or null.
  AtspiAccessible* focused_in(AtspiAccessible* node);
  // Starts the focus events' listener once the bus is connected; main thread.
  void listen_for_focus();

  std::shared_ptr<Shell> shell_;
  std::shared_ptr<Workspace> workspace_;
  // Main thread: the handles given out last, the oldest dropped first.
  std::deque<std::pair<AxElement, Element>> elements_;
  AxElement next_handle_ = 2;
  // Main thread: the process behind each application's unique bus name, asked once.
  std::map<std::string, guint, std::less<>> processes_;
  // Main thread: the element last found focused under an application's root (a reference).
  AtspiAccessible* last_focused_ = nullptr;
  // Main thread: what the focus events have told, shared with their listener.
  struct FocusEvents;
  std::shared_ptr<FocusEvents> focus_events_;
  AtspiEventListener* focus_listener_ = nullptr;
};

// A desktop entry of the XDG data folders that an X window's WM_CLASS may match.
struct DesktopEntry {
  std::string id;    // the desktop-file id ("org.example.App" for org.example.App.desktop)
  std::string name;  // its Name
  std::string startup_wm_class;
};

// The desktop entries under <dir>/applications of each folder, earlier folders first; an id
// found again later is ignored, as are hidden entries.
std::vector<DesktopEntry> read_desktop_entries(const std::vector<std::filesystem::path>& dirs);
// The entry of a window with this WM_CLASS instance and class: StartupWMClass equal to either,
// else an id equal to either (both ignoring ASCII case); none when no entry matches.
const DesktopEntry* match_desktop_entry(const std::vector<DesktopEntry>& entries,
                                        std::string_view instance, std::string_view klass);
// $XDG_DATA_HOME (or ~/.local/share), then $XDG_DATA_DIRS (or /usr/local/share:/usr/share).
std::vector<std::filesystem::path> xdg_data_dirs();

// The frontmost application is the EWMH active window (or, without a window manager, the focus
// window, then the window under the pointer), walked up to the window that has WM_CLASS. Its
// bundle identifier is the matching desktop-file id, else the WM_CLASS class; its name is the
// entry's Name, else the class. Activation sends the `_NET_ACTIVE_WINDOW` message for the topmost
// window of the application. Screens are the XRandR monitors, the primary one first, each
// visible frame cut to the EWMH work area. Screens and the mouse are given in logical pixels
// (`scale`: device pixels per logical one), like the windows.
class LinuxWorkspace final : public Workspace {
 public:
  explicit LinuxWorkspace(x11::DeviceScale scale = {});
  ~LinuxWorkspace() override;

 protected:
  std::optional<RunningApp> frontmost_application_impl() override;
  bool activate_application_impl(std::string_view bundle_id) override;
  std::optional<std::vector<Screen>> screens_impl() override;
  std::optional<Screen> main_screen_impl() override;
  std::optional<Position> mouse_location_impl() override;

 private:
  struct WindowApp {
    unsigned long window = 0;
    RunningApp app;
  };
  std::optional<WindowApp> app_of(unsigned long window);
  unsigned long active_window();
  std::optional<std::vector<Screen>> screens_locked();
  const std::vector<DesktopEntry>& desktop_entries();

  x11::DeviceScale scale_;
  std::mutex mutex_;  // guards everything below
  _XDisplay* display_ = nullptr;
  std::vector<DesktopEntry> entries_;
  std::vector<std::filesystem::file_time_type> entry_dir_times_;
  bool entries_read_ = false;
};

}  // namespace quelvo::platform
