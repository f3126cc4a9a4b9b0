#include "paste/paste.h"

#include <fmt/format.h>

#include <unistd.h>

#include <variant>
#include "log/log.h"

#include "util/clock.h"
#include "util/mutex.h"
#include "util/text.h"

namespace quelvo::paste {
namespace {

bool same_application(const context::ActiveAppInfo& captured,
                      const context::ActiveAppInfo& current) {
  if (!captured.bundle_id.empty() && !current.bundle_id.empty()) {
    return captured.bundle_id == current.bundle_id;
  }
  if (captured.pid > 0 && current.pid > 0) return captured.pid == current.pid;
  return !captured.name.empty() && captured.name == current.name;
}

// Rolls the pasteboard back after a failure in the first half; its own failure is ignored.
void restore_after_failure(platform::Pasteboard& pasteboard, SavedPasteboard saved) {
  (void)restore_pasteboard(pasteboard, std::move(saved));
}

}  // namespace

bool insert_text(const std::shared_ptr<platform::Platform>& p, const std::string& text,
                 const std::optional<context::ActiveAppInfo>& app_context) {
  if (text.empty()) return true;
  std::unique_lock lock(INSERT_LOCK.mutex);
  if (INSERT_LOCK.poisoned.load()) {
    lock.unlock();
    log::warn(kTarget, "Insert skipped because the insertion lock is poisoned");
    return false;
  }
  Status result;
  try {
    result = insert_text_macos(p, text, app_context);
  } catch (...) {
    // The holder ended abnormally: the pasteboard may be in any state, so no later insertion
    // runs on top of it.
    INSERT_LOCK.poisoned.store(true);
    result = fail("insertion ended abnormally");
  }
  lock.unlock();
  if (!result) {
    log::warn(kTarget, "Transient clipboard insertion failed: {}", result.error());
    return false;
  }
  return true;
}

Status insert_text_macos(const std::shared_ptr<platform::Platform>& p, const std::string& text,
                         const std::optional<context::ActiveAppInfo>& app_context) {
  std::string owned_text = text;
  std::optional<context::ActiveAppInfo> owned_context = app_context;
  auto& shell = *p->shell;
  auto own_front = shell.post_and_wait<bool>([]() -> Result<bool> {
    auto current = context::get_frontmost_app();
    return current && current->pid == ::getpid();
  });
  if (own_front && *own_front) {
    // The program's own windows never receive the paste: with Quelvo itself in front (its
    // settings window), only a focused text field of its page can take the text, through the
    // page; otherwise the caller shows the text in the result panel.
    if (insert_into_own_page(shell, owned_text)) return {};
    log::info(kTarget, "Insert skipped: Quelvo itself is the frontmost application");
    return fail("Quelvo itself is the frontmost application");
  }
  TRY_ASSIGN(auto pending,
             shell.post_and_wait<PendingTransientPaste>([p, owned_text, owned_context] {
               return begin_transient_clipboard_paste(*p, owned_text, owned_context);
             }));
  const util::Instant pasted_at = util::clock().now();

  // The target application receives and handles the paste meanwhile.
  wait_for_paste_read(p->pasteboard.get(), owned_text, pending, pasted_at);

  // The second half takes the pending paste out of this slot; when it never runs, the saved
  // pasteboard is still here and is put back from this thread.
  auto slot = std::make_shared<util::Mutex<std::optional<PendingTransientPaste>>>(
      std::optional<PendingTransientPaste>(std::move(pending)));
  auto finished =
      shell.post_and_wait<std::monostate>([p, owned_text, slot]() -> Result<std::monostate> {
        auto taken = slot->exchange(std::nullopt);
        if (!taken) return std::monostate{};
        TRY(finish_transient_clipboard_paste(*p, owned_text, std::move(*taken)));
        return std::monostate{};
      });
  if (!finished) {
    if (auto left = slot->exchange(std::nullopt); left && p->pasteboard) {
      if (p->pasteboard->change_count() == left->change_count) {
        if (auto st = restore_pasteboard(*p->pasteboard, std::move(left->saved), true); !st) {
          log::warn(kTarget, "Failed to restore NSPasteboard after paste: {}", st.error());
        }
      }
    }
    return std::unexpected(finished.error());
  }
  return {};
}

Result<PendingTransientPaste> begin_transient_clipboard_paste(
    platform::Platform& p, const std::string& text,
    const std::optional<context::ActiveAppInfo>& app_context) {
  auto current = context::get_frontmost_app();
  bool same_app = false;
  if (app_context) {
    if (!current) {
      log::info(kTarget, "Focused app check failed: current frontmost app unavailable");
    } else {
      same_app = same_application(*app_context, *current);
      if (!same_app) {
        log::info(kTarget,
                  "Focused app changed since recording started; attempting insertion into "
                  "current target: original='{}' ({}, pid={}) current='{}' ({}, pid={})",
                  app_context->name, app_context->bundle_id, app_context->pid, current->name,
                  current->bundle_id, current->pid);
      }
    }
  }

  auto info = get_focused_input_info(p, false);
  if (!info) {
    if (same_app) {
      log::info(kTarget,
                "Focused input info unavailable before paste; attempting insert because focused "
                "app is unchanged");
    } else {
      log::info(kTarget,
                "Focused input info unavailable before paste; attempting insertion into current "
                "target");
    }
  } else if (!info->editable_input) {
    log::info(kTarget, "Insert skipped: focused input is not editable");
    return fail("focused input is not editable");
  }

  PendingTransientPaste pending;
  pending.had_focused_input = info.has_value();
  pending.same_app_without_input = !info && same_app;
  pending.precheck_unreliable = info && !info->verification_reliable;
  pending.before = info;

  if (!p.pasteboard) return fail("failed to write text to NSPasteboard");
  auto& pasteboard = *p.pasteboard;
  pending.saved = save_pasteboard(pasteboard);
  if (!pending.saved.incomplete.empty()) {
    // Taking the pasteboard now would put back only part of it afterwards: its owner keeps it.
    log::warn(kTarget,
              "Insert skipped: the clipboard could not be saved whole ({}); it is left "
              "with its owner",
              pending.saved.incomplete);
    return fail(
        fmt::format("the clipboard could not be saved whole: {}", pending.saved.incomplete));
  }
  // The reads counted from here on are the target's alone, not a clipboard manager's.
  pasteboard.watch_paste_target();
  // The text and its markers in one step: a clipboard manager reads a new owner's content at
  // once, and must find the markers with the text.
  std::vector<platform::PasteboardItem> entry{{{std::string(platform::kPasteboardTypeString), text},
                                               {std::string(kTransientType), std::string()},
                                               {std::string(kConcealedType), std::string()}}};
  if (!pasteboard.replace_items(std::move(entry))) {
    restore_after_failure(pasteboard, std::move(pending.saved));
    return fail("failed to write text to NSPasteboard");
  }
  pending.change_count = pasteboard.change_count();
  if (auto reads = pasteboard.text_reads()) pending.text_reads_at_write = reads->count;

  auto& input = *p.input;
  if (auto chord = input.post_paste_chord()) {
    if (!*chord) {
      restore_after_failure(pasteboard, std::move(pending.saved));
      return std::unexpected(chord->error());
    }
    return pending;
  }
  if (!input.create_event_source()) {
    restore_after_failure(pasteboard, std::move(pending.saved));
    return fail("failed to create CGEventSource");
  }
  std::uint16_t paste_key = find_paste_key(input);
  struct Step {
    std::uint16_t code;
    bool down;
    std::uint64_t flags;
  };
  const Step steps[] = {{kCommandKey, true, kCommandFlag},
                        {paste_key, true, kCommandFlag},
                        {paste_key, false, kCommandFlag},
                        {kCommandKey, false, 0}};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    if (i > 0) util::clock().sleep_for(kKeyEventGap);
    if (auto st = post_key_event(input, steps[i].code, steps[i].down, steps[i].flags); !st) {
      restore_after_failure(pasteboard, std::move(pending.saved));
      return std::unexpected(st.error());
    }
  }
  return pending;
}

Status finish_transient_clipboard_paste(platform::Platform& p, const std::string& text,
                                        PendingTransientPaste pending) {
  if (p.pasteboard) {
    auto& pasteboard = *p.pasteboard;
    if (pending.text_read == false) {
      // A read between the end of the wait and now (this runs on the thread that serves it)
      // still got the text.
      auto reads = pasteboard.text_reads();
      if (reads && reads->count > *pending.text_reads_at_write) pending.text_read = true;
    }
    bool restore = pasteboard.change_count() == pending.change_count;
    if (!restore && pasteboard.plain_text() == text) {
      // A new owner that offers exactly the pasted text is a clipboard manager keeping it, not
      // the user copying something new: the user's clipboard goes back all the same.
      log::info(kTarget,
                "The clipboard's new owner offers the pasted text (a clipboard manager keeping "
                "it); restoring the saved clipboard");
      restore = true;
    }
    if (restore) {
      if (auto st = restore_pasteboard(pasteboard, std::move(pending.saved), true); !st) {
        log::warn(kTarget, "Failed to restore NSPasteboard after paste: {}", st.error());
      }
    } else {
      log::info(kTarget, "Skipped clipboard restore because the pasteboard changed after paste");
    }
  }
  auto post = get_focused_input_info(p, true);
  TRY(verify_insertion(text, pending, post));
  if (pending.text_read == false) {
    // Whatever the field shows, it did not come from this paste.
    return fail("post-paste verification failed: the target never read the pasted text");
  }
  log::info(kTarget, "Inserted {} characters via transient clipboard paste",
            util::char_count(text));
  return {};
}

void wait_for_paste_read(platform::Pasteboard* pasteboard, const std::string& text,
                         PendingTransientPaste& pending, util::Instant pasted_at) {
  util::clock().sleep_for(kPasteSettleWait);
  if (!pasteboard || !pending.text_reads_at_write) return;
  const auto written = *pending.text_reads_at_write;
  auto reads = pasteboard->text_reads();
  while (reads && reads->count == written && util::clock().now() - pasted_at < kPasteReadLimit) {
    if (!reads->offered && !pending.kept_by_manager) {
      // Taken over before the target read the text: by a clipboard manager that keeps it (it
      // offers exactly the text, and the target now reads it there, unseen: the saved content
      // goes back only at the bound), or by the user copying something new.
      if (pasteboard->plain_text() != text) break;
      log::info(kTarget, "A clipboard manager took the pasted text over before the target read it");
      pending.kept_by_manager = true;
    }
    util::clock().sleep_for(kPasteReadPoll);
    reads = pasteboard->text_reads();
  }
  if (!reads) return;
  if (reads->count > written) {
    pending.text_read = true;
  } else if (reads->offered) {
    log::info(kTarget, "The target did not read the pasted text within {}ms",
              kPasteReadLimit.count());
    pending.text_read = false;
  }
  // Taken by another program before any read: what the target pasted is not known.
}

SavedPasteboard save_pasteboard(platform::Pasteboard& pasteboard) {
  SavedPasteboard saved;
  auto content = pasteboard.content();
  saved.incomplete = std::move(content.incomplete);
  auto& items = content.items;
  if (!items) return saved;
  for (auto& item : *items) {
    SavedPasteboardItem kept;
    for (auto& entry : item) {
      if (!entry.data) continue;
      kept.types.push_back({std::move(entry.type), std::move(*entry.data)});
    }
    if (!kept.types.empty()) saved.items.push_back(std::move(kept));
  }
  return saved;
}

Status restore_pasteboard(platform::Pasteboard& pasteboard, SavedPasteboard saved,
                          bool after_paste) {
  if (saved.items.empty()) {
    // A pasteboard that was empty before the paste is left empty.
    if (after_paste) {
      (void)pasteboard.restore_after_paste({});
    } else {
      pasteboard.clear_contents();
    }
    return {};
  }
  std::vector<platform::PasteboardItem> items;
  items.reserve(saved.items.size());
  for (auto& item : saved.items) {
    platform::PasteboardItem out;
    for (auto& t : item.types) {
      out.push_back({std::move(t.pasteboard_type), std::move(t.data)});
    }
    items.push_back(std::move(out));
  }
  // In one step: an empty pasteboard in between is what a clipboard manager fills with its own
  // last entry.
  const bool written = after_paste ? pasteboard.restore_after_paste(std::move(items))
                                   : pasteboard.replace_items(std::move(items));
  if (!written) {
    return fail("failed to restore NSPasteboard items");
  }
  return {};
}

Status post_key_event(platform::Input& input, std::uint16_t key_code, bool down,
                      std::uint64_t flags) {
  return input.post_key_event(key_code, down, flags);
}

std::uint16_t find_paste_key(platform::Input& input) {
  auto layout = input.keyboard_layout();
  if (!layout) {
    switch (layout.error()) {
      case platform::LayoutFailure::NoInputSource:
        log::info(kTarget, "Unable to get current keyboard input source; using default V key code");
        break;
      case platform::LayoutFailure::NoLayoutData:
        log::info(kTarget, "Unable to get keyboard layout data; using default V key code");
        break;
      case platform::LayoutFailure::EmptyLayoutData:
        log::info(kTarget, "Keyboard layout data is empty; using default V key code");
        break;
    }
    return kDefaultPasteKey;
  }
  for (std::uint16_t code = 0; code < 128; ++code) {
    auto units = layout->translate ? layout->translate(code) : std::nullopt;
    if (!units || units->empty()) continue;
    std::u16string_view view(*units);
    view = view.substr(0, 4);
    std::string decoded;
    for (std::size_t i = 0; i < view.size(); ++i) {
      char32_t c = view[i];
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < view.size() && view[i + 1] >= 0xDC00 &&
          view[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (view[i + 1] - 0xDC00);
        ++i;
      } else if (c >= 0xD800 && c <= 0xDFFF) {
        c = 0xFFFD;
      }
      decoded += util::encode_utf8(std::u32string(1, c));
    }
    if (util::lower_ascii(decoded) == "v") {
      log::info(kTarget,
                "Resolved paste shortcut key '{}' to key code {} for current keyboard layout", "v",
                code);
      return code;
    }
  }
  log::info(kTarget,
            "Unable to resolve paste shortcut key '{}' for current keyboard layout; using default "
            "V key code",
            "v");
  return kDefaultPasteKey;
}

}  // namespace quelvo::paste
