"""The status-bar item as a user meets it, on a real status-bar host: xfce4-panel with only its
notification area, on its own settings daemon, above the throw-away desktop. Its pictures go into
QUELVO_SCREENS_DIR. Run inside dbus-run-session:
    status_bar_host_e2e_test.py <path to quelvo>"""

import glob
import os
import subprocess
import sys
import time
import unittest

from desktop import START_TIMEOUT, DesktopTest, bus_name_owner, log_text, wait_until

QUELVO = None

PANEL_HEIGHT = 32
# One panel along the top of the screen that holds the notification area and nothing else, so
# that the item is the only thing drawn on it.
PANEL_CONFIG = f"""<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="{PANEL_HEIGHT}"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""


class StatusBarItemTest(DesktopTest):
    def start_panel(self):
        """xfce4-panel with PANEL_CONFIG, and the settings daemon it reads it from, both with the
        test's home: nothing of the machine's own panel settings is read or written."""
        config = os.path.join(self.home, "panel-config")
        channel = os.path.join(config, "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(channel)
        with open(os.path.join(channel, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_CONFIG)
        env = dict(self.desktop.env, HOME=self.home, XDG_CONFIG_HOME=config,
                   XDG_CACHE_HOME=os.path.join(self.home, "panel-cache"),
                   XDG_DATA_HOME=os.path.join(self.home, "panel-data"))
        daemons = glob.glob("/usr/lib/*/xfce4/xfconf/xfconfd")
        self.assertTrue(daemons, "xfconfd is not installed (./dev setup installs xfce4-panel)")
        for command, name in (([daemons[0]], "org.xfce.Xfconf"),
                              (["xfce4-panel"], "org.kde.StatusNotifierWatcher")):
            process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            self.addCleanup(self.end, process)
            wait_until(f"{command[0]} to own {name} on the session bus",
                       lambda: process.poll() is None and bus_name_owner(env, name),
                       timeout=START_TIMEOUT)

    @staticmethod
    def end(process):
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()

    def item_centre(self):
        """The middle of what is drawn on the panel, which is the item alone; None while the
        panel shows only its background (the colour at its right end)."""
        width = self.desktop.width
        strip = self.desktop.screen_rgb(0, 0, width, PANEL_HEIGHT)
        background = strip[(PANEL_HEIGHT // 2 * width + width - 1) * 3:][:3]
        columns = set()
        for y in range(PANEL_HEIGHT):
            for x in range(width):
                p = strip[(y * width + x) * 3:][:3]
                if max(abs(a - b) for a, b in zip(p, background)) > 48:
                    columns.add(x)
        if not columns:
            return None
        return (min(columns) + max(columns)) // 2, PANEL_HEIGHT // 2

    def item_picture(self, centre):
        x, y = centre
        return self.desktop.screen_rgb(max(0, x - 12), y - 12, 24, 24)

    def shown_window_of_type(self, kind):
        """A viewable top-level window whose _NET_WM_WINDOW_TYPE is `kind`, or None."""
        out = self.desktop.run(["xwininfo", "-root", "-children"])
        for line in out.splitlines():
            window = line.strip().split(" ", 1)[0]
            if not window.startswith("0x"):
                continue
            kinds = self.desktop.run(["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"])
            if kind in kinds and "IsViewable" in self.desktop.run(["xwininfo", "-id", window]):
                return window
        return None

    def tooltip_on_hover(self, centre):
        """The tooltip's window once the pointer rests on the item. A toolkit starts its tooltip on
        a motion over the widget: the pointer moves by a pixel each second, as a resting hand does,
        so a motion that reached the item before the host had laid it out anew counts again."""
        moved = [0.0, 0]

        def shown():
            window = self.shown_window_of_type("_NET_WM_WINDOW_TYPE_TOOLTIP")
            if window is None and time.monotonic() - moved[0] > 1.0:
                moved[1] = 1 - moved[1]
                self.desktop.run(["xdotool", "mousemove", str(centre[0] + moved[1]),
                                  str(centre[1])], check=True)
                moved[0] = time.monotonic()
            return window

        return shown

    def test_the_host_shows_the_items_tooltip_and_its_menu_disables_it(self):
        self.start_desktop({"onboarding_completed": True})
        self.start_panel()
        self.start_program(QUELVO)
        centre = wait_until("the item on the panel", self.item_centre, timeout=START_TIMEOUT)
        # The item is drawn in full once two looks agree.
        enabled = wait_until("the item's icon to settle", lambda: (
            lambda a, b: a if a == b else None)(self.item_picture(centre), self.item_picture(centre)))

        # Resting the pointer on the item shows its tooltip.
        wait_until("the item's tooltip", self.tooltip_on_hover(centre))
        self.desktop.save_screen("status-bar-tooltip")

        # A click opens the item's menu; its second entry disables Quelvo.
        self.desktop.click(*centre)
        wait_until("the item's menu", lambda: self.shown_window_of_type("_MENU"))
        self.desktop.save_screen("status-bar-menu")
        for key in ("Down", "Down", "Return"):
            self.desktop.run(["xdotool", "key", key], check=True)
        wait_until("the menu to close", lambda: not self.shown_window_of_type("_MENU"))
        self.desktop.run(["xdotool", "mousemove", "640", "600"], check=True)
        wait_until("Quelvo to be disabled", lambda: "Quelvo disabled" in log_text(self.data))
        # The icon the item shows now is the struck-through one.
        wait_until("the item's icon to change", lambda: self.item_picture(centre) != enabled)
        wait_until("the disabled item's tooltip", self.tooltip_on_hover(centre))
        self.desktop.save_screen("status-bar-disabled-tooltip")


if __name__ == "__main__":
    QUELVO = sys.argv.pop(1)
    unittest.main(verbosity=2)
