#pragma once
// Text insertion into the focused field of the frontmost application by a transient pasteboard
// paste: check that an editable input has the focus, save the pasteboard, put the text there
// with two empty marker types that ask clipboard managers to skip it, post Command+V with the
// key that types "v" (or the backend's own paste chord, such as Ctrl+V on X11), wait 200 ms (and,
// where the pasteboard sees its readers, until the target has read the text, at most 1.5 s), put
// the saved pasteboard back unless something changed it, and check through Accessibility that
// this paste arrived: the field grew by the text, which now stands before the caret.
//
// With Quelvo itself in front, nothing is pasted: a focused text field of its own settings page
// takes the text as typed input instead.
//
// A pasteboard whose owner does not hand over all of its content in time is left with its owner:
// taking it would lose what could not be saved. The caller then shows the text instead.
//
// The pasteboard, Accessibility and key-event work runs on the main thread; the caller waits.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "platform/platform.h"
#include "util/clock.h"
#include "util/expected.h"

namespace quelvo::paste {

inline constexpr std::string_view kTarget = "quelvo_app_lib::paste";
inline constexpr std::string_view kTransientType = "org.nspasteboard.TransientType";
inline constexpr std::string_view kConcealedType = "org.nspasteboard.ConcealedType";
inline constexpr std::uint16_t kDefaultPasteKey = 9;
inline constexpr std::uint16_t kCommandKey = 55;
inline constexpr std::uint64_t kCommandFlag = 0x100000;
inline constexpr auto kPasteSettleWait = std::chrono::milliseconds(200);
// How long a paste waits for the target to read the text, from the keystroke; past this the
// saved content goes back, and a text that was never read did not arrive.
inline constexpr auto kPasteReadLimit = std::chrono::milliseconds(1500);
inline constexpr auto kPasteReadPoll = std::chrono::milliseconds(10);
inline constexpr auto kKeyEventGap = std::chrono::milliseconds(8);

// Held for a whole insertion so that two never interleave their saves and restores. A holder
// that ends abnormally marks it broken; later insertions then fail instead of deadlocking.
struct InsertLock {
  std::mutex mutex;
  std::atomic<bool> poisoned{false};
};
inline InsertLock INSERT_LOCK;

struct SavedPasteboardType {
  std::string pasteboard_type;
  std::string data;
  bool operator==(const SavedPasteboardType&) const = default;
};
struct SavedPasteboardItem {
  std::vector<SavedPasteboardType> types;
  bool operator==(const SavedPasteboardItem&) const = default;
};
struct SavedPasteboard {
  std::vector<SavedPasteboardItem> items;
  // Why the items are not the whole pasteboard; empty when they are.
  std::string incomplete;
};

struct FocusedInputInfo {
  std::optional<std::string> value;
  bool editable_input = false;
  bool verification_reliable = false;
  // The number of characters, and the selection (start and length, in characters; the caret has
  // length 0), when the element tells them.
  std::optional<std::int64_t> char_count;
  std::optional<std::pair<std::int64_t, std::int64_t>> selection;
};

struct PendingTransientPaste {
  SavedPasteboard saved;
  std::int64_t change_count = 0;
  bool had_focused_input = false;
  bool same_app_without_input = false;
  bool precheck_unreliable = false;
  // The focused input as the precheck found it, to compare with after the paste.
  std::optional<FocusedInputInfo> before;
  // The pasteboard's count of text reads right after the text was written, where it counts
  // them; and once the wait is over, whether the target read the text (none: not known).
  std::optional<std::uint64_t> text_reads_at_write;
  std::optional<bool> text_read;
  // A clipboard manager took the pasteboard over with the text before the target read it.
  bool kept_by_manager = false;
};

// True when the text was pasted and the verification did not refute it. Blocks for about a
// quarter of a second; meant for a background thread.
bool insert_text(const std::shared_ptr<platform::Platform>& p, const std::string& text,
                 const std::optional<context::ActiveAppInfo>& app_context);
Status insert_text_macos(const std::shared_ptr<platform::Platform>& p, const std::string& text,
                         const std::optional<context::ActiveAppInfo>& app_context);

// With the program's own window in front: inserts the text into the focused editable field of
// its settings page, as typed input; false when no such field has the focus or the page does not
// answer. Off the main thread (it waits for the page).
bool insert_into_own_page(platform::Shell& shell, const std::string& text);
// The script that does it, with the text in it.
std::string own_page_insert_script(const std::string& text);

// Main thread.
Result<PendingTransientPaste> begin_transient_clipboard_paste(
    platform::Platform& p, const std::string& text,
    const std::optional<context::ActiveAppInfo>& app_context);
Status finish_transient_clipboard_paste(platform::Platform& p, const std::string& text,
                                        PendingTransientPaste pending);
// Waits on the calling thread from the keystroke (`pasted_at`) for the target to read the text:
// at least the settle wait, then until a read, the pasteboard went to another program that does
// not offer the text (the user copied something), or the read limit.
void wait_for_paste_read(platform::Pasteboard* pasteboard, const std::string& text,
                         PendingTransientPaste& pending, util::Instant pasted_at);
// Puts the saved content back in one step; it is taken over, so that its bytes are offered
// without a copy. After a paste (`after_paste`) the target's late requests for that paste are
// refused (Pasteboard::restore_after_paste).
Status restore_pasteboard(platform::Pasteboard& pasteboard, SavedPasteboard saved,
                          bool after_paste = false);
SavedPasteboard save_pasteboard(platform::Pasteboard& pasteboard);
Status post_key_event(platform::Input& input, std::uint16_t key_code, bool down,
                      std::uint64_t flags);
// The key that types "v" in the current layout; 9 when it cannot be determined.
std::uint16_t find_paste_key(platform::Input& input);

// Focused-input inspection (main thread).
std::optional<FocusedInputInfo> get_focused_input_info(platform::Platform& p, bool include_value);
// Whether the element belongs to the frontmost application (`front`, as read by the caller).
bool focused_ax_element_matches_frontmost(platform::Platform& p, platform::AxElement element,
                                          const std::optional<context::ActiveAppInfo>& front);
std::string_view ax_error_name(int code);
std::string normalize_for_insert_verification(std::string_view text);
// Splits at runs of Unicode white space and joins the pieces with one blank.
std::string collapse_whitespace(std::string_view text);
// Accepts or refutes a paste from what the focused input shows afterwards (`post`), compared
// with what it showed before (`pending.before`).
Status verify_insertion(const std::string& text, const PendingTransientPaste& pending,
                        const std::optional<FocusedInputInfo>& post);

}  // namespace quelvo::paste
