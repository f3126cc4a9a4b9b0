#pragma once
// The virtual desktop's pasteboard and clipboard, and the wiring that lets the paste keystroke
// reach the focused element of the application in front.
#include <mutex>

#include "platform/pasteboard.h"
#include "platform/platform.h"

namespace quelvo::platform {

class VirtualPasteboard final : public Pasteboard {
 public:
  // What a user or another application does: replace the content with these items.
  void put(std::vector<PasteboardItem> items);
  // The data of the first entry of that type, in any item.
  std::optional<std::string> string_for_type(std::string_view type);
  // What a pasting application does: reads the plain text, a read that the pasteboard counts
  // while this program's own content is on it.
  std::optional<std::string> read_text();
  // Exactly what is on it now.
  std::vector<PasteboardItem> snapshot();
  void set_no_item_list(bool none);
  void set_string_fails(bool fails);
  void set_write_fails(bool fails);
  // The owner of the content does not hand it over whole: reading it answers this reason (empty:
  // it answers normally).
  void set_incomplete(std::string reason);

 protected:
  std::optional<std::vector<PasteboardItem>> items_impl() override;
  void clear_contents_impl() override;
  bool set_string_impl(std::string_view text, std::string_view type) override;
  std::int64_t change_count_impl() override;
  bool write_items_impl(std::vector<PasteboardItem> items) override;
  PasteboardContent content_impl() override;
  std::optional<PasteboardTextReads> text_reads_impl() override;
  bool replace_items_impl(std::vector<PasteboardItem> items) override;

 private:
  std::mutex mutex_;
  std::vector<PasteboardItem> items_;
  std::int64_t change_count_ = 0;
  bool no_item_list_ = false;
  bool set_string_fails_ = false;
  bool write_fails_ = false;
  std::string incomplete_;
  // Whether what is on it was written by this program (not put by a user or another
  // application), and how often its plain text was read since.
  bool own_ = false;
  std::uint64_t text_reads_ = 0;
};

// Writes a plain text onto the virtual pasteboard, as the shell's clipboard does on the desktop.
class VirtualClipboard final : public Clipboard {
 public:
  explicit VirtualClipboard(std::shared_ptr<VirtualPasteboard> pasteboard)
      : pasteboard_(std::move(pasteboard)) {}
  void set_fails(bool fails);

 protected:
  Status write_text_impl(std::string_view text) override;

 private:
  std::shared_ptr<VirtualPasteboard> pasteboard_;
  std::mutex mutex_;
  bool fails_ = false;
};

// Creates the pasteboard and the clipboard of a virtual platform and connects the paste
// keystroke to the focused element of the frontmost application.
void connect_virtual_text_input(Platform& p);

}  // namespace quelvo::platform
