"""A whole dictation on the Linux backend: the program runs on a throw-away desktop with the
synthetic SenseVoice model as its active model and a recording as its microphone (ALSA's file
plugin), another GTK program's text field has the focus, and the fn key (Control_R) is held and
released through XTest. The recognised text must land in that field, in the mode of the keys held,
and the clipboard must hold what it held before. One run has a language model active whose answer
differs from what it is given (the llama-server stand-in, steered by its model file), so that a
dictation that went the way of Ask would type another text. Run inside dbus-run-session:
    dictation_e2e_test.py <quelvo> <entry_probe> <speech fixtures folder> <llama-server stand-in>"""

import json
import os
import queue
import shutil
import struct
import subprocess
import sys
import threading
import time
import unittest
import wave

from desktop import TIME_SCALE, DesktopTest, install_speech_model, wait_until

QUELVO = ENTRY_PROBE = FIXTURES = STANDIN = None
CLIPBOARD_BEFORE = "words the user copied before"
MODEL_ANSWER = "An answer from the language model."


def write_steered_model(path, steering):
    """A GGUF (version 3) file that the llama-server stand-in loads: the tiny model's metadata
    and its one f32 tensor, plus the string values of `steering` (keys under "standin.")."""
    def text(s):
        data = s.encode()
        return struct.pack("<Q", len(data)) + data

    metadata = {"general.architecture": "llama", "general.name": "tiny", **steering}
    out = b"GGUF" + struct.pack("<IQQ", 3, 1, len(metadata))
    for key, value in metadata.items():
        out += text(key) + struct.pack("<I", 8) + text(value)  # 8: string
    out += text("token_embd.weight") + struct.pack("<IQIQ", 1, 8, 0, 0)  # one dim of 8, f32
    out += b"\0" * (-len(out) % 32) + b"\0" * 32
    with open(path, "wb") as f:
        f.write(out)


def lines_of(stream):
    """A queue that receives the lines of `stream` from a reader thread."""
    lines = queue.Queue()

    def read():
        for line in stream:
            lines.put(line.rstrip("\n"))

    threading.Thread(target=read, daemon=True).start()
    return lines


def wait_for_line(lines, what, predicate, timeout, context=lambda: ""):
    """The first line of `lines` that `predicate` accepts, within `timeout` seconds; a failure
    also tells `context()`. The bound is stretched by TIME_SCALE."""
    timeout *= TIME_SCALE
    deadline = time.monotonic() + timeout
    seen = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}; "
                                 f"lines seen: {seen}\n{context()}")
        try:
            line = lines.get(timeout=left)
        except queue.Empty:
            continue
        seen.append(line)
        if predicate(line):
            return line


class DictationTest(DesktopTest):
    def setUp(self):
        self.start_desktop()
        self.processes = []
        # The program reads other programs over the accessibility bus.
        self.env.pop("NO_AT_BRIDGE", None)
        self.app_dir = self.data
        self.install_model()
        self.env["ALSA_CONFIG_PATH"] = "/usr/share/alsa/alsa.conf:" + self.microphone_conf()

    def tearDown(self):
        for p in reversed(self.processes):
            if p.stdin:
                p.stdin.close()
            p.terminate()
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)

    def install_model(self, config=None):
        install_speech_model(FIXTURES, self.app_dir)
        self.write_config({})

    def write_config(self, extra):
        with open(os.path.join(self.app_dir, "config.json"), "w") as f:
            json.dump({"active_stt_model": "sensevoice-small", **extra}, f)

    def program_with_standin(self):
        """The program in a folder of its own whose llama-server is the stand-in: the executable
        (linked, or copied across file systems), links to every other file beside it."""
        folder = os.path.join(self.home, "program")
        os.makedirs(folder)
        source = os.path.dirname(os.path.abspath(QUELVO))
        for name in os.listdir(source):
            if name == "llama-server":
                continue
            if name == os.path.basename(QUELVO):
                try:
                    os.link(QUELVO, os.path.join(folder, name))
                except OSError:
                    shutil.copy2(QUELVO, os.path.join(folder, name))
            else:
                os.symlink(os.path.join(source, name), os.path.join(folder, name))
        shutil.copy2(STANDIN, os.path.join(folder, "llama-server"))
        return os.path.join(folder, os.path.basename(QUELVO))

    def install_answering_model(self):
        """A language model that answers every request with MODEL_ANSWER, made the active one."""
        llm = os.path.join(self.app_dir, "models", "llm", "tiny-llm")
        os.makedirs(llm)
        write_steered_model(os.path.join(llm, "tiny-llm.gguf"), {"standin.reply": MODEL_ANSWER})
        self.write_config({"active_llm_model": "tiny-llm"})

    def microphone_conf(self):
        """An ALSA configuration whose default device reads the speech recording. The file
        plugin takes raw samples, so the WAV header is left behind."""
        with wave.open(os.path.join(FIXTURES, "audio", "hello_world.wav"), "rb") as w:
            self.assertEqual((w.getnchannels(), w.getsampwidth(), w.getframerate()),
                             (1, 2, 16000))
            samples = w.readframes(w.getnframes())
        raw = os.path.join(self.home, "speech.raw")
        with open(raw, "wb") as f:
            f.write(samples)
        conf = os.path.join(self.home, "asound.conf")
        with open(conf, "w") as f:
            f.write(f'pcm.speech {{ type file; slave.pcm "null"; file "/dev/null"; '
                    f'infile "{raw}"; format "raw" }}\npcm.!default speech\n')
        return conf

    def log_text(self):
        logs = os.path.join(self.app_dir, "logs")
        try:
            names = sorted(os.listdir(logs))
        except FileNotFoundError:
            return ""
        text = ""
        for name in names:
            with open(os.path.join(logs, name), errors="replace") as f:
                text += f.read()
        return text

    def start(self, args, env, **kwargs):
        p = subprocess.Popen(args, env=env, **kwargs)
        self.processes.append(p)
        return p

    def clipboard(self):
        r = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.desktop.env,
                           capture_output=True, text=True, timeout=10)
        return r.stdout if r.returncode == 0 else None

    def start_program_and_clipboard_owner(self, program):
        """Starts `program` and waits until it is ready to dictate; another program (xclip,
        which stays its owner) then owns the clipboard."""
        self.start([program], self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in ["Model sensevoice-small loaded successfully", "Fn key listener installed",
                     "Main window shown via launch"]:
            wait_until(f'"{line}" in the program\'s log', lambda: line in self.log_text(),
                       timeout=30)
        owner = self.start(["xclip", "-selection", "clipboard", "-quiet"], self.desktop.env,
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, text=True)
        owner.stdin.write(CLIPBOARD_BEFORE)
        owner.stdin.close()
        owner.stdin = None
        wait_until("xclip to own the clipboard", lambda: self.clipboard() == CLIPBOARD_BEFORE)

    def start_dictation_session(self, program):
        """Starts `program`, a clipboard owner and the probe with the focus; answers the probe's
        output lines."""
        self.start_program_and_clipboard_owner(program)

        # The probe starts once the program's main window is up, so it takes the focus; it is
        # on the accessibility bus.
        main = wait_until("the main window", lambda: self.desktop.find_window("Quelvo"),
                          timeout=20)
        wait_until("the main window to be mapped",
                   lambda: self.desktop.window_info(main)["map_state"] == "IsViewable",
                   timeout=20)
        probe_env = dict(self.desktop.env)
        probe_env.pop("NO_AT_BRIDGE", None)
        probe = self.start([ENTRY_PROBE], probe_env, stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        lines = lines_of(probe.stdout)
        wait_for_line(lines, "the probe's text field to have the focus", lambda l: l == "focus",
                      timeout=20)

        probe_window = wait_until("the probe's window", lambda: self.desktop.find_window(
            "entry_probe"), timeout=10)
        wait_until("the probe's window to be the active one",
                   lambda: f"{probe_window:#x}" in self.desktop.run(
                       ["xprop", "-root", "_NET_ACTIVE_WINDOW"]), timeout=10)
        return lines

    def hold(self, keysyms, mode, lines, expected_text, before=""):
        """Holds the keys (pressed in order, released in reverse) through a whole recording and
        waits until the field holds `expected_text` (after `before`); the log must name `mode` as the recording's
        mode. Keys are sent by their own keycodes, as a keyboard sends them: xdotool given the
        keysym Control_R presses Control_L along with it."""
        recordings = self.log_text().count("Recording started")
        codes = [self.desktop.keycode(k) for k in keysyms]
        self.desktop.run(["xdotool", "keydown", *codes], check=True)
        wait_until("the recording to start",
                   lambda: self.log_text().count("Recording started") > recordings, timeout=20)
        time.sleep(1.0)  # speech to record
        self.desktop.run(["xdotool", "keyup", *reversed(codes)], check=True)

        def settled(line):
            # A text change, past the field's earlier text and any part of what is expected.
            text = line.removeprefix("changed:")
            return (line.startswith("changed:") and len(text) > len(before) and
                    (text == expected_text or not expected_text.startswith(text)))

        changed = wait_for_line(lines, f"the field to hold {expected_text!r}", settled,
                                timeout=60, context=lambda: "the program's log:\n" +
                                self.log_text())
        self.assertEqual(changed, "changed:" + expected_text, self.log_text())
        stopped = [l for l in self.log_text().splitlines() if "recording stopped:" in l]
        self.assertTrue(stopped and f"{mode} recording stopped:" in stopped[-1], stopped)
        wait_until("the clipboard to hold its text from before again",
                   lambda: self.clipboard() == CLIPBOARD_BEFORE, timeout=10)

    def test_held_fn_key_dictates_into_the_focused_field_and_keeps_the_clipboard(self):
        lines = self.start_dictation_session(QUELVO)
        self.hold(["Control_R"], "Dictation", lines, "Hello world.")

    def test_fn_key_alone_dictates_while_a_language_model_would_answer_ask(self):
        self.install_answering_model()
        lines = self.start_dictation_session(self.program_with_standin())
        # fn alone: the words as spoken, not the model's answer.
        self.hold(["Control_R"], "Dictation", lines, "Hello world.")
        # fn with a Ctrl key: Ask, which types the model's answer after them.
        self.hold(["Control_L", "Control_R"], "Ask", lines, "Hello world." + MODEL_ANSWER,
                  before="Hello world.")


    def test_with_the_settings_window_in_front_the_text_goes_to_the_result_panel(self):
        """Quelvo's own window never receives the paste: the text shows in the result panel,
        and the clipboard keeps what it held."""
        self.start_program_and_clipboard_owner(QUELVO)
        main = wait_until("the main window", lambda: self.desktop.find_window("Quelvo"),
                          timeout=20)
        wait_until("the main window to be the active one",
                   lambda: f"{main:#x}" in self.desktop.run(
                       ["xprop", "-root", "_NET_ACTIVE_WINDOW"]), timeout=20)

        # The settings window is moved down to lie under the overlay, which shows at the foot of
        # the screen, so that the picture shows the overlay over a bright window; the picture
        # waits for the page to be drawn (its text and buttons are dark on white).
        self.desktop.run(["xdotool", "windowmove", str(main), "160", "320"], check=True)

        def page_drawn():
            info = self.desktop.window_info(main)
            return info["y"] >= 300 and self.desktop.count_pixels(
                info["x"], info["y"], info["width"], info["height"]) > 1000
        wait_until("the settings window's page to be drawn where it was moved", page_drawn,
                   timeout=20)

        fn = self.desktop.keycode("Control_R")
        self.desktop.run(["xdotool", "keydown", fn], check=True)
        wait_until("the recording to start", lambda: "Recording started" in self.log_text(),
                   timeout=10)
        # The overlay shows over the settings window while the recording runs.
        overlay = wait_until("the overlay's window",
                             lambda: self.desktop.find_window("Quelvo Overlay"), timeout=10)
        # The overlay is mapped once off the screen when it is made; the picture waits for its
        # dark pill to be drawn where it shows, over the bright window, with the light marks of
        # its level meter across the pill's middle.
        def pill_drawn():
            i = self.desktop.window_info(overlay)
            if i["map_state"] != "IsViewable":
                return False
            middle = (i["x"] + i["width"] * 3 // 10, i["y"] + i["height"] // 2 - 4,
                      i["width"] * 4 // 10, 8)
            return (self.desktop.count_pixels(i["x"], i["y"], i["width"], i["height"]) > 3000
                    and self.desktop.count_pixels(*middle, dark=False) > 5)
        wait_until("the overlay's pill to be drawn on the screen", pill_drawn, timeout=10)
        self.desktop.save_screen("overlay-recording", settle=False)
        time.sleep(1.0)  # speech to record
        self.desktop.run(["xdotool", "keyup", fn], check=True)

        try:
            wait_until("the result panel to be queued with the text",
                       lambda: "Result overlay queued with text: Hello world." in self.log_text(),
                       timeout=30)
        except AssertionError as e:
            raise AssertionError(f"{e}; the program's log:\n{self.log_text()}") from None
        panel = wait_until("the result panel's window",
                           lambda: self.desktop.find_window("Quelvo Result"), timeout=20)
        wait_until("the result panel to be mapped",
                   lambda: self.desktop.window_info(panel)["map_state"] == "IsViewable",
                   timeout=20)
        self.desktop.save_screen("result-panel")
        log = self.log_text()
        self.assertIn("Insert skipped: Quelvo itself is the frontmost application", log)
        self.assertNotIn("via transient clipboard paste", log)
        self.assertEqual(self.clipboard(), CLIPBOARD_BEFORE)

    def test_with_the_instructions_editor_focused_the_text_is_typed_into_it(self):
        """Quelvo's own text field has the focus: the text goes into it through the page, as
        typed input, so the editor's own state takes it and Save stores it; no result panel."""
        self.write_config({"onboarding_completed": True})
        self.start_program(QUELVO)
        for line in ["Model sensevoice-small loaded successfully", "Fn key listener installed"]:
            wait_until(f'"{line}" in the program\'s log', lambda: line in self.log_text(),
                       timeout=30)
        wait_until("the Instructions view", lambda: self.driver.execute(
            "const b = [...document.querySelectorAll('.nav-entry')]"
            ".find(e => e.textContent === 'Instructions'); if (b) b.click();"
            "return !!document.querySelector('textarea.prompt-field')"))
        before = wait_until("the saved Dictation prompt in the editor", lambda: self.driver.execute(
            "return document.querySelector('textarea.prompt-field').value || null"), timeout=20)
        # The caret at the end of the prompt, in the window that has the keyboard focus.
        wait_until("the editor to have the focus", lambda: self.driver.execute(
            "const t = document.querySelector('textarea.prompt-field'); t.focus();"
            "t.setSelectionRange(t.value.length, t.value.length);"
            "return document.hasFocus() && document.activeElement === t"), timeout=20)

        fn = self.desktop.keycode("Control_R")
        self.desktop.run(["xdotool", "keydown", fn], check=True)
        wait_until("the recording to start", lambda: "Recording started" in self.log_text(),
                   timeout=10)
        time.sleep(1.0)  # speech to record
        self.desktop.run(["xdotool", "keyup", fn], check=True)
        try:
            wait_until("the editor to hold the dictated text", lambda: self.driver.execute(
                "return document.querySelector('textarea.prompt-field').value") ==
                before + "Hello world.", timeout=30)
        except AssertionError as e:
            raise AssertionError(f"{e}; the program's log:\n{self.log_text()}") from None
        # The picture shows the words at the end of the prompt, and no result panel.
        self.driver.execute("const t = document.querySelector('textarea.prompt-field');"
                            "t.scrollIntoView({block: 'end'}); t.scrollTop = t.scrollHeight")
        self.desktop.save_screen("instructions-dictated")
        # The editor's own state has the text: Save is enabled and stores it.
        self.driver.execute("document.querySelector('.prompt-save').click()")
        wait_until("the saved prompt to hold the dictated text", lambda: self.driver.invoke(
            "get_prompt_settings")[1]["transcribe_prompt"] == before + "Hello world.",
            timeout=20)
        log = self.log_text()
        self.assertIn("Inserted 12 characters into Quelvo's own focused field", log)
        self.assertNotIn("Result overlay queued", log)

if __name__ == "__main__":
    QUELVO, ENTRY_PROBE, FIXTURES, STANDIN = sys.argv[1:5]
    del sys.argv[1:5]
    unittest.main(verbosity=2)
