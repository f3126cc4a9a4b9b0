"""End-to-end tests of the settings page's General view in the real main window under Xvfb and
openbox, driven by WebKitWebDriver, with a finished first run, the real X11 global shortcuts and
a PortAudio microphone that an ALSA configuration of the test's own provides.
Run inside dbus-run-session:  general_view_e2e_test.py <path to quelvo>"""

import ctypes
import glob
import os
import re
import subprocess
import sys
import time
import unittest

from desktop import DesktopTest, wait_until

QUELVO = None

# Runs in the page: the texts of the elements matching a selector.
TEXTS = "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)"

# Runs in the page: counts the page's asks for the status from now on. The page API sends every
# ask through the shell's message handler, whose postMessage is wrapped once for this.
COUNT_STATUS_ASKS = """
    const channel = window.webkit.messageHandlers.quelvo;
    if (window.__statusAsks === undefined) {
        const post = channel.postMessage.bind(channel);
        channel.postMessage = (message) => {
            if (message && message.cmd === 'get_status') window.__statusAsks += 1;
            return post(message);
        };
    }
    window.__statusAsks = 0;
"""
STATUS_ASKS = "return window.__statusAsks"

# The ALSA capture device the program's PortAudio host lists: it reads silence from a file.
MIC_NAME = "quelvo_e2e_mic"

# X11 modifier masks and the error a grab that another client holds answers.
SHIFT_MASK, CONTROL_MASK, BAD_ACCESS = 1, 4, 10


class _XErrorEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("display", ctypes.c_void_p),
                ("resourceid", ctypes.c_ulong), ("serial", ctypes.c_ulong),
                ("error_code", ctypes.c_ubyte), ("request_code", ctypes.c_ubyte),
                ("minor_code", ctypes.c_ubyte)]


_X_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(_XErrorEvent))


def x_grab_error(display, key, modifiers):
    """Grabs `key` with `modifiers` on the root window as a second X client and lets it go again;
    returns the X error code the grab answered, or 0 when it was granted."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XStringToKeysym.restype = ctypes.c_ulong
    x.XStringToKeysym.argtypes = [ctypes.c_char_p]
    x.XKeysymToKeycode.restype = ctypes.c_ubyte
    x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
    x.XGrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong,
                           ctypes.c_int, ctypes.c_int, ctypes.c_int]
    x.XUngrabKey.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_uint, ctypes.c_ulong]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    x.XSetErrorHandler.restype = ctypes.c_void_p
    errors = []
    handler = _X_ERROR_HANDLER(lambda _d, event: errors.append(event.contents.error_code) or 0)
    previous = x.XSetErrorHandler(handler)
    d = x.XOpenDisplay(display.encode())
    if not d:
        raise AssertionError(f"cannot open X display {display}")
    try:
        keycode = x.XKeysymToKeycode(d, x.XStringToKeysym(key.encode()))
        root = x.XDefaultRootWindow(d)
        x.XGrabKey(d, keycode, modifiers, root, 0, 1, 1)  # GrabModeAsync
        x.XSync(d, 0)
        if not errors:
            x.XUngrabKey(d, keycode, modifiers, root)
            x.XSync(d, 0)
        return errors[0] if errors else 0
    finally:
        x.XCloseDisplay(d)
        x.XSetErrorHandler(ctypes.c_void_p(previous))


class GeneralViewTest(DesktopTest):
    def setUp(self):
        self.start_desktop({"onboarding_completed": True})
        silence = os.path.join(self.home, "silence.raw")
        with open(silence, "wb") as f:
            f.write(bytes(32000))
        asound = os.path.join(self.home, "asound.conf")
        with open(asound, "w") as f:
            f.write(f'pcm.{MIC_NAME} {{ type file; slave.pcm "null"; file "/dev/null"; '
                    f'infile "{silence}"; format "raw" }}\n')
        self.env["ALSA_CONFIG_PATH"] = f"/usr/share/alsa/alsa.conf:{asound}"
        self.start_program(QUELVO, lambda: self.texts(".content-title") == ["General"],
                           "the General view")

    def assert_settles(self, what, read, expected, timeout=20):
        """Polls `read` until it answers `expected`; fails with the last answer otherwise."""
        last = []
        try:
            wait_until(what, lambda: last.append(read()) or last[-1] == expected, timeout=timeout)
        finally:
            self.assertEqual(last[-1], expected)

    def texts(self, css):
        return self.driver.execute(TEXTS, css)

    def ok(self, command, args=None):
        status, value = self.driver.invoke(command, args)
        self.assertEqual(status, "ok", value)
        return value

    def log_text(self):
        text = ""
        for name in glob.glob(os.path.join(self.data, "logs", "*.log")):
            with open(name, encoding="utf-8") as f:
                text += f.read()
        return text

    def test_view_renders_the_program_answers(self):
        wait_until("the General view's rows", lambda: self.texts(".settings-row-title") == [
            "Enable Quelvo", "Microphone", "Dictation", "Translate", "Ask", "Dictation polish",
            "Translate target"], timeout=20)
        # The shortcut rows show the program's stored hotkeys: fn, fn + Shift, fn + Control.
        config = self.ok("get_hotkey_config")
        self.assertEqual([config.get("transcribe_hotkey"), config["translate_hotkey"],
                          config["ask_hotkey"]], [None, "fn+Shift", "fn+Ctrl"])
        # The rows render before the program's answers arrive: each value is awaited.
        self.assert_settles("the shortcut keycaps", lambda: self.driver.execute(
            "return [...document.querySelectorAll('.shortcut-control')]"
            ".map(b => [...b.querySelectorAll('.keycap')].length)"), [1, 2, 2])
        # The switches show the program's states.
        enabled = self.ok("get_app_enabled")
        polish = self.ok("get_status")["llm_polish_enabled"]
        self.assert_settles("the switches", lambda: self.driver.execute(
            "return [...document.querySelectorAll('[role=switch]')]"
            ".map(s => [s.getAttribute('aria-label'), s.getAttribute('aria-checked')])"),
            [["Enable Quelvo", str(enabled).lower()], ["Dictation polish", str(polish).lower()]])
        self.assertEqual(self.ok("get_translate_target_language"), "English")
        self.assert_settles("the target language", lambda: self.texts(
            ".general-tab .dropdown-button-label"), ["English (US)"])

    def test_enable_switch_changes_the_program_state(self):
        self.assertIs(self.ok("get_app_enabled"), True)
        switch = "[role=switch][aria-label='Enable Quelvo']"
        self.driver.execute("document.querySelector(arguments[0]).click()", switch)
        wait_until("the program to be disabled", lambda: self.ok("get_app_enabled") is False)
        self.assertEqual(self.driver.execute(
            "return document.querySelector(arguments[0]).getAttribute('aria-checked')", switch),
            "false")
        self.driver.execute("document.querySelector(arguments[0]).click()", switch)
        wait_until("the program to be enabled again", lambda: self.ok("get_app_enabled") is True)

    def test_recorded_shortcut_is_stored_and_grabbed(self):
        # Nobody holds Control+Shift+K yet.
        self.assertEqual(x_grab_error(self.desktop.display, "k", CONTROL_MASK | SHIFT_MASK), 0)
        recorder = "[aria-label='Dictation shortcut: Click to change shortcut']"
        wait_until("the shortcut recorders", lambda: self.texts(recorder))
        self.driver.execute("document.querySelector(arguments[0]).click()", recorder)
        wait_until("the recorder to record", lambda: self.texts(
            "[aria-label='Dictation shortcut: Press a key combination...']"))
        chord = ["\ue009", "\ue008", "k"]  # Control, Shift, K
        actions = [{"type": "keyDown", "value": k} for k in chord]
        actions += [{"type": "keyUp", "value": k} for k in reversed(chord)]
        self.driver.session_request("POST", "/actions", {"actions": [
            {"type": "key", "id": "keyboard", "actions": actions}]})
        self.driver.session_request("DELETE", "/actions")
        wait_until("the recorded hotkey to be stored", lambda: self.ok(
            "get_hotkey_config").get("transcribe_hotkey") == "Ctrl+Shift+K", timeout=20)
        wait_until("the shortcut's registration in the log",
                   lambda: "Registered custom shortcut: Ctrl+Shift+K" in self.log_text())
        # The program holds the grab now: a second client's grab of the chord is refused.
        self.assertEqual(x_grab_error(self.desktop.display, "k", CONTROL_MASK | SHIFT_MASK),
                         BAD_ACCESS)

    def press(self, *keysyms):
        """Real keys through XTest, by their own keycodes: pressed in order, released in reverse."""
        codes = [self.desktop.keycode(k) for k in keysyms]
        self.desktop.run(["xdotool", "keydown", *codes], check=True)
        self.desktop.run(["xdotool", "keyup", *reversed(codes)], check=True)

    def record_with(self, row, *keysyms):
        """Starts the recorder of the row (0 Dictation, 1 Translate, 2 Ask) and holds the keys."""
        recorder = ".shortcut-control"
        wait_until("the shortcut recorders", lambda: len(self.texts(recorder)) == 3)
        started = "Hotkey recording mode: true"
        before = self.log_text().count(started)
        self.driver.execute("document.querySelectorAll(arguments[0])[arguments[1]].click()",
                            recorder, row)
        wait_until("the recorder to record",
                   lambda: self.texts("[aria-label$='Press a key combination...']"))
        # The native listener reports fn to the page only once the page has told it to.
        wait_until("the program to be in recording mode",
                   lambda: self.log_text().count(started) > before)
        self.press(*keysyms)

    def test_keys_show_by_their_linux_names_and_the_fn_key_records_only_as_fn(self):
        # fn shows as the key that plays it; the modifiers by their Linux names.
        self.assert_settles("the shortcut keycaps", lambda: self.driver.execute(
            "return [...document.querySelectorAll('.shortcut-control')]"
            ".map(b => [...b.querySelectorAll('.keycap')].map(k => k.textContent))"),
            [["Right Ctrl"], ["Right Ctrl", "Shift"], ["Right Ctrl", "Ctrl"]])
        # Right Ctrl (fn) with Left Shift records fn and Left Shift, not Right Ctrl as well.
        self.record_with(1, "Control_R", "Shift_L")
        self.assert_settles("the recorded Translate hotkey", lambda: self.ok(
            "get_hotkey_config").get("translate_hotkey"), "fn+LeftShift")
        self.assert_settles("the Translate keycaps", lambda: self.driver.execute(
            "return [...document.querySelectorAll('.shortcut-control')[1]"
            ".querySelectorAll('.keycap')].map(k => k.textContent)"), ["Right Ctrl", "Left Shift"])

    def test_altgr_is_refused_with_the_rows_error_line(self):
        self.record_with(2, "ISO_Level3_Shift", "k")
        self.assert_settles("the Ask row's error line", lambda: self.texts(".row-error"),
                            ["AltGr can't be part of a shortcut. Use Left Alt or Right Alt "
                             "instead."])
        self.assertEqual(self.ok("get_hotkey_config")["ask_hotkey"], "fn+Ctrl")
        # The recording has ended.
        self.assertEqual(self.texts("[aria-label$='Press a key combination...']"), [])

    def page_to_screen(self):
        """Where the page's origin lies on the screen: a real click on the drag band (which does
        nothing without a move) tells."""
        self.driver.execute("window.__offset = null; document.addEventListener('mousedown', e =>"
                            " { window.__offset = [e.screenX - e.clientX, e.screenY - e.clientY] },"
                            " {capture: true, once: true})")
        window = wait_until("the settings window", lambda: self.desktop.find_window("Quelvo"))
        info = self.desktop.window_info(window)
        self.desktop.click(info["x"] + info["width"] // 2, info["y"] + 30)
        return wait_until("the calibrating click", lambda: self.driver.execute(
            "return window.__offset"))

    def test_the_translate_target_list_answers_real_keys_and_a_click_elsewhere_only_closes_it(self):
        offset = self.page_to_screen()
        listbox_focused = ("const a = document.activeElement;"
                           " return !!a && a.getAttribute('role') === 'listbox'")
        self.driver.execute("document.querySelector('.dropdown-button').scrollIntoView();"
                            "document.querySelector('.dropdown-button').focus()")
        self.press("Down")
        wait_until("the open list to take the keys", lambda: self.driver.execute(listbox_focused))
        self.desktop.save_screen("general-translate-target-list-open")
        for key in ("Home", "j", "Return"):
            self.press(key)
        self.assert_settles("the target chosen by keys", lambda: self.ok(
            "get_translate_target_language"), "Japanese")
        self.assertEqual(self.texts(".dropdown-button-label"), ["Japanese"])
        self.press("Down")
        wait_until("the list open again", lambda: self.driver.execute(listbox_focused))
        self.press("End")
        # Escape by its keysym: its keycode (9) would be read as the key "9".
        self.desktop.run(["xdotool", "key", "Escape"], check=True)
        wait_until("Escape to close the list", lambda: not self.texts("[role=listbox]"))
        # A real click elsewhere while the list is open (on the Enable switch) closes the list
        # and nothing else; the next click reaches the switch.
        self.press("Down")
        wait_until("the list open again", lambda: self.driver.execute(listbox_focused))
        point = self.driver.execute(
            "const r = document.querySelector('[role=switch]').getBoundingClientRect();"
            "return [r.left + r.width / 2, r.top + r.height / 2]")
        self.assertTrue(self.ok("get_app_enabled"))
        self.desktop.click(int(offset[0] + point[0]), int(offset[1] + point[1]))
        wait_until("the click to close the list", lambda: not self.texts("[role=listbox]"))
        self.assertTrue(self.ok("get_app_enabled"))
        self.assertEqual(self.ok("get_translate_target_language"), "Japanese")
        self.desktop.click(int(offset[0] + point[0]), int(offset[1] + point[1]))
        self.assert_settles("the second click to reach the switch",
                            lambda: self.ok("get_app_enabled"), False)

    def test_an_open_list_closes_when_another_window_takes_the_focus(self):
        listbox_open = "return !!document.querySelector('[role=listbox]')"
        self.driver.execute("document.querySelector('.dropdown-button').scrollIntoView();"
                            "document.querySelector('.dropdown-button').focus()")
        self.press("Down")
        wait_until("the list to open", lambda: self.driver.execute(listbox_open))
        other = subprocess.Popen(["xmessage", "-title", "Another window", "-geometry", "+700+500",
                                  "another program"], env=self.desktop.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(other.wait, 10)
        self.addCleanup(other.terminate)
        window = wait_until("the other window", lambda: self.desktop.find_window("Another window"))
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(window)], check=True)
        wait_until("the page to lose the focus",
                   lambda: self.driver.execute("return document.hasFocus()") is False)
        wait_until("the list to close", lambda: not self.driver.execute(listbox_open))
        self.desktop.save_screen("general-list-closed-on-another-window")

    def tooltip_shown(self):
        """Whether a tooltip window is on the screen."""
        out = self.desktop.run(["xwininfo", "-root", "-children"])
        for window in re.findall(r"^\s+(0x[0-9a-f]+)", out, re.M):
            if "IsViewable" not in self.desktop.run(["xwininfo", "-id", window]):
                continue
            if "_NET_WM_WINDOW_TYPE_TOOLTIP" in self.desktop.run(
                    ["xprop", "-id", window, "_NET_WM_WINDOW_TYPE"]):
                return True
        return False

    def test_the_microphone_button_s_tooltip_is_not_drawn_over_its_open_list(self):
        offset = self.page_to_screen()
        rect = self.driver.execute(
            "const b = document.querySelector('.mic-button'); b.scrollIntoView();"
            "const r = b.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]")
        x, y = int(offset[0] + rect[0] + rect[2] / 2), int(offset[1] + rect[1] + rect[3] / 2)
        # The pointer rests on the button: its tooltip (below the pointer) names the device.
        self.desktop.run(["xdotool", "mousemove", str(x - 2), str(y)], check=True)
        self.desktop.run(["xdotool", "mousemove", str(x), str(y)], check=True)
        wait_until("the button's tooltip", self.tooltip_shown)
        self.desktop.run(["xdotool", "click", "1"], check=True)
        wait_until("the microphone list", lambda: self.texts("[role=listbox][aria-label=Microphones]"))
        # The pointer moves on the button and rests again: no tooltip comes over the open list,
        # for four times the toolkit's tooltip delay (0.5 s).
        self.desktop.run(["xdotool", "mousemove", str(x + 2), str(y)], check=True)
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            self.assertFalse(self.tooltip_shown(), "a tooltip shows over the open list")
            time.sleep(0.1)
        self.desktop.save_screen("general-microphone-list-open-without-tooltip")
        self.assertTrue(self.texts("[role=listbox][aria-label=Microphones]"))

    def test_microphone_list_shows_the_backend_devices(self):
        state = self.ok("get_microphone_selection_state")
        names = [d["name"] for d in state["devices"]]
        self.assertIn(MIC_NAME, names, state)
        # ALSA's "default" routes to wherever its configuration says: it is neither a device of
        # the list nor the system default's detail; the detail is a device of the list.
        self.assertNotIn("default", names, state)
        detail = state["devices"][0]["detail"]
        self.assertTrue(detail is None or detail in names[1:], state)
        self.assertNotEqual(self.texts(".mic-button-label"), ["default"])
        self.driver.execute("document.querySelector('.mic-button').click()")
        rows = wait_until("the microphone list",
                          lambda: self.texts("[role=listbox][aria-label=Microphones] .mic-row-text"))
        self.assertIn(MIC_NAME, rows)
        self.assertEqual(len(rows), len(state["devices"]), rows)

    def test_a_hidden_window_s_page_reports_hidden_and_asks_for_no_status_until_shown(self):
        visibility = "return document.visibilityState"
        self.driver.execute(COUNT_STATUS_ASKS)
        wait_until("the shown page's status poll", lambda: self.driver.execute(STATUS_ASKS) >= 1,
                   timeout=20)
        self.assertEqual(self.driver.execute(visibility), "visible")
        # Closed by its close button: the window hides.
        window = wait_until("the main window", lambda: self.desktop.find_window("Quelvo"))
        self.desktop.close_by_its_button(window)
        wait_until("the hidden page to report itself hidden",
                   lambda: self.driver.execute(visibility) == "hidden")
        self.driver.execute("window.__statusAsks = 0")
        # Three periods of the status poll (2 s): a page that went on polling asks at least twice.
        time.sleep(6)
        self.assertEqual(self.driver.execute(STATUS_ASKS), 0, "the hidden page polled the status")
        self.assertEqual(self.driver.execute(visibility), "hidden")
        # Shown again, it asks at once and polls on.
        self.ok("window|show")
        wait_until("the shown page to report itself visible",
                   lambda: self.driver.execute(visibility) == "visible")
        wait_until("the shown page to ask for the status again",
                   lambda: self.driver.execute(STATUS_ASKS) >= 2, timeout=20)


if __name__ == "__main__":
    QUELVO = sys.argv.pop(1)
    unittest.main(verbosity=2)
