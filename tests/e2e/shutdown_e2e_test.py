"""The program's end on SIGTERM soon after its settings window appears: a logout or a Quit during
start-up ends it with status 0, like any other end, and leaves no process of it behind, however
soon after the window's mapping the signal comes (WebKit may be starting its processes then).
Run inside dbus-run-session:  shutdown_e2e_test.py <path to quelvo>"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from desktop import START_TIMEOUT, TIME_SCALE, DesktopTest, wait_until

QUELVO = None

# How long after the window is seen mapped each run sends SIGTERM: the moments at which the
# program is still starting its web processes, and one after.
DELAYS_MS = (0, 50, 100, 200, 500)


def session_processes(session):
    """The live processes (zombies left out) of the session `session`, as (pid, command)."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
            with open(f"/proc/{name}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[0] != "Z" and int(fields[3]) == session:
            found.append((int(name), command))
    return found


def kill_session(session):
    for pid, _ in session_processes(session):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


class ShutdownTest(DesktopTest):
    def setUp(self):
        self.start_desktop()

    def mapped_main_window(self):
        window = wait_until("the main window", lambda: self.desktop.find_window("Quelvo"),
                            timeout=START_TIMEOUT, interval=0.005)
        wait_until("the main window to be mapped",
                   lambda: self.desktop.window_info(window)["map_state"] == "IsViewable",
                   timeout=START_TIMEOUT, interval=0.005)

    def run_and_terminate(self, delay_ms):
        output = tempfile.TemporaryFile(mode="w+")
        self.addCleanup(output.close)
        # A session of its own, so that every process the program starts can be found.
        program = subprocess.Popen([QUELVO], env=self.env, stdout=output, stderr=output,
                                   start_new_session=True)
        self.addCleanup(kill_session, program.pid)
        self.addCleanup(lambda: program.poll() is None and program.kill())
        self.mapped_main_window()
        time.sleep(delay_ms / 1000)
        program.send_signal(signal.SIGTERM)
        limit = 60 * TIME_SCALE
        try:
            code = program.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.fail(f"the program did not end within {limit:.0f} s of SIGTERM")
        output.seek(0)
        self.assertEqual(code, 0, f"SIGTERM {delay_ms} ms after the mapping; the program's "
                                  f"output:\n{output.read()[-4000:]}")
        left = []
        try:
            wait_until("every process of the program to end",
                       lambda: not left.append(session_processes(program.pid)) and not left[-1],
                       timeout=20)
        except AssertionError as e:
            raise AssertionError(f"{e}; left: {left[-1]}") from None

    def test_sigterm_soon_after_the_window_is_mapped_ends_with_status_0(self):
        for delay_ms in DELAYS_MS:
            with self.subTest(delay_ms=delay_ms):
                self.run_and_terminate(delay_ms)


if __name__ == "__main__":
    QUELVO = sys.argv.pop(1)
    unittest.main(verbosity=2)
