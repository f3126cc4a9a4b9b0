#include "platform/linux/linux_status_bar.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>
// Xlib's macro would hide this program's Status type.
#undef Status

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "util/fs.h"

namespace quelvo::platform {

struct LinuxStatusBar::Icon {
  AppIndicator* indicator = nullptr;
  MenuHandler handler;
  std::string folder;  // the item's icon theme path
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
  g_dbus_connection_call(bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierWatcher",
                                       "IsStatusNotifierHostRegistered"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
                         on_host_answer, nullptr);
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
      file,
      std::string_view(reinterpret_cast<const char*>(image.png.data()), image.png.size()), 0644);
}

}  // namespace

LinuxStatusBar::LinuxStatusBar(std::shared_ptr<Shell> shell) : shell_(std::move(shell)) {}

LinuxStatusBar::~LinuxStatusBar() {
  for (auto& [_, icon] : icons_) g_object_unref(icon->indicator);
}

Status LinuxStatusBar::check_main_thread() const {
  if (!shell_->is_main_thread()) return fail("the status bar is used off the main thread");
  return {};
}

Status LinuxStatusBar::create_impl(const StatusIconDesc& desc, MenuHandler handler) {
  TRY(check_main_thread());
  TRY_ASSIGN(auto folder, icon_folder());
  TRY(write_icon_file(folder, desc.image));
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
  app_indicator_set_title(icons_.find(id)->second->indicator, std::string(tooltip).c_str());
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
