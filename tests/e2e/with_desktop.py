"""Runs one command on a throw-away desktop (Xvfb and openbox) and exits with its status.
   with_desktop.py <command> [args...]   (inside dbus-run-session)"""

import subprocess
import sys
import tempfile

from desktop import Desktop, program_env, remove_home

if __name__ == "__main__":
    desktop = Desktop()
    home = tempfile.mkdtemp(prefix="quelvo-e2e-")
    try:
        env = program_env(desktop.env, home)
        sys.exit(subprocess.run(sys.argv[1:], env=env, timeout=240).returncode)
    finally:
        desktop.close()
        remove_home(home)
