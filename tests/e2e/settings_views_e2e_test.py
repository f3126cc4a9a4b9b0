"""End-to-end tests of the settings page's Models, Debug and About views in the real main window
under Xvfb and openbox, driven by WebKitWebDriver, with a finished first run.
Run inside dbus-run-session:  settings_views_e2e_test.py <path to quelvo>"""

import os
import sys
import unittest

from desktop import DesktopTest, wait_until

QUELVO = None

# Runs in the page: the texts of the elements matching a selector.
TEXTS = "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)"


class SettingsViewsTest(DesktopTest):
    def setUp(self):
        self.start_desktop({"onboarding_completed": True, "debug_tab_enabled": True})
        self.start_program(QUELVO)

    def texts(self, css):
        return self.driver.execute(TEXTS, css)

    def open_view(self, label):
        # The Debug entry joins the sidebar once its setting has been read.
        wait_until(f"the sidebar entry {label!r}", lambda: self.driver.execute(
            "const b = [...document.querySelectorAll('.nav-entry')]"
            ".find(e => e.textContent === arguments[0]); if (b) b.click(); return !!b", label))
        wait_until(f"the {label} view", lambda: self.texts(".content-title") == [label])

    def test_models_view_lists_the_built_in_catalogue(self):
        status, models = self.driver.invoke("get_models")
        self.assertEqual(status, "ok", models)
        speech = [m["name"] for m in models if m["category"] == "Stt"]
        language = [m["name"] for m in models if m["category"] == "Llm"]
        self.assertTrue(speech and language, models)
        self.open_view("Models")
        panel = "[role=tabpanel][aria-label='{}'] .model-name"
        wait_until("the speech models' cards",
                   lambda: self.texts(panel.format("Speech recognition")) == speech, timeout=20)
        self.assertEqual(self.texts(panel.format("Text polish (LLM)")), language)
        # Nothing is downloaded in a fresh data folder: every card offers its download.
        self.assertEqual(self.texts(".model-card .model-button"), ["Download"] * len(models))

    def test_debug_view_shows_the_program_log_lines(self):
        logs = os.path.join(self.data, "logs")
        self.open_view("Debug")
        self.driver.execute(
            "[...document.querySelectorAll('[role=tab]')].find(t => t.textContent === 'Log file').click()")
        lines = wait_until("the log lines", lambda: self.texts(".log-line"), timeout=20)
        names = [n for n in os.listdir(logs) if n.endswith(".log")]
        self.assertEqual(len(names), 1, names)
        with open(os.path.join(logs, names[0]), encoding="utf-8") as f:
            first = f.readline().rstrip("\n")
        self.assertEqual(lines[0], first)
        self.assertIn("[INFO]", first)
        self.assertEqual(self.texts(".debug-file"), [names[0]])

    def test_about_shows_the_version(self):
        self.open_view("About")
        wait_until("the version", lambda: self.texts(".about-version") == ["0.5.9"])
        self.assertEqual(self.texts(".about-link"), ["quelvo.app"])


if __name__ == "__main__":
    QUELVO = sys.argv.pop(1)
    unittest.main(verbosity=2)
