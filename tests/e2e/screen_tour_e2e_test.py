"""A tour of what the user sees, written as pictures into QUELVO_SCREENS_DIR: every view of the
settings window and the first-run flow, in the real main window under Xvfb and openbox, driven by
WebKitWebDriver. (The overlay while recording and the result panel are pictured by the dictation
test.) Each picture is taken once the view has rendered. Run inside dbus-run-session:
    screen_tour_e2e_test.py <path to quelvo>"""

import sys
import unittest

from desktop import DesktopTest, wait_until

QUELVO = None

TEXTS = "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)"


class ScreenTourTest(DesktopTest):
    def test_every_view_of_the_settings_window(self):
        self.start_desktop({"onboarding_completed": True, "debug_tab_enabled": True})
        self.start_program(QUELVO)
        picture = None
        for number, label in enumerate(["General", "Models", "Instructions", "About", "Debug"], 1):
            wait_until(f"the sidebar entry {label!r}", lambda: self.driver.execute(
                "const b = [...document.querySelectorAll('.nav-entry')]"
                ".find(e => e.textContent === arguments[0]); if (b) b.click(); return !!b", label))
            wait_until(f"the {label} view",
                       lambda: self.driver.execute(TEXTS, ".content-title") == [label])
            # Each view looks unlike the one before: the picture waits for the screen to show it.
            picture = self.desktop.save_screen(f"view-{number}-{label.lower()}", unlike=picture)

    def test_the_first_run(self):
        self.start_desktop()
        self.start_program(QUELVO, ready=lambda: self.driver.execute(
            "return !!document.querySelector('.onboarding-heading')"),
            what="the first-run flow's welcome")
        self.assertEqual(self.driver.execute(TEXTS, ".onboarding-heading"), ["Welcome to Quelvo"])
        self.desktop.save_screen("first-run-welcome")


    def test_a_settings_file_that_cannot_be_read(self):
        # One value of the wrong type makes the whole file unusable: the defaults are in use,
        # which includes the first run, and the window says so once.
        self.start_desktop({"onboarding_completed": "yes", "ask_prompt": "mine"})
        self.start_program(QUELVO, ready=lambda: self.driver.execute(
            "return !!document.querySelector('.settings-file-notice')"),
            what="the settings file notice")
        kept = f"{self.data}/config.json.unreadable"
        self.assertEqual(self.driver.execute(TEXTS, ".settings-file-notice-text"), [
            "Quelvo couldn't read its settings file, so the default settings are in use. "
            f"The old file was kept as {kept}."])
        with open(kept) as f:
            self.assertEqual(f.read(), '{"onboarding_completed": "yes", "ask_prompt": "mine"}')
        self.desktop.save_screen("settings-file-unreadable")


if __name__ == "__main__":
    QUELVO = sys.argv.pop(1)
    unittest.main(verbosity=2)
