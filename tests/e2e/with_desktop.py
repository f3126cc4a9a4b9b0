"""Runs one command on a throw-away desktop (Xvfb and openbox) and exits with its status.
   with_desktop.py <command> [args...]   (inside dbus-run-session)"""

import subprocess
import sys

from desktop import Desktop, program_env, remove_home, temp_home

if __name__ == "__main__":
    desktop = Desktop()
    home = temp_home()
    try:
        env = program_env(desktop.env, home)
        sys.exit(subprocess.run(sys.argv[1:], env=env, timeout=240).returncode)
    finally:
        desktop.close()
        remove_home(home)
