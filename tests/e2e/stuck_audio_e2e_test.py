"""The program on the Linux backend while PortAudio's start hangs for good. JACK's client
library, which PortAudio opens, keeps a database for every process of the user under
/dev/shm/jack_db-<uid>; a program killed while it creates that database leaves its lock held, and
every later start of PortAudio waits for it forever. The test makes exactly that state in a
/dev/shm of its own (a private mount namespace, so nothing else on the machine sees it), by
killing a program inside its start until a start hangs, and then runs the program there: it must
reach its run loop, show the status-bar menu and the settings window without waiting for the
start, and end on SIGTERM.
Run inside dbus-run-session:
    stuck_audio_e2e_test.py <quelvo> <portaudio_start_probe>
    stuck_audio_e2e_test.py --in-namespace <portaudio_start_probe> <command...>  (internal)"""

import os
import random
import subprocess
import sys
import time
import unittest

from desktop import START_TIMEOUT, DesktopTest, log_text, wait_until

QUELVO = PROBE = None


def start_hangs(probe, limit):
    try:
        subprocess.run([probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=limit)
        return False
    except subprocess.TimeoutExpired:
        return True


def leave_jack_locked(probe, limit=180):
    """Kills `probe` at random points of its start, each time on a new database, until a start
    hangs, for at most `limit` seconds. Answers whether it does."""
    folder = f"/dev/shm/jack_db-{os.getuid()}"
    # Every other kill falls within the time a whole start takes here (a thread-sanitizer build
    # starts many times slower), the others within its first 60 ms, where a plain or an
    # address-sanitizer build creates the database.
    began = time.monotonic()
    subprocess.run([probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    whole = time.monotonic() - began
    deadline = time.monotonic() + limit
    attempt = 0
    while time.monotonic() < deadline:
        attempt += 1
        subprocess.run(["rm", "-rf", folder], check=True)
        p = subprocess.Popen([probe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(random.uniform(0, whole if attempt % 2 else min(whole, 0.06)))
        p.kill()
        p.wait()
        # A second start that hangs too tells a lock held for good from a slow start (killing a
        # slow start can leave it held as well: then both hang).
        if start_hangs(probe, 2) and start_hangs(probe, 3):
            return True
    return False


def in_namespace(probe, command):
    """In the private mount namespace: a /dev/shm of its own, JACK left locked, then `command`."""
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/dev/shm"], check=True)
    if not leave_jack_locked(probe):
        print("no start of PortAudio could be left hanging", file=sys.stderr, flush=True)
        sys.exit(90)
    print("PortAudio's start hangs", flush=True)
    os.execvp(command[0], command)


def unshare_command():
    """The command prefix that gives a process a private mount namespace, or None."""
    for prefix in (["unshare", "--mount", "--propagation", "private"],
                   ["unshare", "--user", "--map-root-user", "--mount", "--propagation",
                    "private"]):
        r = subprocess.run(prefix + ["mount", "-t", "tmpfs", "tmpfs", "/dev/shm"],
                           capture_output=True, timeout=10)
        if r.returncode == 0:
            return prefix
    return None


class StuckAudioTest(DesktopTest):
    def setUp(self):
        self.unshare = unshare_command()
        if not self.unshare:
            self.skipTest("no private mount namespace can be made here (unshare --mount)")
        self.start_desktop()

    def log(self):
        return log_text(self.data)

    def test_the_program_runs_and_ends_while_portaudios_start_hangs(self):
        command = self.unshare + [sys.executable, os.path.abspath(__file__), "--in-namespace",
                                  PROBE, QUELVO]
        program = subprocess.Popen(command, env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)

        def end():
            if program.poll() is None:
                program.kill()
                program.wait(timeout=10)
        self.addCleanup(end)
        # Making the hang takes a few dozen starts.
        first = program.stdout.readline().strip()
        self.assertEqual(first, "PortAudio's start hangs", "the namespace was not prepared")
        for line in ["System tray icon created", "Fn key listener installed",
                     "Main window shown via launch"]:
            wait_until(f'"{line}" in the program\'s log', lambda: line in self.log(),
                       timeout=START_TIMEOUT)
        wait_until("the settings window", lambda: self.desktop.find_window("Quelvo"), timeout=20)
        # The start of PortAudio took seconds here (or never ends): the status-bar menu came
        # before its end, so the main thread did not wait for it.
        log = self.log()
        tray = log.index("System tray icon created")
        started = log.find("PortAudio started in ")
        self.assertTrue(started < 0 or started > tray,
                        "the status-bar menu waited for the end of PortAudio's start")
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
    if sys.argv[1] == "--in-namespace":
        in_namespace(sys.argv[2], sys.argv[3:])
    QUELVO, PROBE = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
