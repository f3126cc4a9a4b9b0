#include "platform/linux/linux_status_bar.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/fs.h"

namespace quelvo::platform {

struct LinuxStatusBar::Icon {
  AppIndicator* indicator = nullptr;
  MenuHandler handler;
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

void on_activate(GtkMenuItem*, gpointer data) {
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
  for (const auto& e : menu) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case MenuEntryKind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case MenuEntryKind::Check:
        item = gtk_check_menu_item_new_with_label(e.text.c_str());
        // Before the signal is connected: setting the state activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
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
    if (e.kind == MenuEntryKind::Item || e.kind == MenuEntryKind::Check ||
        e.kind == MenuEntryKind::Quit) {
      auto* a = new Activation{shell, handler, e.id, e.kind == MenuEntryKind::Quit};
      g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), a, free_activation,
                            GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(gtk_menu), item);
  }
  gtk_widget_show_all(gtk_menu);
  return gtk_menu;
}

// The image as a file that the status-bar host, another process, can read.
Result<std::string> write_icon_file(std::string_view id, std::span<const std::uint8_t> png) {
  auto folder =
      std::filesystem::path(g_get_user_runtime_dir()) / fmt::format("quelvo-{}", ::getuid());
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(fmt::format("cannot create {}: {}", folder.string(), ec.message()));
  auto file = folder / fmt::format("status-icon-{}.png", id);
  TRY(util::write_file_atomic(
      file, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()), 0644));
  return file.string();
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
  TRY_ASSIGN(auto icon_file, write_icon_file(desc.id, desc.png));
  auto icon = std::make_unique<Icon>();
  icon->handler = std::move(handler);
  const char* program = g_get_prgname();
  auto indicator_id = fmt::format("{}-{}", program ? program : "quelvo", desc.id);
  icon->indicator = app_indicator_new(indicator_id.c_str(), icon_file.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!icon->indicator) return fail("the status-bar indicator could not be created");
  app_indicator_set_title(icon->indicator, desc.tooltip.c_str());
  app_indicator_set_status(icon->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(icon->indicator, GTK_MENU(build_menu(desc.menu, shell_, icon->handler)));
  icons_.emplace(desc.id, std::move(icon));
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

}  // namespace quelvo::platform
