#pragma once
// The general pasteboard: items of typed data, clearing it, a string for a type, and the change
// count that moves on with every clear. Main thread; the clipboard facility writes a plain text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/expected.h"

namespace quelvo::platform {

// The standard plain-text type.
inline constexpr std::string_view kPasteboardTypeString = "public.utf8-plain-text";

// One representation of an item; `data` is none when the item lists the type but yields no data.
struct PasteboardEntry {
  std::string type;
  std::optional<std::string> data;
  bool operator==(const PasteboardEntry&) const = default;
};
using PasteboardItem = std::vector<PasteboardEntry>;

// One reading of the whole pasteboard: the items (none when it reports no item list), and why
// they are not all of it (empty when they are): an owner that did not answer in time.
struct PasteboardContent {
  std::optional<std::vector<PasteboardItem>> items;
  std::string incomplete;
};

// How often other programs have read the plain text this program put on the pasteboard, and
// whether it still offers it (no other program has taken the pasteboard since).
struct PasteboardTextReads {
  std::uint64_t count = 0;
  bool offered = false;
};

class Pasteboard {
 public:
  virtual ~Pasteboard() = default;
  // Every item in order; none when the pasteboard reports no item list.
  std::optional<std::vector<PasteboardItem>> items() { return items_impl(); }
  // The items, and whether they are the whole content.
  PasteboardContent content() { return content_impl(); }
  // Where the backend sees who reads its content (a selection owner does): the reads of its plain
  // text so far. None where readers are not seen. Any thread; it does not wait.
  std::optional<PasteboardTextReads> text_reads() { return text_reads_impl(); }
  // Empties the pasteboard; the change count moves on.
  void clear_contents() { clear_contents_impl(); }
  // Adds the text under the type to the first item (creating it); false when refused.
  bool set_string(std::string_view text, std::string_view type) {
    return !type.empty() && set_string_impl(text, type);
  }
  std::int64_t change_count() { return change_count_impl(); }
  // Adds the items after those present; false when refused. The items are taken over, so that
  // megabytes of data are not copied again on the way.
  bool write_items(std::vector<PasteboardItem> items) { return write_items_impl(std::move(items)); }
  // Replaces the whole content with the items in one step, so that no other program sees the
  // pasteboard empty or half written in between (a clipboard manager puts its own last entry on
  // an empty clipboard, and reads a new owner's content at once); false when refused.
  bool replace_items(std::vector<PasteboardItem> items) {
    return replace_items_impl(std::move(items));
  }
  // The plain text on the pasteboard now; none when it holds none.
  std::optional<std::string> plain_text() { return plain_text_impl(); }

  // A paste's watch, where the backend tells the programs that read it apart (an X selection
  // owner sees each request's requestor): from now on text_reads() counts only the reads of the
  // paste's target, the program whose window has the keyboard focus now, and not those of
  // clipboard managers that read every new owner's text.
  void watch_paste_target() { watch_paste_target_impl(); }
  // Puts the saved content back after a paste, in one step, and ends the watch. The target's
  // requests that stem from before this write (its late handling of the paste keystroke) are
  // refused, and for a moment so are those of programs that took the pasteboard over during the
  // paste (a manager that keeps every text would take the restored content and hand it to that
  // late request): the target never gets the saved content for this paste's keystroke.
  bool restore_after_paste(std::vector<PasteboardItem> items) {
    return restore_after_paste_impl(std::move(items));
  }

 protected:
  virtual std::optional<std::vector<PasteboardItem>> items_impl() = 0;
  virtual void clear_contents_impl() = 0;
  virtual bool set_string_impl(std::string_view text, std::string_view type) = 0;
  virtual std::int64_t change_count_impl() = 0;
  virtual bool write_items_impl(std::vector<PasteboardItem> items) = 0;
  virtual PasteboardContent content_impl() { return {items_impl(), {}}; }
  virtual std::optional<PasteboardTextReads> text_reads_impl() { return std::nullopt; }
  virtual bool replace_items_impl(std::vector<PasteboardItem> items) {
    clear_contents_impl();
    return items.empty() || write_items_impl(std::move(items));
  }
  virtual std::optional<std::string> plain_text_impl();
  virtual void watch_paste_target_impl() {}
  virtual bool restore_after_paste_impl(std::vector<PasteboardItem> items) {
    return replace_items_impl(std::move(items));
  }
};

// The shell's clipboard: writes one plain text (replacing what was there).
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  Status write_text(std::string_view text) { return write_text_impl(text); }

 protected:
  virtual Status write_text_impl(std::string_view text) = 0;
};

}  // namespace quelvo::platform
