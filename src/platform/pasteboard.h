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

 protected:
  virtual std::optional<std::vector<PasteboardItem>> items_impl() = 0;
  virtual void clear_contents_impl() = 0;
  virtual bool set_string_impl(std::string_view text, std::string_view type) = 0;
  virtual std::int64_t change_count_impl() = 0;
  virtual bool write_items_impl(std::vector<PasteboardItem> items) = 0;
  virtual PasteboardContent content_impl() { return {items_impl(), {}}; }
  virtual std::optional<PasteboardTextReads> text_reads_impl() { return std::nullopt; }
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
