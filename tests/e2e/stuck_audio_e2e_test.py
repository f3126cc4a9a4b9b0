"""The program on the Linux backend while PortAudio's start hangs for good. The test gives the
program an ALSA configuration of its own whose one device is the file plugin reading from a FIFO
that no one writes: opening a FIFO for reading waits for a writer, so PortAudio's device probe,
which opens every device, never returns. The program must reach its run loop, show the
status-bar menu and the settings window without waiting for the start, and end on SIGTERM.
Run inside dbus-run-session:
    stuck_audio_e2e_test.py <quelvo>"""

import os
import subprocess
import sys
import tempfile
import unittest

from desktop import START_TIMEOUT, DesktopTest, log_text, wait_until

QUELVO = None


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


if __name__ == "__main__":
    QUELVO = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
