"""End-to-end tests of the settings page's Models, Debug and About views and of its window (the
window buttons, the drag band, the font, the toasts) in the real main window under Xvfb and
openbox, driven by WebKitWebDriver and real pointer input (XTest), with a finished first run.
Run inside dbus-run-session:  settings_views_e2e_test.py <path to quelvo>"""

import os
import re
import sys
import unittest

from desktop import DesktopTest, wait_until

# Runs in the page: records each primary press that reaches the page, with its page position and
# whether it landed in the sidebar's header.
RECORD_PRESSES = """
window.__presses = [];
document.addEventListener('mousedown', e => window.__presses.push(
    [e.clientX, e.clientY, !!e.target.closest('.sidebar-header')]), true);
"""

QUELVO = None

# Runs in the page: the texts of the elements matching a selector.
TEXTS = "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)"


# The desktop's UI font as GTK's settings name it (a face that no page style names itself).
DESKTOP_FONT = "DejaVu Serif"


class SettingsViewsTest(DesktopTest):
    def setUp(self):
        self.start_desktop({"onboarding_completed": True, "debug_tab_enabled": True})
        gtk = os.path.join(self.home, "config", "gtk-3.0")
        os.makedirs(gtk)
        with open(os.path.join(gtk, "settings.ini"), "w") as f:
            f.write(f"[Settings]\ngtk-font-name={DESKTOP_FONT} 11\n")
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

    def test_debug_events_draw_each_line_of_a_record_on_a_row_of_its_own(self):
        self.open_view("Debug")
        # The events as the native side delivers them to the page: a polished text with a
        # paragraph, an error over two lines, and a record after them.
        self.driver.execute("""
            const dispatch = window.__QUELVO_INTERNALS__.dispatch;
            dispatch('debug-llm-polish', {duration_ms: 900, original: 'first part second part',
                                          polished: 'First part.\\n\\nSecond part.'});
            dispatch('debug-transcription-error', 'decoder failed\\nat frame 12');
            dispatch('debug-recording-start', {mode: 'transcribe'});
        """)
        wait_until("the three records", lambda: "Recording started" in self.texts(".debug-detail"))
        rows = self.driver.execute("""
            const list = document.querySelector('.debug-events').getBoundingClientRect();
            return [...document.querySelectorAll('.debug-event-line, .debug-subline')].map(r => {
                const b = r.getBoundingClientRect();
                return [r.textContent, b.top - list.top, b.height, r.scrollHeight];
            });
        """)
        self.desktop.save_screen("debug-events-with-line-breaks")
        # The rows' texts without the timestamps that start the records' first lines.
        texts = [re.sub(r"^\d\d:\d\d:\d\d\.\d{3}", "", r[0]) for r in rows]
        self.assertEqual(texts, [
            "DebugDebug log started", "LLM PolishCompleted in 900ms",
            'Original: "first part second part"', 'Polished: "First part.', "", 'Second part."',
            "DictationError: decoder failed", "at frame 12", "RecordingRecording started"], rows)
        # Each row is one line of 17 px, right under the one before, and its text fits it.
        first = rows[0][1]
        for i, (text, top, height, content) in enumerate(rows):
            self.assertEqual((text, top, height), (text, first + 17 * i, 17), rows)
            self.assertLessEqual(content, 17, f"the row {text!r} is drawn over the rows below it")
        self.assertEqual(self.driver.execute(
            "return document.querySelector('.debug-events').getBoundingClientRect().height"),
            17 * len(rows))

    def window(self):
        window = wait_until("the settings window on the screen",
                            lambda: self.desktop.find_window("Quelvo"))
        return window, self.desktop.window_info(window)

    def maximised(self, window):
        state = self.desktop.run(["xprop", "-id", str(window), "_NET_WM_STATE"])
        return "_NET_WM_STATE_MAXIMIZED_VERT" in state and "_NET_WM_STATE_MAXIMIZED_HORZ" in state

    def press_count(self):
        return self.driver.execute("return window.__presses.length")

    def click_page(self, x, y):
        """A real click at page position (x, y); answers the press as the page saw it."""
        before = self.press_count()
        window, info = self.window()
        self.desktop.click(info["x"] + self.offset[0] + x, info["y"] + self.offset[1] + y)
        wait_until(f"the click at page position {x}, {y} to reach the page",
                   lambda: self.press_count() > before)
        return self.driver.execute("return window.__presses[window.__presses.length - 1]")

    def calibrate(self):
        """Where the page's origin lies in the window: a click in the content area tells."""
        self.driver.execute(RECORD_PRESSES)
        # The drag band: a click without a move does nothing there.
        x, y = int(self.driver.execute("return window.innerWidth") / 2), 30
        _, info = self.window()
        before = self.press_count()
        self.desktop.click(info["x"] + x, info["y"] + y)
        wait_until("the calibrating click to reach the page", lambda: self.press_count() > before)
        px, py, _ = self.driver.execute("return window.__presses[0]")
        self.offset = (x - px, y - py)

    def test_window_buttons_leave_the_sidebar_header_free(self):
        self.calibrate()
        header = self.driver.element_rect(".sidebar-header")
        mark = self.driver.element_rect(".sidebar-mark")
        # Every corner of the header and of its mark reaches the page: none is under a window
        # button (the close button would hide the window instead).
        left, top = header["x"] + 2, header["y"] + 2
        right, bottom = header["x"] + header["width"] - 3, header["y"] + header["height"] - 3
        points = [(left, top), (right, top), (left, bottom), (right, bottom)]
        points += [(mark["x"] + dx, mark["y"] + dy) for dx in (1, mark["width"] - 2)
                   for dy in (1, mark["height"] - 2)]
        for x, y in points:
            px, py, _ = self.click_page(int(x), int(y))
            self.assertEqual((px, py), (int(x), int(y)))
        window, _ = self.window()
        self.assertFalse(self.maximised(window))

    def test_a_double_click_on_the_drag_band_toggles_maximise_and_a_drag_moves_the_window(self):
        self.calibrate()
        window, info = self.window()
        width = self.driver.execute("return window.innerWidth")

        def band():
            _, info = self.window()
            return (info["x"] + self.offset[0] + width - 120, info["y"] + self.offset[1] + 20)

        def double_click():
            x, y = band()
            self.desktop.run(["xdotool", "mousemove", str(x), str(y), "click", "--repeat", "2",
                              "--delay", "80", "1"], check=True)

        double_click()
        wait_until("the window to be maximised after a double click on the drag band",
                   lambda: self.maximised(window))
        width = self.driver.execute("return window.innerWidth")
        double_click()
        wait_until("the window to be restored after a second double click",
                   lambda: not self.maximised(window))
        width = wait_until("the restored width", lambda: (lambda w: w if w < 1200 else None)(
            self.driver.execute("return window.innerWidth")))
        # Pressing, moving and releasing on the band moves the window by as much.
        _, start = self.window()
        x, y = band()
        self.desktop.run(["xdotool", "mousemove", str(x), str(y), "mousedown", "1",
                          "mousemove", str(x + 30), str(y + 20)], check=True)

        steps = iter(range(1000))

        def follows():
            # The window manager takes over once the page has asked for the drag: the pointer
            # keeps moving down and to the right until the window follows it.
            step = min(next(steps), 100)
            self.desktop.run(["xdotool", "mousemove", str(x + 30 + 3 * step),
                              str(y + 20 + 2 * step)], check=True)
            i = self.window()[1]
            return i if i["x"] > start["x"] and i["y"] > start["y"] else None

        try:
            wait_until("the window to follow the pointer while the band is held", follows)
        finally:
            self.desktop.run(["xdotool", "mouseup", "1"], check=True)
        self.assertFalse(self.maximised(window))

    def test_tab_goes_through_the_sidebar_before_the_content(self):
        self.calibrate()  # a real click gives the window the keyboard
        wait_until("the Debug entry", lambda: "Debug" in self.texts(".nav-entry"))
        focused = []
        describe = ("const e = document.activeElement;"
                    "return e.classList.contains('nav-entry') ? 'nav:' + e.textContent :"
                    " e.closest('.content') ? 'content' : e.tagName + '.' + e.className")
        for _ in range(6):
            before = len(focused)
            self.desktop.run(["xdotool", "key", "Tab"], check=True)
            # Each Tab moves the focus somewhere new.
            focused.append(wait_until("the focus to move with Tab", lambda: (
                lambda d: d if not focused or d != focused[-1] else None)(self.driver.execute(describe))))
            self.assertEqual(len(focused), before + 1)
        self.assertEqual(focused, ["nav:General", "nav:Models", "nav:Instructions", "nav:About",
                                   "nav:Debug", "content"])

    def test_one_font_face_for_the_whole_page(self):
        families = lambda css: self.driver.execute(
            "return getComputedStyle(document.querySelector(arguments[0])).fontFamily", css)
        body = families("body")
        # The desktop's UI font first, the system's UI face after it.
        self.assertTrue(body.startswith(f'"{DESKTOP_FONT}", system-ui'), body)
        self.open_view("Instructions")
        editor = wait_until("the prompt editor", lambda: self.driver.execute(
            "return !!document.querySelector('.prompt-field')"), timeout=20)
        self.assertTrue(editor)
        self.assertEqual(families(".prompt-field"), body)
        self.assertEqual(families(".content-title"), body)

    def test_toasts_stay_clear_of_the_views_title_and_tabs(self):
        self.open_view("Models")
        wait_until("the Models view's tabs", lambda: self.texts("[role=tab]"), timeout=20)
        # A toast as the toast host draws one, with the page's own style sheet and layout.
        self.driver.execute(
            "const c = document.createElement('div'); c.className = 'toast-column';"
            "c.innerHTML = '<div class=\"toast error shown\"><span class=\"toast-message\">"
            "Download failed: Couldn\\'t connect to server, and a long explanation after it that"
            " needs the toast\\'s whole width</span></div>'; document.body.append(c)")
        box = self.driver.element_rect(".toast")
        for css in (".content-title", "[role=tablist]"):
            other = self.driver.element_rect(css)
            apart = (box["y"] >= other["y"] + other["height"] or other["y"] >= box["y"] + box["height"]
                     or box["x"] >= other["x"] + other["width"] or other["x"] >= box["x"] + box["width"])
            self.assertTrue(apart, f"the toast {box} covers {css} {other}")

    def test_about_shows_the_version(self):
        self.open_view("About")
        wait_until("the version", lambda: self.texts(".about-version") == ["0.5.9"])
        self.assertEqual(self.texts(".about-link"), ["quelvo.app"])


if __name__ == "__main__":
    QUELVO = sys.argv.pop(1)
    unittest.main(verbosity=2)
