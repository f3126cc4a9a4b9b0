#include "platform/linux/linux_status_bar.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
// Xlib's macro would hide this program's Status type.
#undef Status

#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "util/fs.h"

namespace quelvo::platform {

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";

// The item's ToolTip property, which the library does not export, on the item's own object: a
// filter on the session bus connection that the library shares answers a host's Get of it, adds
// it to the library's answers to GetAll, and the NewToolTip signal announces a change. The
// filter runs on GDBus's own thread; the text is guarded by the mutex.
class ToolTipExport {
 public:
  ToolTipExport(GDBusConnection* bus, std::string path, std::string title)
      : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
        path_(std::move(path)),
        title_(std::move(title)) {
    filter_ = g_dbus_connection_add_filter(bus_, &ToolTipExport::filter, this, nullptr);
  }
  ToolTipExport(const ToolTipExport&) = delete;
  ToolTipExport& operator=(const ToolTipExport&) = delete;
  ~ToolTipExport() {
    // Once removed, the filter is not running and never runs again.
    g_dbus_connection_remove_filter(bus_, filter_);
    g_object_unref(bus_);
  }

  void set(std::string title) {
    {
      std::lock_guard lock(mutex_);
      if (title == title_) return;
      title_ = std::move(title);
    }
    g_dbus_connection_emit_signal(bus_, nullptr, path_.c_str(), kItemInterface, "NewToolTip",
                                  nullptr, nullptr);
  }

 private:
  // The value: icon name and pixmaps (none: the item's own icon), title and description (none).
  GVariant* value() {
    std::lock_guard lock(mutex_);
    return g_variant_new("(s@a(iiay)ss)", "",
                         g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), title_.c_str(),
                         "");
  }

  static std::string string_child(GDBusMessage* m, gsize at) {
    GVariant* body = g_dbus_message_get_body(m);
    if (!body || g_variant_n_children(body) <= at) return {};
    GVariant* child = g_variant_get_child_value(body, at);
    std::string text = g_variant_is_of_type(child, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(child, nullptr)
                           : "";
    g_variant_unref(child);
    return text;
  }

  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer self) {
    try {
      return static_cast<ToolTipExport*>(self)->handle(m, incoming);
    } catch (...) {
      return m;  // passed on as it is
    }
  }

  GDBusMessage* handle(GDBusMessage* m, bool incoming) {
    const auto type = g_dbus_message_get_message_type(m);
    if (incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_path(m), path_.c_str()) == 0 &&
        g_strcmp0(g_dbus_message_get_interface(m), kPropertiesInterface) == 0) {
      const char* member = g_dbus_message_get_member(m);
      if (g_strcmp0(member, "Get") == 0 && string_child(m, 0) == kItemInterface &&
          string_child(m, 1) == "ToolTip") {
        GDBusMessage* reply = g_dbus_message_new_method_reply(m);
        g_dbus_message_set_body(reply, g_variant_new("(v)", value()));
        g_dbus_connection_send_message(bus_, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                       nullptr);
        g_object_unref(reply);
        g_object_unref(m);
        return nullptr;  // answered here
      }
      if (g_strcmp0(member, "GetAll") == 0 && string_child(m, 0) == kItemInterface) {
        const char* sender = g_dbus_message_get_sender(m);
        std::lock_guard lock(mutex_);
        get_all_.emplace(sender ? sender : "", g_dbus_message_get_serial(m));
      }
      return m;
    }
    if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN) {
      const char* to = g_dbus_message_get_destination(m);
      {
        std::lock_guard lock(mutex_);
        if (get_all_.erase({to ? to : "", g_dbus_message_get_reply_serial(m)}) == 0) return m;
      }
      GVariant* body = g_dbus_message_get_body(m);
      if (!body || !g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv})"))) return m;
      GError* error = nullptr;
      GDBusMessage* copy = g_dbus_message_copy(m, &error);
      if (!copy) {
        g_clear_error(&error);
        return m;
      }
      GVariantBuilder all;
      g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
      GVariant* properties = g_variant_get_child_value(body, 0);
      GVariantIter it;
      g_variant_iter_init(&it, properties);
      const gchar* key = nullptr;
      GVariant* v = nullptr;
      while (g_variant_iter_next(&it, "{&sv}", &key, &v)) {
        if (g_strcmp0(key, "ToolTip") != 0) g_variant_builder_add(&all, "{sv}", key, v);
        g_variant_unref(v);
      }
      g_variant_unref(properties);
      g_variant_builder_add(&all, "{sv}", "ToolTip", value());
      g_dbus_message_set_body(copy, g_variant_new("(a{sv})", &all));
      g_object_unref(m);
      return copy;
    }
    return m;
  }

  GDBusConnection* bus_;
  guint filter_ = 0;
  const std::string path_;
  std::mutex mutex_;
  std::string title_;                                  // guarded by mutex_
  std::set<std::pair<std::string, guint32>> get_all_;  // guarded by mutex_
};

// The object path that the library exports an item of this id on.
std::string item_path(std::string_view id) {
  std::string clean(id);
  for (char& c : clean) {
    if (!g_ascii_isalnum(c)) c = '_';
  }
  return fmt::format("/org/ayatana/NotificationItem/{}", clean);
}

}  // namespace

struct LinuxStatusBar::Icon {
  AppIndicator* indicator = nullptr;
  MenuHandler handler;
  std::string folder;  // the item's icon theme path
  std::unique_ptr<ToolTipExport> tooltip;
};

namespace {

// What an item's "activate" signal hands on: the selection is posted to the main loop, so the
// handler (which replaces this very menu) runs after the signal has returned.
struct Activation {
  std::weak_ptr<Shell> shell;
  MenuHandler handler;
  std::string id;
  bool quit = false;
};

void on_activate(GtkMenuItem* item, gpointer data) {
  // A click on a radio item also activates the item of its group that it unchecks; only the
  // checked one is the choice.
  if (GTK_IS_RADIO_MENU_ITEM(item) && !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item))) {
    return;
  }
  auto* a = static_cast<Activation*>(data);
  auto shell = a->shell.lock();
  if (!shell) return;
  if (a->quit) {
    shell->post([weak = a->shell] {
      if (auto s = weak.lock()) s->request_exit(0);
    });
  } else {
    shell->post([handler = a->handler, id = a->id] { handler(id); });
  }
}

void free_activation(gpointer data, GClosure*) {
  delete static_cast<Activation*>(data);
}

GtkWidget* build_menu(const Menu& menu, const std::weak_ptr<Shell>& shell,
                      const MenuHandler& handler) {
  GtkWidget* gtk_menu = gtk_menu_new();
  // The exclusive choices of this menu: one radio group.
  GSList* group = nullptr;
  std::vector<std::pair<GtkWidget*, bool>> states;
  for (const auto& e : menu) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuEntryKind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntryKind::Check:
        if (e.exclusive) {
          item = gtk_radio_menu_item_new_with_label(group, e.text.c_str());
          group = gtk_radio_menu_item_get_group(GTK_RADIO_MENU_ITEM(item));
        } else {
          item = gtk_check_menu_item_new_with_label(e.text.c_str());
        }
        states.emplace_back(item, e.checked);
        break;
      case MenuEntryKind::Submenu:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_menu(e.children, shell, handler));
        break;
      case MenuEntryKind::Item:
      case MenuEntryKind::Quit:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(item, e.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), item);
  }
  // The states before any signal is connected: setting a state activates the item (a radio
  // group starts with its first item checked, and checking another unchecks it).
  for (auto [item, checked] : states) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
  }
  GList* items = gtk_container_get_children(GTK_CONTAINER(gtk_menu));
  std::size_t at = 0;
  for (GList* l = items; l; l = l->next, ++at) {
    const auto& e = menu[at];
    if (e.kind == MenuEntryKind::Item || e.kind == MenuEntryKind::Check ||
        e.kind == MenuEntryKind::Quit) {
      auto* a = new Activation{shell, handler, e.id, e.kind == MenuEntryKind::Quit};
      g_signal_connect_data(l->data, "activate", G_CALLBACK(on_activate), a, free_activation,
                            GConnectFlags{});
    }
  }
  g_list_free(items);
  gtk_widget_show_all(gtk_menu);
  return gtk_menu;
}

constexpr std::string_view kTarget = "quelvo_app_lib::platform";

// Whether the screen has an XEmbed system tray, where the library shows its fallback icon.
bool has_xembed_tray() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  auto name = fmt::format("_NET_SYSTEM_TRAY_S{}", DefaultScreen(x));
  Atom selection = gdk_x11_get_xatom_by_name_for_display(display, name.c_str());
  return XGetSelectionOwner(x, selection) != None;
}

void on_host_answer(GObject* bus, GAsyncResult* result, gpointer) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  bool host = false;
  if (reply) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    host = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
           g_variant_get_boolean(value);
    if (value) g_variant_unref(value);
    g_variant_unref(reply);
  }
  if (host || has_xembed_tray()) return;
  log::warn(kTarget,
            "No status-bar host runs on this desktop (no StatusNotifierWatcher with a host on the "
            "session bus, and no system tray): the Quelvo icon, with its microphone menu and Quit "
            "Quelvo, shows nowhere. On GNOME, install and enable the AppIndicator extension "
            "(gnome-shell-extension-appindicator); the settings window stays reachable by "
            "starting Quelvo again");
}

// Asks the session bus, without waiting for the answer, whether a host shows status-notifier
// items; the answer logs one warning when nothing will show the icon.
void check_for_host() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    if (!has_xembed_tray()) log::warn(kTarget, "No session bus: the Quelvo icon shows nowhere");
    return;
  }
  g_dbus_connection_call(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, on_host_answer,
      nullptr);
  g_object_unref(bus);
}

// The folder of the icons' images, files that the status-bar host, another process, reads: the
// item's icon theme path, where a host looks up the item's icon name when the user's theme has
// no icon of that name.
Result<std::string> icon_folder() {
  auto folder = std::filesystem::path(g_get_user_runtime_dir()) /
                fmt::format("quelvo-{}", ::getuid()) / "status-icons";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  return folder.string();
}

// Writes the image's PNG under its icon name, so that a lookup of the name by a host finds it.
Status write_icon_file(const std::string& folder, const StatusIconImage& image) {
  auto file = std::filesystem::path(folder) / (image.icon_name + ".png");
  return util::write_file_atomic(
      file, std::string_view(reinterpret_cast<const char*>(image.png.data()), image.png.size()),
      0644);
}

}  // namespace

LinuxStatusBar::LinuxStatusBar(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

LinuxStatusBar::~LinuxStatusBar() {
  for (auto& [_, icon] : icons_) {
    icon->tooltip.reset();
    g_object_unref(icon->indicator);
  }
}

Status LinuxStatusBar::check_main_thread() const {
  if (!shell_->is_main_thread()) return fail("the status bar is used off the main thread");
  return {};
}

Status LinuxStatusBar::create_impl(const StatusIconDesc& desc, MenuHandler handler) {
  TRY(check_main_thread());
  TRY_ASSIGN(auto folder, icon_folder());
  // Every image the item may show lies in its folder before the item exists: a host (and the
  // fallback icon's theme) reads the folder once and finds a file added later only seconds
  // after, showing a missing image meanwhile.
  TRY(write_icon_file(folder, desc.image));
  for (const auto& image : desc.later_images) TRY(write_icon_file(folder, image));
  // The fallback icon, drawn by this process where no host shows items, looks the name up in
  // the default theme.
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), folder.c_str());
  auto icon = std::make_unique<Icon>();
  icon->handler = std::move(handler);
  icon->folder = folder;
  const char* program = g_get_prgname();
  auto indicator_id = fmt::format("{}-{}", program ? program : "quelvo", desc.id);
  icon->indicator =
      app_indicator_new_with_path(indicator_id.c_str(), desc.image.icon_name.c_str(),
                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, folder.c_str());
  if (!icon->indicator) return fail("the status-bar indicator could not be created");
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    icon->tooltip = std::make_unique<ToolTipExport>(bus, item_path(indicator_id), desc.tooltip);
    g_object_unref(bus);
  }
  app_indicator_set_title(icon->indicator, desc.tooltip.c_str());
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(icon->indicator, GTK_MENU(build_menu(desc.menu, shell_, icon->handler)));
  icons_.emplace(desc.id, std::move(icon));
  if (icons_.size() == 1) check_for_host();
  return {};
}

bool LinuxStatusBar::has_icon_impl(std::string_view id) {
  return check_main_thread() && icons_.contains(id);
}

Status LinuxStatusBar::set_menu_impl(std::string_view id, const Menu& menu) {
  TRY(check_main_thread());
  auto& icon = *icons_.find(id)->second;
  app_indicator_set_menu(icon.indicator, GTK_MENU(build_menu(menu, shell_, icon.handler)));
  return {};
}

Status LinuxStatusBar::set_tooltip_impl(std::string_view id, std::string_view tooltip) {
  TRY(check_main_thread());
  auto& icon = *icons_.find(id)->second;
  app_indicator_set_title(icon.indicator, std::string(tooltip).c_str());
  if (icon.tooltip) icon.tooltip->set(std::string(tooltip));
  return {};
}

Status LinuxStatusBar::set_image_impl(std::string_view id, const StatusIconImage& image) {
  TRY(check_main_thread());
  auto& icon = *icons_.find(id)->second;
  TRY(write_icon_file(icon.folder, image));
  app_indicator_set_icon_full(icon.indicator, image.icon_name.c_str(), "Quelvo");
  return {};
}

}  // namespace quelvo::platform
