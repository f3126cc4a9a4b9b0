"""End-to-end tests of the GTK shell: the real main window under Xvfb and openbox, driven by
WebKitWebDriver. Run inside dbus-run-session:  shell_e2e_test.py <path to quelvo>"""

import subprocess
import sys
import unittest

import os

from desktop import (APP_ID, TIME_SCALE, DesktopTest, bus_name_owner, last_log_lines, load_factor,
                     log_text, png_icon_argb, wait_until, window_class, window_icons)

QUELVO = None


class ShellTest(DesktopTest):
    def setUp(self):
        self.start_desktop()
        self.start_program(QUELVO, lambda: self.driver.execute(
            "const r = document.getElementById('root'); return !!r && r.childElementCount > 0"),
            "the settings page to render")

    def main_window(self):
        return wait_until("the main window", lambda: self.desktop.find_window("Quelvo"))

    def test_page_loads_from_own_scheme_and_invokes_own_command(self):
        self.assertEqual(self.driver.url(), "quelvo://app/index.html")
        self.assertEqual(self.driver.execute("return location.origin"), "quelvo://app")
        self.assertEqual(self.driver.invoke("get_app_enabled"), ["ok", True])
        self.assertEqual(self.driver.invoke("app|version"), ["ok", "0.5.9"])
        # An unknown command and a bad argument come back as the handler's texts.
        self.assertEqual(self.driver.invoke("get_App_enabled"),
                         ["err", "Command get_App_enabled not found"])
        status, text = self.driver.invoke("set_app_enabled", {"enabled": "true"})
        self.assertEqual(status, "err")
        self.assertTrue(text.startswith("invalid args `enabled` for command `set_app_enabled`: "),
                        text)

    def test_main_window_carries_the_application_icon_and_class(self):
        # The build renders the icon next to bin/; the window's is the 32 x 32 one.
        rendered = os.path.join(os.path.dirname(QUELVO), "..", "icons", "32x32.png")
        window = self.main_window()
        icons = window_icons(self.desktop, window)
        self.assertTrue(png_icon_argb(rendered) in icons, "the window's icons are not the "
                        f"application icon; it has {[(w, h) for w, h, _ in icons]}")
        # The packages' desktop entry names this class as its StartupWMClass.
        self.assertEqual(window_class(self.desktop, window), "Quelvo")

    def test_emitted_event_reaches_the_page(self):
        payload = self.driver.execute_async("""
            const api = window.__QUELVO__;
            api.event.listen('app-enabled-changed', (e) => done(e.payload))
              .then(() => api.invoke('set_app_enabled', {enabled: false}))
              .catch((e) => done('failed: ' + e));
        """)
        self.assertIs(payload, False)
        self.assertEqual(self.driver.invoke("get_app_enabled"), ["ok", False])

    def test_operations_outside_the_grants_are_refused(self):
        for key in ["window|hide", "window|set_size", "process|exit", "event|emit",
                    "clipboard|clear"]:
            with self.subTest(key=key):
                self.assertEqual(self.driver.invoke(key),
                                 ["err", f"Command {key} not allowed by ACL"])
        # Granted operations of the settings page pass.
        self.assertEqual(self.driver.invoke("window|show"), ["ok", None])

    def test_foreign_inline_script_is_blocked_and_own_inline_script_runs(self):
        outcome = self.driver.execute_async("""
            // Every violation is kept: the page's own analytics client may meet the policy
            // meanwhile too.
            const violated = [];
            document.addEventListener('securitypolicyviolation',
                                      (e) => { violated.push(e.violatedDirective); });
            const s = document.createElement('script');
            s.textContent = 'window.__foreign = 1;';
            document.head.appendChild(s);
            setTimeout(() => done([window.__foreign === undefined, violated]), 200);
        """)
        self.assertEqual(outcome[0], True, "the foreign inline script ran")
        self.assertTrue(any(d.startswith("script-src") for d in outcome[1]), outcome)
        # The overlay page's own inline script is in the policy and runs.
        self.driver.session_request("POST", "/url", {"url": "quelvo://app/overlay.html"})
        # Under load the navigation has been seen to answer before the page's script ran.
        wait_until("the overlay page's inline script to define updateState", lambda: (
            self.driver.execute("return typeof window.updateState") == "function"))

    def test_a_desktop_without_a_status_bar_host_is_named_once_in_the_log(self):
        # This desktop has no status-notifier host and no system tray: the icon shows nowhere.
        warning = "No status-bar host runs on this desktop"
        wait_until("the warning", lambda: warning in log_text(self.data), timeout=20)
        # The menu is built again on a toggle; the warning stays one.
        self.assertEqual(self.driver.invoke("set_app_enabled", {"enabled": False}), ["ok", None])
        self.assertEqual(self.driver.invoke("set_app_enabled", {"enabled": True}), ["ok", None])
        self.assertEqual(log_text(self.data).count(warning), 1)
        self.assertIn("gnome-shell-extension-appindicator", log_text(self.data))

    def test_closing_hides_the_window_and_a_second_launch_shows_it(self):
        window = self.main_window()
        wait_until("the main window to be mapped", lambda: (
            lambda i: i if i["map_state"] == "IsViewable" else None)(
                self.desktop.window_info(window)))
        self.desktop.close_by_its_button(window)
        # The page keeps running while hidden.
        self.assertEqual(self.driver.invoke("get_app_enabled"), ["ok", True])
        # A second launch asks the running one to show its window and ends; one that goes on
        # running is a second instance, and what it said tells why.
        second = subprocess.Popen([QUELVO], env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        try:
            _, said = second.communicate(timeout=30 * TIME_SCALE * load_factor())
        except subprocess.TimeoutExpired:
            second.kill()
            _, said = second.communicate()
            self.fail(f"the second launch did not end. {self.instance_state()}\n"
                      f"It said: {said.strip()[:2000]}")
        self.assertEqual(second.returncode, 0, f"{said}\n{self.instance_state()}")
        self.assertIn("already running", said, self.instance_state())
        wait_until("the main window to show again",
                   lambda: self.desktop.window_info(window)["map_state"] == "IsViewable")

    def instance_state(self):
        """Who holds the program's name on the session bus, and the running program's last log
        lines: what a failed second launch is judged by."""
        # Each launch writes a log of its own: their warnings say how each one's claim went.
        logs = os.path.join(self.data, "logs")
        warnings = []
        for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
            with open(os.path.join(logs, name), errors="replace") as f:
                warnings += [f"{name}: {line.rstrip()}" for line in f
                             if "[WARN]" in line or "[ERROR]" in line][:10]
        return (f"The owner of {APP_ID} on the session bus: "
                f"{bus_name_owner(self.env, APP_ID) or 'none'}\nThe launches' warnings:\n"
                + "\n".join(warnings) + f"\n{last_log_lines(self.data)}")


if __name__ == "__main__":
    QUELVO = sys.argv.pop(1)
    unittest.main(verbosity=2)
