/*
 * Holds the pasteboard content in memory, with a change count and a flag telling whether this
 * program wrote it, and connects a simulated paste keystroke to the application in front. Content
 * put from outside clears the flag, while clearing or writing through the overrides sets it; text
 * reads are counted only while it is set. The failure switches let tests make individual
 * operations refuse.
 */
#include "platform/virtual/virtual_text_input.h"

#include "platform/virtual/virtual_desktop.h"

namespace quelvo::platform {

namespace {
constexpr std::string_view kTransientMarker = "org.nspasteboard.TransientType";
}  // namespace

// Replacing the content is one step under the lock: the count rises by one however many items
// arrive.
void VirtualPasteboard::put(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mutex_);
  items_ = std::move(items);
  ++change_count_;
  own_ = false;
}

std::optional<std::string> VirtualPasteboard::read_text() {
  // Called before locking, because string_for_type takes the same non-recursive mutex.
  auto text = string_for_type(kPasteboardTypeString);
  std::lock_guard lock(mutex_);
  // A read that finds no text is not counted, nor is one of content put from outside.
  if (own_ && text) ++text_reads_;
  return text;
}

std::optional<std::string> VirtualPasteboard::string_for_type(std::string_view type) {
  std::lock_guard lock(mutex_);
  for (const auto& item : items_) {
    for (const auto& e : item) {
      // An entry of the right type but without data is passed over, and the search goes on to
      // later entries and items.
      if (e.type == type && e.data) return e.data;
    }
  }
  return std::nullopt;
}

std::vector<PasteboardItem> VirtualPasteboard::snapshot() {
  std::lock_guard lock(mutex_);
  return items_;
}
void VirtualPasteboard::set_no_item_list(bool none) {
  std::lock_guard lock(mutex_);
  no_item_list_ = none;
}
// Besides plain string writes, this makes replace_items_impl refuse items that carry the transient
// marker.
void VirtualPasteboard::set_string_fails(bool fails) {
  std::lock_guard lock(mutex_);
  set_string_fails_ = fails;
}
void VirtualPasteboard::set_write_fails(bool fails) {
  std::lock_guard lock(mutex_);
  write_fails_ = fails;
}
void VirtualPasteboard::set_incomplete(std::string reason) {
  std::lock_guard lock(mutex_);
  incomplete_ = std::move(reason);
}

PasteboardContent VirtualPasteboard::content_impl() {
  // items_impl locks the mutex itself, so it has to finish before the lock below is taken.
  auto items = items_impl();
  std::lock_guard lock(mutex_);
  return {std::move(items), incomplete_};
}
std::optional<PasteboardTextReads> VirtualPasteboard::text_reads_impl() {
  std::lock_guard lock(mutex_);
  return PasteboardTextReads{text_reads_, own_};
}

std::optional<std::vector<PasteboardItem>> VirtualPasteboard::items_impl() {
  std::lock_guard lock(mutex_);
  if (no_item_list_) return std::nullopt;
  return items_;
}
// Of the write overrides here, this one advances the change count; the string and item writes that
// follow add content under the same count. Clearing and then writing two types therefore counts as
// one change.
void VirtualPasteboard::clear_contents_impl() {
  std::lock_guard lock(mutex_);
  items_.clear();
  ++change_count_;
  own_ = true;
}
bool VirtualPasteboard::set_string_impl(std::string_view text, std::string_view type) {
  std::lock_guard lock(mutex_);
  if (set_string_fails_) return false;
  own_ = true;
  if (items_.empty()) items_.emplace_back();
  auto& item = items_.front();
  // Dropping the old entry first keeps one entry per type in the first item: writing "a" and then
  // "b" as the same type leaves just "b", with the other types untouched.
  std::erase_if(item, [&](const PasteboardEntry& e) { return e.type == type; });
  item.push_back({std::string(type), std::string(text)});
  return true;
}
bool VirtualPasteboard::replace_items_impl(std::vector<PasteboardItem> items) {
  {
    // The paste's own entry carries the transient marker; a refused text write refuses it.
    std::lock_guard lock(mutex_);
    bool paste_entry = false;
    for (const auto& item : items) {
      for (const auto& e : item) paste_entry = paste_entry || e.type == kTransientMarker;
    }
    if (paste_entry && set_string_fails_) return false;
  }
  // The lock is released by now, since the base implementation may call back into overrides that
  // take it.
  return Pasteboard::replace_items_impl(std::move(items));
}
std::int64_t VirtualPasteboard::change_count_impl() {
  std::lock_guard lock(mutex_);
  return change_count_;
}
bool VirtualPasteboard::write_items_impl(std::vector<PasteboardItem> items) {
  std::lock_guard lock(mutex_);
  if (write_fails_) return false;
  own_ = true;
  // Items are appended to what is there; a caller that wants them alone clears the contents first.
  items_.insert(items_.end(), std::make_move_iterator(items.begin()),
                std::make_move_iterator(items.end()));
  return true;
}

void VirtualClipboard::set_fails(bool fails) {
  std::lock_guard lock(mutex_);
  fails_ = fails;
}
Status VirtualClipboard::write_text_impl(std::string_view text) {
  {
    std::lock_guard lock(mutex_);
    if (fails_) return fail("clipboard unavailable");
  }
  // This goes in through put, so the text counts as foreign content and reading it does not raise
  // the read count.
  pasteboard_->put({{{std::string(kPasteboardTypeString), std::string(text)}}});
  return {};
}

// Needs accessibility, workspace and input to be set on the platform already, the first and last
// being the virtual implementations, because the casts are unchecked.
void connect_virtual_text_input(Platform& p) {
  auto pasteboard = std::make_shared<VirtualPasteboard>();
  p.pasteboard = pasteboard;
  p.clipboard = std::make_shared<VirtualClipboard>(pasteboard);
  auto accessibility = std::static_pointer_cast<VirtualAccessibility>(p.accessibility);
  auto workspace = p.workspace;
  accessibility->attach_workspace(workspace);
  // The stored handler holds weak pointers so that it does not keep these objects alive; once one
  // of them is gone, a paste does nothing.
  std::weak_ptr<VirtualAccessibility> weak_ax = accessibility;
  std::weak_ptr<VirtualPasteboard> weak_pb = pasteboard;
  std::weak_ptr<Workspace> weak_ws = workspace;
  std::static_pointer_cast<VirtualInput>(p.input)->set_paste_handler([weak_ax, weak_pb, weak_ws] {
    auto ax = weak_ax.lock();
    auto pb = weak_pb.lock();
    auto ws = weak_ws.lock();
    if (!ax || !pb || !ws) return;
    auto front = ws->frontmost_application();
    auto text = pb->read_text();
    if (front && text) ax->receive_paste(front->pid, *text);
  });
}

}  // namespace quelvo::platform
