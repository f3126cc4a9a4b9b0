// The pasteboard on X11: the CLIPBOARD selection through GTK, on the main thread.
#include <X11/extensions/Xfixes.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#undef Status

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>

#include "platform/linux/linux_addons.h"
#include "platform/linux/linux_desktop.h"

namespace quelvo::platform {
namespace {

constexpr std::string_view kTransientType = "org.nspasteboard.TransientType";
constexpr std::string_view kConcealedType = "org.nspasteboard.ConcealedType";
constexpr std::string_view kSecretHintType = "x-kde-passwordManagerHint";
// One answer of the selection owner (the target list, or one target's bytes). Large targets come
// in pieces (INCR), about 40 MB/s measured, so a minute's worth of megabytes fits well.
constexpr auto kOwnerAnswerLimit = std::chrono::seconds(2);
// The target list's entry index of the plain text, which GTK answers under every text target.
constexpr guint kTextInfo = G_MAXUINT;
// How long the content put back after a paste is withheld from unstamped requests of the target
// and from the clients that took the selection over during the paste.
constexpr auto kWithholdWindow = std::chrono::seconds(5);

// The requestor window and time of the selection request being answered now; none when the
// answer is not for a request of another window (GTK answers it inside the request's event).
std::optional<std::pair<unsigned long, guint32>> current_request() {
  GdkEvent* event = gtk_get_current_event();
  if (!event) return std::nullopt;
  std::optional<std::pair<unsigned long, guint32>> out;
  if (event->type == GDK_SELECTION_REQUEST && event->selection.requestor &&
      GDK_IS_X11_WINDOW(event->selection.requestor)) {
    out.emplace(gdk_x11_window_get_xid(event->selection.requestor), event->selection.time);
  }
  gdk_event_free(event);
  return out;
}

// Whether X time `a` is before `b` (server times wrap around after 49 days).
bool time_before(guint32 a, guint32 b) {
  return static_cast<gint32>(a - b) < 0;
}

GtkClipboard* clipboard() {
  return gdk_display_get_default() ? gtk_clipboard_get(GDK_SELECTION_CLIPBOARD) : nullptr;
}

std::string atom_name(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// Runs nested iterations of the main loop until `done` or the limit; false on the limit. The
// requests to the owner finish through the loop, so the main thread stays responsive meanwhile.
template <typename F>
bool iterate_until(F&& done, std::chrono::milliseconds limit) {
  bool expired = false;
  guint timer = g_timeout_add(
      static_cast<guint>(limit.count()),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// What one asynchronous request to the owner hands back; shared with GTK's callback, which may
// still come after the request was given up.
struct Answer {
  bool done = false;
  std::optional<std::string> data;
  std::string type;
  int format = 8;
  std::vector<std::string> targets;  // for the target list
};

// Asks the owner for one target; none when it did not answer in time.
std::shared_ptr<Answer> request(GtkClipboard* cb, const std::string& target) {
  auto answer = std::make_shared<Answer>();
  gtk_clipboard_request_contents(
      cb, gdk_atom_intern(target.c_str(), FALSE),
      [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
        std::unique_ptr<std::shared_ptr<Answer>> ref(static_cast<std::shared_ptr<Answer>*>(data));
        Answer& a = **ref;
        gint length = gtk_selection_data_get_length(selection);
        if (length >= 0) {
          const guchar* bytes = gtk_selection_data_get_data(selection);
          a.data.emplace(reinterpret_cast<const char*>(bytes), bytes ? length : 0);
          a.type = atom_name(gtk_selection_data_get_data_type(selection));
          a.format = gtk_selection_data_get_format(selection);
          GdkAtom* atoms = nullptr;
          gint n = 0;
          if (gtk_selection_data_get_targets(selection, &atoms, &n)) {
            for (gint i = 0; i < n; ++i) a.targets.push_back(atom_name(atoms[i]));
            g_free(atoms);
          }
        }
        a.done = true;
      },
      new std::shared_ptr<Answer>(answer));
  if (!iterate_until([&] { return answer->done; }, kOwnerAnswerLimit)) return nullptr;
  return answer;
}

}  // namespace

bool is_selection_meta_target(std::string_view target) {
  return target == "TARGETS" || target == "TIMESTAMP" || target == "MULTIPLE" ||
         target == "SAVE_TARGETS" || target == "DELETE";
}

struct LinuxPasteboard::Entry {
  std::string target;  // the plain-text type stands for every text target
  std::string bytes;
  std::string reply_type;  // the type the owner answered with; the target when empty
  int format = 8;
};

// What GTK serves while this program owns the selection; GTK frees it when ownership ends.
struct LinuxPasteboard::Offer {
  LinuxPasteboard* owner = nullptr;
  std::vector<std::shared_ptr<const Entry>> entries;
  std::optional<Withhold> withhold;

  // Whether a request of this client at this time is refused (the content put back after a
  // paste, for that paste's late request or a manager that would keep it for that request).
  bool refuses(unsigned long client, guint32 time) const {
    if (!withhold) return false;
    const bool early = std::chrono::steady_clock::now() < withhold->until;
    if (withhold->target_client != 0 && client == withhold->target_client) {
      if (time != GDK_CURRENT_TIME && withhold->restored_at) {
        return time_before(time, *withhold->restored_at);
      }
      return early;
    }
    return early && std::ranges::find(withhold->keepers, client) != withhold->keepers.end();
  }
};

LinuxPasteboard::LinuxPasteboard(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {
  const char* name =
      gdk_display_get_default() ? gdk_display_get_name(gdk_display_get_default()) : nullptr;
  watch_ = XOpenDisplay(name);
  if (!watch_) return;
  int error_base = 0;
  if (!XFixesQueryExtension(watch_, &fixes_event_base_, &error_base)) {
    XCloseDisplay(watch_);
    watch_ = nullptr;
    return;
  }
  // The server's resource mask and this program's client base, from the connection setup
  // (Xlib's public display record names them private4 and private3: resource_mask and
  // resource_base in Xlibint.h).
  resource_mask_ = reinterpret_cast<_XPrivDisplay>(watch_)->private4;
  if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
    Display* own = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    own_client_ = reinterpret_cast<_XPrivDisplay>(own)->private3 & ~resource_mask_;
  }
  XFixesSelectSelectionInput(
      watch_, DefaultRootWindow(watch_), XInternAtom(watch_, "CLIPBOARD", False),
      XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
          XFixesSelectionClientCloseNotifyMask);
  XSync(watch_, False);
}

LinuxPasteboard::~LinuxPasteboard() {
  if (watch_) XCloseDisplay(watch_);
}

std::int64_t LinuxPasteboard::change_count_impl() {
  auto counted = run_on_gtk_thread<std::int64_t>(*shell_, [this]() -> Result<std::int64_t> {
    // GTK confirms every ownership it takes with a round trip, so this program's latest write
    // has been handled, and its event queued here, before the watching connection's round trip.
    std::lock_guard lock(watch_mutex_);
    drain_watch();
    return changes_;
  });
  // A main thread that does not answer: a count that matches no earlier one.
  return counted ? *counted : -1;
}

void LinuxPasteboard::drain_watch() {
  if (!watch_) return;
  XSync(watch_, False);
  while (XPending(watch_) > 0) {
    XEvent event;
    XNextEvent(watch_, &event);
    if (event.type != fixes_event_base_ + XFixesSelectionNotify) continue;
    ++changes_;
    const auto& e = *reinterpret_cast<XFixesSelectionNotifyEvent*>(&event);
    if (e.subtype != XFixesSetSelectionOwnerNotify || e.owner == None) continue;
    const unsigned long client = client_of(e.owner);
    if (client == own_client_) {
      own_owned_at_ = static_cast<std::uint32_t>(e.timestamp);
    } else if (std::ranges::find(paste_owners_, client) == paste_owners_.end()) {
      paste_owners_.push_back(client);
    }
  }
}

std::optional<std::vector<PasteboardItem>> LinuxPasteboard::items_impl() {
  return content_impl().items;
}

PasteboardContent LinuxPasteboard::content_impl() {
  auto read = run_on_gtk_thread<PasteboardContent>(
      *shell_, [this] { return Result<PasteboardContent>(read_items()); });
  if (!read) return {std::nullopt, read.error()};
  return std::move(*read);
}

std::optional<PasteboardTextReads> LinuxPasteboard::text_reads_impl() {
  return PasteboardTextReads{text_reads_.load(), offered_.load()};
}

PasteboardContent LinuxPasteboard::read_items() {
  GtkClipboard* cb = clipboard();
  if (!cb) return {};
  // The target list is asked of the owner each time (GTK's cached list may be an earlier
  // owner's until its owner-change event has been handled).
  auto targets = request(cb, "TARGETS");
  if (!targets) {
    return {std::nullopt, fmt::format("the clipboard's owner did not list its types within {} s",
                                      kOwnerAnswerLimit.count())};
  }
  // No owner, or one that lists nothing: an empty pasteboard.
  std::vector<PasteboardItem> items;
  PasteboardItem item;
  bool silent = false;
  std::string incomplete;
  for (const auto& target : targets->targets) {
    if (is_selection_meta_target(target)) continue;
    bool listed = false;
    for (const auto& e : item) listed = listed || e.type == target;
    if (listed) continue;
    auto answer = silent ? nullptr : request(cb, target);
    if (!answer) {
      // An owner that stops answering: this target and those not read yet yield no data.
      if (!silent) {
        incomplete = fmt::format("the clipboard's owner did not hand over {} within {} s", target,
                                 kOwnerAnswerLimit.count());
      }
      silent = true;
      item.push_back({target, std::nullopt});
      continue;
    }
    if (answer->data) {
      Reply reply{answer->type, answer->format};
      if (reply.type == target && reply.format == 8) {
        replies_.erase(target);
      } else {
        replies_.insert_or_assign(target, std::move(reply));
      }
    }
    item.push_back({target, std::move(answer->data)});
  }
  if (!item.empty()) items.push_back(std::move(item));
  return {std::move(items), std::move(incomplete)};
}

void LinuxPasteboard::clear_contents_impl() {
  (void)run_on_gtk_thread(*shell_, [this]() -> Status {
    clear_now();
    return {};
  });
}

void LinuxPasteboard::clear_now() {
  entries_.clear();
  GtkClipboard* cb = clipboard();
  if (!cb) return;
  if (current_offer_) {
    gtk_clipboard_clear(cb);
  } else {
    // Another program's content: the selection is left without an owner, which is empty.
    gtk_selection_owner_set_for_display(gdk_display_get_default(), nullptr, GDK_SELECTION_CLIPBOARD,
                                        GDK_CURRENT_TIME);
  }
}

bool LinuxPasteboard::replace_items_impl(std::vector<PasteboardItem> items) {
  auto replaced =
      run_on_gtk_thread<bool>(*shell_, [this, items = std::move(items)]() mutable -> Result<bool> {
        if (items.empty()) {
          clear_now();
          return true;
        }
        // The new offer replaces the present one in one ownership change.
        entries_.clear();
        return write_now(std::move(items));
      });
  return replaced && *replaced;
}

std::optional<std::string> LinuxPasteboard::plain_text_impl() {
  auto text = run_on_gtk_thread<std::optional<std::string>>(
      *shell_, []() -> Result<std::optional<std::string>> {
        GtkClipboard* cb = clipboard();
        if (!cb) return std::optional<std::string>();
        auto answer = request(cb, "UTF8_STRING");
        if (!answer) return std::optional<std::string>();
        return std::move(answer->data);
      });
  return text ? std::move(*text) : std::nullopt;
}

void LinuxPasteboard::watch_paste_target_impl() {
  (void)run_on_gtk_thread(*shell_, [this]() -> Status {
    std::lock_guard lock(watch_mutex_);
    target_client_ = 0;
    if (!watch_) return {};
    drain_watch();
    paste_owners_.clear();
    Window focus = None;
    int revert = 0;
    XGetInputFocus(watch_, &focus, &revert);
    if (focus == PointerRoot || focus == None) {
      // Without a window manager the keys go to the window under the pointer.
      Window root = None, child = None;
      int rx, ry, wx, wy;
      unsigned int mask;
      XQueryPointer(watch_, DefaultRootWindow(watch_), &root, &child, &rx, &ry, &wx, &wy, &mask);
      focus = child;
    }
    if (focus != None && focus != PointerRoot && client_of(focus) != own_client_) {
      target_client_ = client_of(focus);
    }
    return {};
  });
}

bool LinuxPasteboard::restore_after_paste_impl(std::vector<PasteboardItem> items) {
  auto restored =
      run_on_gtk_thread<bool>(*shell_, [this, items = std::move(items)]() mutable -> Result<bool> {
        Withhold withhold;
        {
          std::lock_guard lock(watch_mutex_);
          drain_watch();
          withhold.target_client = target_client_;
          withhold.keepers = paste_owners_;
          target_client_ = 0;
          paste_owners_.clear();
        }
        withhold.until = std::chrono::steady_clock::now() + kWithholdWindow;
        if (items.empty()) {
          // Nothing to withhold: an empty selection answers nobody.
          clear_now();
          return true;
        }
        entries_.clear();
        if (!write_now(std::move(items), withhold)) return false;
        // The server time of this ownership: the target's requests stamped before it stem from
        // the paste keystroke or earlier.
        std::lock_guard lock(watch_mutex_);
        own_owned_at_.reset();
        drain_watch();
        if (current_offer_ && current_offer_->withhold) {
          current_offer_->withhold->restored_at = own_owned_at_;
        }
        return true;
      });
  return restored && *restored;
}

void LinuxPasteboard::put(Entry entry) {
  if (entry.target == kConcealedType) put({std::string(kSecretHintType), "secret", {}, 8});
  for (auto& e : entries_) {
    if (e->target == entry.target) {
      e = std::make_shared<const Entry>(std::move(entry));
      return;
    }
  }
  entries_.push_back(std::make_shared<const Entry>(std::move(entry)));
}

bool LinuxPasteboard::set_string_impl(std::string_view text, std::string_view type) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return false;
  auto set = run_on_gtk_thread<bool>(
      *shell_, [this, type = std::string(type), text = std::string(text)]() -> Result<bool> {
        put({type, text, {}, 8});
        return offer();
      });
  return set && *set;
}

bool LinuxPasteboard::write_items_impl(std::vector<PasteboardItem> items) {
  // Items of several megabytes: moved, never copied, on their way to the offer.
  auto written =
      run_on_gtk_thread<bool>(*shell_, [this, items = std::move(items)]() mutable -> Result<bool> {
        return write_now(std::move(items));
      });
  return written && *written;
}

bool LinuxPasteboard::write_now(std::vector<PasteboardItem> items,
                                std::optional<Withhold> withhold) {
  for (auto& item : items) {
    for (auto& e : item) {
      if (!e.data || e.data->size() > static_cast<std::size_t>(INT_MAX)) continue;
      auto reply = replies_.find(e.type);
      put({e.type, std::move(*e.data), reply == replies_.end() ? std::string() : reply->second.type,
           reply == replies_.end() ? 8 : reply->second.format});
    }
  }
  return offer(std::move(withhold));
}

bool LinuxPasteboard::offer(std::optional<Withhold> withhold) {
  GtkClipboard* cb = clipboard();
  if (!cb) return false;
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  for (guint i = 0; i < entries_.size(); ++i) {
    const auto& target = entries_[i]->target;
    if (target == kPasteboardTypeString) {
      gtk_target_list_add_text_targets(list, kTextInfo);
    } else {
      gtk_target_list_add(list, gdk_atom_intern(target.c_str(), FALSE), 0, i);
    }
  }
  gint n = 0;
  GtkTargetEntry* table = gtk_target_table_new_from_list(list, &n);
  gtk_target_list_unref(list);
  auto* offer = new Offer{this, entries_, std::move(withhold)};
  // The offer being replaced is cleared by GTK now; that is no loss of ownership.
  current_offer_ = nullptr;
  gboolean set = gtk_clipboard_set_with_data(
      cb, table, static_cast<guint>(n),
      [](GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
        auto* o = static_cast<Offer*>(data);
        auto request = current_request();
        const unsigned long client = request ? o->owner->client_of(request->first) : 0;
        if (request && o->refuses(client, request->second)) return;
        if (info == kTextInfo) {
          // During a paste only the target's reads count (a requestor that is not known counts).
          const unsigned long target = o->owner->target_client_;
          if (!request || target == 0 || client == target) o->owner->text_reads_.fetch_add(1);
          for (const auto& e : o->entries) {
            if (e->target != kPasteboardTypeString) continue;
            gtk_selection_data_set_text(selection, e->bytes.data(),
                                        static_cast<gint>(e->bytes.size()));
            return;
          }
          return;
        }
        if (info >= o->entries.size()) return;
        const Entry& e = *o->entries[info];
        const std::string& type = e.reply_type.empty() ? e.target : e.reply_type;
        gtk_selection_data_set(selection, gdk_atom_intern(type.c_str(), FALSE), e.format,
                               reinterpret_cast<const guchar*>(e.bytes.data()),
                               static_cast<gint>(e.bytes.size()));
      },
      [](GtkClipboard*, gpointer data) {
        // Another program took the selection (or it was cleared): nothing of this program's
        // entry stays for later writes to add to.
        auto* o = static_cast<Offer*>(data);
        if (o->owner->current_offer_ == o) {
          o->owner->current_offer_ = nullptr;
          o->owner->offered_.store(false);
          o->owner->entries_.clear();
        }
        delete o;
      },
      offer);
  gtk_target_table_free(table, n);
  if (!set) {
    delete offer;
    return false;
  }
  current_offer_ = offer;
  offered_.store(true);
  // A clipboard manager may keep restored content after the program ends, not a transient entry.
  bool transient = false;
  for (const auto& e : entries_) transient = transient || e->target == kTransientType;
  if (!transient) gtk_clipboard_set_can_store(cb, nullptr, 0);
  return true;
}

}  // namespace quelvo::platform
