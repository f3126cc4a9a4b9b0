"""End-to-end tests of the settings window's own chrome under Xvfb and openbox, once without and
once with a compositing manager (xcompmgr): the shell's window buttons leave room above the
sidebar's header, the frame GTK draws is one line, and the buttons fade under a dialog's scrim.
Pictures of each state go to QUELVO_SCREENS_DIR. Run inside dbus-run-session:
    window_chrome_e2e_test.py <path to quelvo>"""

import os
import sys
import unittest

from desktop import (APP_ID, MAIN_LAYOUT_SHOWN, START_TIMEOUT, Desktop, WebDriver, program_env,
                     remove_home, temp_home, wait_until)

QUELVO = None


def brightness(desktop, x, y, width, height):
    """The channel sums of the screen's box, pixel by pixel."""
    data = desktop.screen_rgb(x, y, width, height)
    return [data[i] + data[i + 1] + data[i + 2] for i in range(0, len(data) - 2, 3)]


class WindowChromeTest(unittest.TestCase):
    def run_on(self, compositor, tag):
        desktop = Desktop(compositor=compositor)
        self.addCleanup(desktop.close)
        home = temp_home()
        self.addCleanup(remove_home, home)
        data = os.path.join(home, "data", APP_ID)
        os.makedirs(data)
        with open(os.path.join(data, "config.json"), "w") as f:
            f.write('{"onboarding_completed": true}')
        driver = WebDriver(desktop, QUELVO, program_env(desktop.env, home))
        self.addCleanup(driver.quit)
        wait_until("the main layout", lambda: driver.execute(MAIN_LAYOUT_SHOWN),
                   timeout=START_TIMEOUT)
        # Where the page's origin lies on the screen: a real click on the drag band tells.
        driver.execute("window.__offset = null; document.addEventListener('mousedown', e =>"
                       " { window.__offset = [e.screenX - e.clientX, e.screenY - e.clientY] },"
                       " {capture: true, once: true})")
        window = wait_until("the settings window", lambda: desktop.find_window("Quelvo"))
        info = desktop.window_info(window)
        desktop.click(info["x"] + info["width"] // 2, info["y"] + 30)
        ox, oy = wait_until("the calibrating click", lambda: driver.execute(
            "return window.__offset"))
        buttons = driver.execute(
            "const s = getComputedStyle(document.documentElement);"
            "return [parseFloat(s.getPropertyValue('--window-buttons-right')),"
            " parseFloat(s.getPropertyValue('--window-buttons-bottom'))]")
        header = driver.element_rect(".sidebar-header")
        desktop.run(["xdotool", "mousemove", "5", str(info["y"] + info["height"] - 5)])
        desktop.save_screen(f"window-chrome-{tag}")

        with self.subTest("the buttons leave room above the header"):
            # The shell measured its buttons (they are no thinner than an icon) and the header
            # starts well below them.
            self.assertGreater(buttons[1], 28 + 16, buttons)
            self.assertGreaterEqual(header["y"] - buttons[1], 12, (header, buttons))

        with self.subTest("one frame line"):
            # Across the window's left edge at half its height: once the page's white starts,
            # no second line follows within the theme's resize margin.
            y = info["y"] + info["height"] // 2
            row = brightness(desktop, info["x"] - 2, y, 14, 1)
            inside = next(i for i, v in enumerate(row) if v >= 3 * 245)
            self.assertTrue(all(v >= 3 * 240 for v in row[inside:]), row)

        with self.subTest("a hovered button is drawn over the page"):
            # The buttons and the header below them, where the button's tooltip shows. A button
            # that GTK draws anew alone (the pointer entering or leaving it), and the place the
            # tooltip covered, must show the page again as it was, not the window's background.
            area = (int(ox), int(oy), int(buttons[0]) + 20, int(buttons[1]) + 80)
            before = brightness(desktop, *area)
            side = buttons[1] - 28  # the buttons' height: they start 28 px into the page
            desktop.run(["xdotool", "mousemove", str(int(ox + 28 + side / 2)),
                         str(int(oy + 28 + side / 2))])
            wait_until("the hovered close button to be drawn",
                       lambda: brightness(desktop, *area) != before)
            desktop.save_screen(f"window-chrome-{tag}-hover", settle=False)
            desktop.run(["xdotool", "mousemove", "5", str(info["y"] + info["height"] - 5)])
            wait_until("the page around the buttons to be as it was before the hover",
                       lambda: brightness(desktop, *area) == before)

        with self.subTest("the buttons fade under a dialog's scrim"):
            box = (int(ox + 28), int(oy + 28), int(buttons[0] - 28), int(buttons[1] - 28))
            bright = max(brightness(desktop, *box))
            driver.execute("const c = document.createElement('div'); c.className = 'confirm-scrim';"
                           "document.body.append(c)")
            self.assertEqual(driver.invoke("window|set_buttons_dimmed", {"dimmed": True}),
                             ["ok", None])
            dimmed = wait_until("the buttons to fade", lambda: (
                lambda v: v if v < bright - 90 else None)(max(brightness(desktop, *box))))
            desktop.save_screen(f"window-chrome-{tag}-scrim")
            self.assertLess(dimmed, bright - 90)
            driver.execute("document.querySelector('.confirm-scrim').remove()")
            self.assertEqual(driver.invoke("window|set_buttons_dimmed", {"dimmed": False}),
                             ["ok", None])
            wait_until("the buttons to be bright again",
                       lambda: max(brightness(desktop, *box)) >= bright - 6)

    def test_without_a_compositor(self):
        self.run_on(None, "no-compositor")

    def test_with_a_compositor(self):
        self.run_on(["xcompmgr", "-c"], "xcompmgr")


if __name__ == "__main__":
    QUELVO = sys.argv.pop(1)
    unittest.main(verbosity=2)
