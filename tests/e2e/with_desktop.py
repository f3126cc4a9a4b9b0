"""Runs one command on a throw-away desktop (Xvfb and openbox) and exits with its status.
   with_desktop.py [--compositor=<command line>] [--env=NAME=VALUE ...] <command> [args...]
   (inside dbus-run-session). A compositor runs beside the window manager (its command line is
   handed to the command as QUELVO_TEST_COMPOSITOR); each --env is set for the command."""

import shlex
import subprocess
import sys

from desktop import Desktop, program_env, remove_home, temp_home

if __name__ == "__main__":
    args = sys.argv[1:]
    compositor, extra = None, {}
    while args and args[0].startswith("--"):
        option = args.pop(0)
        if option.startswith("--compositor="):
            compositor = shlex.split(option.split("=", 1)[1])
        elif option.startswith("--env="):
            name, _, value = option.split("=", 1)[1].partition("=")
            extra[name] = value
        else:
            sys.exit(f"with_desktop.py: unknown option {option}")
    desktop = Desktop(compositor=compositor)
    home = temp_home()
    try:
        env = dict(program_env(desktop.env, home), **extra)
        sys.exit(subprocess.run(args, env=env, timeout=240).returncode)
    finally:
        desktop.close()
        remove_home(home)
