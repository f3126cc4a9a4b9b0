// The GTK shell's floating panels as X maps them, watched from a display connection of the test's
// own: a shaped panel is mapped once far off the screen when it is created (a compositing manager
// then knows it as shaped before it ever shows) and hidden again, and a prepared panel is mapped
// off the screen and moved into place, still mapped, by its show.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "overlay/overlay.h"
#include "platform/linux/linux_shell.h"

#include <gdk/gdkx.h>
// Xlib's macro would hide this program's Status type.
#undef Status

namespace quelvo::platform {
namespace {

// What happened to one window: its maps and unmaps, each with where the window was then.
struct Step {
  bool mapped = false;
  int x = 0, y = 0;
};

// The X window of the program's own GTK window titled `title`; 0 when there is none.
Window xid_of(const std::string& title) {
  Window found = 0;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    if (gdk && gtk_window_get_title(w) && title == gtk_window_get_title(w)) {
      found = gdk_x11_window_get_xid(gdk);
    }
  }
  g_list_free(all);
  return found;
}

class Watcher {
 public:
  Watcher() : x_(XOpenDisplay(nullptr)) {
    if (!x_) return;
    XSelectInput(x_, DefaultRootWindow(x_), SubstructureNotifyMask);
    XSync(x_, False);
  }
  ~Watcher() {
    if (x_) XCloseDisplay(x_);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  bool open() const { return x_ != nullptr; }

  // Lets GTK send what it has to, then reads every event so far; the maps and unmaps of the
  // window `w` since the last call.
  std::vector<Step> steps(Window w) {
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    XSync(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), False);
    XSync(x_, False);
    std::vector<Step> out;
    while (XPending(x_) > 0) {
      XEvent e;
      XNextEvent(x_, &e);
      if (e.type == CreateNotify && e.xcreatewindow.window == w) {
        place_ = {false, e.xcreatewindow.x, e.xcreatewindow.y};
      } else if (e.type == ConfigureNotify && e.xconfigure.window == w) {
        place_ = {false, e.xconfigure.x, e.xconfigure.y};
      } else if (e.type == MapNotify && e.xmap.window == w) {
        out.push_back({true, place_.x, place_.y});
      } else if (e.type == UnmapNotify && e.xunmap.window == w) {
        out.push_back({false, place_.x, place_.y});
      }
    }
    return out;
  }
  // Where the window `w` is now, as its events said.
  Step place(Window w) {
    (void)steps(w);
    return place_;
  }

 private:
  Display* x_;
  Step place_;
};

bool off_screen(const Step& s) {
  return s.x + overlay::kOverlayWidth <= 0 || s.y + overlay::kOverlayHeight <= 0;
}

TEST(LinuxPanelMap, AShapedPanelIsFirstMappedAwayAndAPreparedOneMovesIntoPlaceMapped) {
  Watcher watcher;
  ASSERT_TRUE(watcher.open()) << "cannot open the display";
  auto created = LinuxShell::create();
  ASSERT_TRUE(created) << created.error();
  auto shell = *created;
  shell->set_page_context({});
  const std::string title = "Probe Panel";
  ASSERT_TRUE(shell->create_window(
      overlay::floating_panel_desc("panel", "panel.html", title,
                                   {overlay::kOverlayWidth, overlay::kOverlayHeight}, {100, 100})));

  // Created: mapped away once and hidden again, never on the screen.
  const Window panel = xid_of(title);
  ASSERT_NE(panel, 0u) << "no window is titled " << title;
  auto at_creation = watcher.steps(panel);
  auto maps = [](const std::vector<Step>& steps) {
    std::vector<Step> out;
    for (const auto& s : steps) {
      if (s.mapped) out.push_back(s);
    }
    return out;
  };
  ASSERT_EQ(maps(at_creation).size(), 1u) << "the panel was not mapped once at its creation";
  EXPECT_TRUE(off_screen(maps(at_creation)[0]))
      << "first mapped at " << at_creation[0].x << "," << at_creation[0].y;
  EXPECT_FALSE(at_creation.back().mapped) << "the panel stays mapped after its creation";
  EXPECT_EQ(shell->is_visible("panel"), false);

  // Shown: mapped where it was put.
  ASSERT_TRUE(shell->set_position("panel", {400, 300}));
  ASSERT_TRUE(shell->show("panel"));
  auto shown = maps(watcher.steps(panel));
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].x, 400);
  EXPECT_EQ(shown[0].y, 300);
  ASSERT_TRUE(shell->hide("panel"));
  (void)watcher.steps(panel);

  // Prepared: mapped away, and hidden to the program; its position is kept for the show, which
  // moves it into place without mapping it again.
  ASSERT_TRUE(shell->set_position("panel", {500, 200}));
  ASSERT_TRUE(shell->prepare("panel"));
  auto prepared = watcher.steps(panel);
  ASSERT_EQ(prepared.size(), 1u);
  EXPECT_TRUE(prepared[0].mapped && off_screen(prepared[0]))
      << "prepared at " << prepared[0].x << "," << prepared[0].y;
  EXPECT_EQ(shell->is_visible("panel"), false);
  ASSERT_TRUE(shell->set_position("panel", {520, 210}));
  EXPECT_TRUE(watcher.steps(panel).empty());
  ASSERT_TRUE(shell->show("panel"));
  EXPECT_TRUE(watcher.steps(panel).empty()) << "the show mapped the prepared panel again";
  EXPECT_EQ(shell->is_visible("panel"), true);
  auto place = watcher.place(panel);
  EXPECT_EQ(place.x, 520);
  EXPECT_EQ(place.y, 210);
}

}  // namespace
}  // namespace quelvo::platform
