"""The program on the Linux backend while the audio system hangs. The test gives the program an
ALSA configuration of its own whose one device is the file plugin reading from a FIFO that no
one writes: opening a FIFO for reading waits for a writer. When the FIFO is there from the start,
PortAudio's device probe, which opens every device, never returns: the program must reach its
run loop, show the status-bar menu and the settings window without waiting for the start, and
end on SIGTERM. When the probe saw a plain file that becomes the FIFO afterwards, the microphone's
open hangs at the first press: the window must go on answering, and the press must tell the user.
Run inside dbus-run-session:
    stuck_audio_e2e_test.py <quelvo> <speech fixtures folder>"""

import os
import subprocess
import sys
import tempfile
import unittest

from desktop import START_TIMEOUT, DesktopTest, install_speech_model, log_text, wait_until

QUELVO = None
FIXTURES = None


def alsa_config_reading_from(fifo):
    """An ALSA configuration (the whole of it, no system file) whose default device captures from
    `fifo`."""
    return ("pcm.!default {\n"
            "  type file\n"
            '  slave.pcm "null"\n'
            '  file "/dev/null"\n'
            f'  infile "{fifo}"\n'
            '  format "raw"\n'
            "}\n"
            "pcm.null { type null }\n")


def waiting_for_a_fifo_writer(pid):
    """Whether a thread of process `pid` waits in the kernel for the other end of a FIFO."""
    tasks = f"/proc/{pid}/task"
    for tid in os.listdir(tasks):
        try:
            with open(f"{tasks}/{tid}/wchan") as f:
                if f.read().strip() == "wait_for_partner":
                    return True
        except OSError:
            pass  # the thread ended meanwhile
    return False


class StuckAudioTest(DesktopTest):
    def setUp(self):
        self.start_desktop()
        folder = tempfile.TemporaryDirectory(prefix="quelvo-stuck-audio-")
        self.addCleanup(folder.cleanup)
        fifo = os.path.join(folder.name, "capture.fifo")
        os.mkfifo(fifo)
        config = os.path.join(folder.name, "asound.conf")
        with open(config, "w") as f:
            f.write(alsa_config_reading_from(fifo))
        self.env["ALSA_CONFIG_PATH"] = config

    def log(self):
        return log_text(self.data)

    def test_the_program_runs_and_ends_while_portaudios_start_hangs(self):
        program = subprocess.Popen([QUELVO], env=self.env, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)

        def end():
            if program.poll() is None:
                program.kill()
                program.wait(timeout=10)
        self.addCleanup(end)
        wait_until("PortAudio's device probe to wait on the FIFO",
                   lambda: program.poll() is None and waiting_for_a_fifo_writer(program.pid),
                   timeout=START_TIMEOUT)
        for line in ["System tray icon created", "Fn key listener installed",
                     "Main window shown via launch"]:
            wait_until(f'"{line}" in the program\'s log', lambda: line in self.log(),
                       timeout=START_TIMEOUT)
        wait_until("the settings window", lambda: self.desktop.find_window("Quelvo"), timeout=20)
        # The start never ends, so everything above came without waiting for it.
        self.assertTrue(waiting_for_a_fifo_writer(program.pid),
                        "PortAudio's device probe no longer waits on the FIFO")
        log = self.log()
        self.assertNotIn("PortAudio started in ", log)
        self.assertNotIn("PortAudio has started after all", log)
        tray = log.index("System tray icon created")
        self.assertNotIn("PortAudio's start has not returned", log[:tray],
                         "the status-bar menu waited for PortAudio's start until it gave up")

        # The clean-up waits a bounded time for the start in progress, then the program ends.
        program.terminate()
        try:
            code = program.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end within 20 s of SIGTERM")
        self.assertEqual(code, 0)
        self.assertIn("App exit requested, cleaning up Quelvo resources", self.log())


class HungMicrophoneTest(DesktopTest):
    """The device's open waits for good once the program has started."""

    def setUp(self):
        folder = tempfile.TemporaryDirectory(prefix="quelvo-hung-microphone-")
        self.addCleanup(folder.cleanup)
        self.infile = os.path.join(folder.name, "capture.raw")
        with open(self.infile, "wb") as f:
            f.write(bytes(32000))
        config = os.path.join(folder.name, "asound.conf")
        with open(config, "w") as f:
            f.write(alsa_config_reading_from(self.infile))
        self.start_desktop(config={"active_stt_model": "sensevoice-small",
                                   "onboarding_completed": True})
        install_speech_model(FIXTURES, self.data)
        self.env["ALSA_CONFIG_PATH"] = config
        # The FIFO's writer, opened at the end whatever the outcome, so the hung open returns.
        self.addCleanup(self.let_the_open_return)

    def let_the_open_return(self):
        if os.path.exists(self.infile) and not os.path.isfile(self.infile):
            fd = os.open(self.infile, os.O_RDWR)  # both ends: never waits
            self.addCleanup(os.close, fd)

    def log(self):
        return log_text(self.data)

    def fn(self, down):
        code = self.desktop.keycode("Control_R")  # the key that plays fn
        self.desktop.run(["xdotool", "keydown" if down else "keyup", code], check=True)

    def test_the_window_answers_and_the_press_says_so_while_the_microphones_open_hangs(self):
        self.start_program(QUELVO)
        for line in ["PortAudio started in ", "Model sensevoice-small loaded successfully",
                     "Fn key listener installed"]:
            wait_until(f'"{line}" in the program\'s log', lambda: line in self.log(),
                       timeout=START_TIMEOUT)
        os.remove(self.infile)
        os.mkfifo(self.infile)

        failed = "Failed to start recording: "
        self.fn(True)
        wait_until("the press to open the microphone",
                   lambda: "Resolved input device: " in self.log(), timeout=20)
        # The overlay's level poll takes the recorder; the window's commands run on the main
        # thread. Both answer while the open hangs.
        status, level = self.driver.invoke("recording_audio_level")
        self.assertEqual((status, level), ("ok", 0))
        status, enabled = self.driver.invoke("get_app_enabled")
        self.assertEqual((status, enabled), ("ok", True))
        wait_until("the press to give up on the microphone", lambda: failed in self.log(),
                   timeout=20)
        self.assertIn(failed + "Failed to get input config: The audio system is not answering",
                      self.log())
        self.desktop.save_screen("microphone_unavailable")
        self.fn(False)
        status, answer = self.driver.invoke("get_microphone_selection_state")
        self.assertEqual(status, "err")
        self.assertIn("The audio system is not answering", answer)

        # A second press is told at once, and the window still answers.
        self.fn(True)
        self.fn(False)
        wait_until("the second press to give up",
                   lambda: self.log().count(failed) == 2, timeout=10)
        status, level = self.driver.invoke("recording_audio_level")
        self.assertEqual(status, "ok")


if __name__ == "__main__":
    QUELVO = sys.argv[1]
    FIXTURES = sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
