"""A whole dictation on the Linux backend: the program runs on a throw-away desktop with the
synthetic SenseVoice model as its active model and a recording as its microphone (ALSA's file
plugin), another GTK program's text field has the focus, and the fn key (Control_R) is held and
released through XTest. The recognised text must land in that field, and the clipboard must hold
what it held before. Run inside dbus-run-session:
    dictation_e2e_test.py <quelvo> <entry_probe> <speech fixtures folder>"""

import os
import queue
import shutil
import subprocess
import sys
import threading
import time
import unittest
import wave

from desktop import TIME_SCALE, DesktopTest, wait_until

QUELVO = ENTRY_PROBE = FIXTURES = None
CLIPBOARD_BEFORE = "words the user copied before"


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

    def install_model(self):
        stt = os.path.join(self.app_dir, "models", "stt")
        os.makedirs(stt)
        shutil.copytree(os.path.join(FIXTURES, "models", "sense_voice"),
                        os.path.join(stt, "sensevoice-small"))
        with open(os.path.join(self.app_dir, "config.json"), "w") as f:
            f.write('{"active_stt_model": "sensevoice-small"}')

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

    def keycode(self, keysym):
        for line in self.desktop.run(["xmodmap", "-pke"], check=True).splitlines():
            number, _, keysyms = line.removeprefix("keycode").partition("=")
            if keysym in keysyms.split():
                return number.strip()
        raise AssertionError(f"the keyboard map has no key for {keysym}")

    def test_held_fn_key_dictates_into_the_focused_field_and_keeps_the_clipboard(self):
        self.start([QUELVO], self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in ["Model sensevoice-small loaded successfully", "Fn key listener installed",
                     "Main window shown via launch"]:
            wait_until(f'"{line}" in the program\'s log', lambda: line in self.log_text(),
                       timeout=30)

        # Another program owns the clipboard (xclip stays as its owner).
        owner = self.start(["xclip", "-selection", "clipboard", "-quiet"], self.desktop.env,
                           stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, text=True)
        owner.stdin.write(CLIPBOARD_BEFORE)
        owner.stdin.close()
        owner.stdin = None
        wait_until("xclip to own the clipboard", lambda: self.clipboard() == CLIPBOARD_BEFORE)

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

        # The key's own keycode, as a keyboard sends it: xdotool given the keysym Control_R
        # presses Control_L along with it.
        fn = self.keycode("Control_R")
        self.desktop.run(["xdotool", "keydown", fn], check=True)
        wait_until("the recording to start", lambda: "Recording started" in self.log_text(),
                   timeout=10)
        time.sleep(1.0)
        self.desktop.run(["xdotool", "keyup", fn], check=True)

        changed = wait_for_line(lines, "the recognised text in the probe's field",
                                lambda l: l.startswith("changed:") and l != "changed:",
                                timeout=30, context=lambda: "the program's log:\n" + self.log_text())
        self.assertEqual(changed, "changed:Hello world.", self.log_text())
        wait_until("the clipboard to hold its text from before again",
                   lambda: self.clipboard() == CLIPBOARD_BEFORE, timeout=10)


if __name__ == "__main__":
    QUELVO, ENTRY_PROBE, FIXTURES = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
