"""The Linux packages on this machine: the .deb installed with apt, started under Xvfb with a
window manager, and removed again; the tar.gz unpacked into a temporary folder and started from
there. Each packaged program shows its window "Quelvo" with the application icon and starts the
packaged llama-server on a tiny model.

    package_test.py <packages folder> <signing public key> <rendered 32 x 32 icon>
                    [<python with numpy> <llama.cpp's gguf-py folder> <tiny model generator>]

Without the tiny model generator, the programs start with polishing off and the server is not
checked.

Runs as root, and always in a throwaway root (throwaway_root.sh: an overlay over the machine's
/ whose writes vanish, with its own PID and network namespaces): started anywhere else, it starts
itself there under a session bus of its own. So apt installs and purges only in the copy: the
machine's dpkg state is never changed, a Quelvo installed or running on the machine does not
matter, and runs of other checkouts may go on at the same time."""

import base64
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from desktop import (APP_ID, MAIN_LAYOUT_SHOWN, START_TIMEOUT, Desktop,  # noqa: E402
                     WebDriver, log_text, png_icon_argb, program_env, remove_home, temp_home,
                     wait_until, window_class, window_icons)

PACKAGE = "quelvo-app"
VERSION = "0.5.9"
DEB = f"{PACKAGE}_{VERSION}_amd64.deb"
TAR_FOLDER = f"{PACKAGE}-{VERSION}-linux-x86_64"
TAR = f"{TAR_FOLDER}.tar.gz"
INSTALL_DIR = f"/usr/lib/{PACKAGE}"
MANIFEST = f"{PACKAGE}.manifest"
# Every file that both installed folders hold, besides the LLM server's own libraries.
REQUIRED = {"quelvo", "libquelvo-linux.so", "llama-server", "libsherpa-onnx-c-api.so",
            "libonnxruntime.so", MANIFEST}
# Folders that a throwaway root never takes from the machine.
THROWAWAY_SYSTEM_FOLDERS = ("/usr", "/etc", "/var", "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                            "/libx32", "/opt", "/boot", "/srv", "/proc", "/sys", "/dev", "/run")
APT = ["apt-get", "-y", "-q", "-o", "DPkg::Lock::Timeout=600"]

PACKAGES_DIR = PUBLIC_KEY = ICON_32 = MODEL_TOOL = None


def run(args, check=True, **kw):
    r = subprocess.run(args, capture_output=True, text=True, timeout=900, **kw)
    if check and r.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed with status {r.returncode}:\n"
                             f"{r.stdout}\n{r.stderr}")
    return r


def installed_packages():
    out = run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Abbrev}\n"]).stdout
    return {line.split()[0] for line in out.splitlines()
            if len(line.split()) > 1 and line.split()[1].startswith("i")}


def parent_pid(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def processes_under(folder):
    """(pid, parent pid, executable) of every process whose executable lies in `folder`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            exe = os.readlink(f"/proc/{pid}/exe")
            ppid = parent_pid(pid)
        except OSError:
            continue
        if exe.startswith(folder.rstrip("/") + "/"):
            found.append((int(pid), ppid, exe))
    return found


def read_manifest(folder):
    with open(os.path.join(folder, MANIFEST)) as f:
        return f.read().splitlines()


def in_throwaway_root():
    """Whether this process runs in a throwaway root: / is an overlay, and dpkg's database lies
    on it."""
    if os.environ.get("QUELVO_THROWAWAY_ROOT") != "1":
        return False
    mounts = {}
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            mounts[fields[4]] = fields[fields.index("-") + 1]
    dpkg_mount = max((m for m in mounts if "/var/lib/dpkg/".startswith(m.rstrip("/") + "/")),
                     key=len)
    return mounts.get("/") == "overlay" and dpkg_mount == "/"


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not in_throwaway_root():
            raise AssertionError("the package test runs apt only in a throwaway root")

    def package(self, name):
        path = os.path.join(PACKAGES_DIR, name)
        self.assertTrue(os.path.isfile(path), f"{path} was not made")
        return path

    def check_installed_folder(self, folder):
        """The installed folder holds the program's files, and its manifest names the package and
        lists exactly its files, sorted."""
        files = sorted(os.path.relpath(os.path.join(d, f), folder)
                       for d, _, fs in os.walk(folder) for f in fs)
        manifest = read_manifest(folder)
        self.assertEqual(manifest[0], f"{PACKAGE} {VERSION}")
        self.assertEqual(manifest[1:], files)
        self.assertTrue(REQUIRED <= set(files), REQUIRED - set(files))
        r = run([os.path.join(folder, "llama-server"), "--version"], check=False)
        self.assertRegex(r.stdout + r.stderr,
                         r"(?m)^version: 0\.4\.0 \(build \d+, commit [0-9a-f]+\)")

    def run_packaged_program(self, program, folder):
        """Starts `program` on a desktop of its own with polishing on and a tiny model; checks the
        window "Quelvo" and its icon, and that the packaged llama-server serves the model; ends
        the program and checks that nothing of it still runs."""
        desktop = Desktop()
        self.addCleanup(desktop.close)
        home = temp_home()
        self.addCleanup(remove_home, home)
        data = os.path.join(home, "data", APP_ID)
        model_dir = os.path.join(data, "models", "llm", "tiny-llm")
        os.makedirs(model_dir)
        model = os.path.join(model_dir, "tiny-llm.gguf")
        if MODEL_TOOL:
            python, gguf_py, tool = MODEL_TOOL
            run([python, tool, model], env=dict(os.environ, PYTHONPATH=gguf_py))
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"llm_polish_enabled": bool(MODEL_TOOL), "active_llm_model": "tiny-llm",
                       "onboarding_completed": True}, f)
        env = program_env(desktop.env, home)
        # Started through WebDriver, which waits for the page: the program is ended only once its
        # web processes have started (ending one in its start makes WebKit abort the program).
        driver = WebDriver(desktop, program, env)
        self.addCleanup(driver.quit)
        wait_until("the settings page's main layout to render",
                   lambda: driver.execute(MAIN_LAYOUT_SHOWN), timeout=START_TIMEOUT)
        window = wait_until("the window \"Quelvo\" to show",
                            lambda: self._viewable(desktop, "Quelvo"), timeout=START_TIMEOUT)
        program_pid = wait_until("the packaged program's process", lambda: next(
            (p[0] for p in processes_under(folder) if p[2] == os.path.realpath(program)), None))
        icon, icons = png_icon_argb(ICON_32), window_icons(desktop, window)
        self.assertTrue(icon in icons, "the window's icons are not the application icon; it has "
                        f"{[(w, h) for w, h, _ in icons]}")
        # The desktop entry's StartupWMClass names the window's class.
        self.assertEqual(window_class(desktop, window), "Quelvo")

        if MODEL_TOOL:
            wait_until("the packaged llama-server to be ready",
                       lambda: "llama-server ready on port" in log_text(data),
                       timeout=START_TIMEOUT)
            # The packaged server, run by the program's wrapper shell (a child of the program).
            servers = [p for p in processes_under(folder) if p[2].endswith("/llama-server")]
            self.assertEqual([(parent_pid(p[1]), p[2]) for p in servers],
                             [(program_pid, os.path.join(folder, "llama-server"))])

        os.kill(program_pid, signal.SIGTERM)
        wait_until("the program's clean-up after SIGTERM",
                   lambda: "App exit requested, cleaning up" in log_text(data), timeout=60)
        wait_until(f"every process of {folder} to end", lambda: not processes_under(folder),
                   timeout=30)

    @staticmethod
    def _viewable(desktop, name):
        window = desktop.find_window(name)
        if window and desktop.window_info(window)["map_state"] == "IsViewable":
            return window
        return None

    def test_deb_installs_runs_and_removes_cleanly(self):
        deb = self.package(DEB)
        # The machine's own installation, if it has one, goes from this copy only.
        if PACKAGE in installed_packages():
            run(APT + ["purge", PACKAGE], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        lintian = run(["lintian", "--fail-on", "error", "--tag-display-limit", "0", deb],
                      check=False)
        print(lintian.stdout, end="")
        self.assertEqual(lintian.returncode, 0, f"lintian reports errors:\n{lintian.stdout}"
                                                f"{lintian.stderr}")
        fields = run(["dpkg-deb", "--field", deb]).stdout
        self.assertIn(f"Package: {PACKAGE}\n", fields)
        self.assertIn(f"Version: {VERSION}\n", fields)
        self.assertIn("Description: Quelvo - Dictation Tool\n", fields)
        self.assertRegex(fields, r"(?m)^Depends: .*libgtk-3-0.*")

        before = installed_packages()

        def restore():
            run(APT + ["purge", PACKAGE], check=False)
            extra = installed_packages() - before
            if extra:
                run(APT + ["purge"] + sorted(extra), check=False)
        self.addCleanup(restore)
        run(APT + ["install", "--no-install-recommends", os.path.abspath(deb)],
            env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        added = installed_packages() - before
        self.assertIn(PACKAGE, added)
        owned = run(["dpkg-query", "-L", PACKAGE]).stdout.splitlines()

        self.check_installed_folder(INSTALL_DIR)
        self.assertEqual(os.readlink("/usr/bin/quelvo"), f"../lib/{PACKAGE}/quelvo")
        with open(f"/usr/share/applications/{APP_ID}.desktop") as f:
            entry = f.read()
        self.assertIn("\nExec=quelvo\n", entry)
        self.assertIn(f"\nIcon={APP_ID}\n", entry)
        self.assertIn("\nStartupWMClass=Quelvo\n", entry)
        for size in (32, 128, 256):
            icon = f"/usr/share/icons/hicolor/{size}x{size}/apps/{APP_ID}.png"
            with open(icon, "rb") as f:
                head = f.read(24)
            self.assertEqual(int.from_bytes(head[16:20], "big"), size, icon)

        self.run_packaged_program("/usr/bin/quelvo", INSTALL_DIR)

        run(APT + ["purge", PACKAGE], env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if added - {PACKAGE}:
            run(APT + ["purge"] + sorted(added - {PACKAGE}),
                env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        self.assertEqual(installed_packages(), before)
        # Shared folders (/usr/bin, the icon theme's) stay; the package's own are gone.
        own_dirs = (INSTALL_DIR, f"/usr/share/doc/{PACKAGE}")
        left = [p for p in owned if os.path.lexists(p)
                and (not os.path.isdir(p) or p.startswith(own_dirs))]
        self.assertEqual(left, [])

    def test_tar_runs_from_where_it_is_unpacked(self):
        tarball = self.package(TAR)
        with tarfile.open(tarball) as tar:
            names = tar.getnames()
            self.assertEqual({n.split("/")[0] for n in names}, {TAR_FOLDER})
            self.assertTrue(all(m.uid == 0 and m.gid == 0 for m in tar.getmembers()))
        place = tempfile.mkdtemp(prefix="quelvo-unpacked-")
        self.addCleanup(shutil.rmtree, place, True)
        run(["tar", "-xzf", tarball, "-C", place])
        folder = os.path.join(place, TAR_FOLDER)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o755)
        self.check_installed_folder(folder)
        self.run_packaged_program(os.path.join(folder, "quelvo"), folder)
        shutil.rmtree(place)
        self.assertFalse(os.path.exists(place))

    def test_tar_signature_verifies_with_the_signing_key(self):
        tarball = self.package(TAR)
        with open(self.package(TAR + ".sig")) as f:
            text = base64.b64decode(f.read(), validate=True)
        work = tempfile.mkdtemp(prefix="quelvo-signature-")
        self.addCleanup(shutil.rmtree, work, True)
        sig = os.path.join(work, "package.minisig")
        with open(sig, "wb") as f:
            f.write(text)
        run(["minisign", "-V", "-p", PUBLIC_KEY, "-m", tarball, "-x", sig])
        # A package changed after signing does not verify.
        changed = os.path.join(work, TAR)
        shutil.copyfile(tarball, changed)
        with open(changed, "ab") as f:
            f.write(b"\0")
        self.assertNotEqual(run(["minisign", "-V", "-p", PUBLIC_KEY, "-m", changed, "-x", sig],
                                check=False).returncode, 0)


def restart_in_throwaway_root():
    """Runs this test again in a throwaway root, under a session bus of its own there. The
    copy shows the root file system's folders as they are; the folders of the checkout and of
    the arguments that it would not show (under its fresh /tmp, or on a file system of their
    own) are the machine's."""
    wanted = {os.path.realpath(os.path.join(HERE, "..", ".."))}
    for arg in sys.argv[1:]:
        if os.path.exists(arg):
            path = os.path.realpath(arg)
            wanted.add(path if os.path.isdir(path) else os.path.dirname(path))
    root_device = os.stat("/").st_dev
    keep = {p for p in wanted
            if (p.startswith("/tmp/") or os.stat(p).st_dev != root_device)
            # The system's own folders come from the copy, never from the machine.
            and not any(p == s or p.startswith(s + "/") for s in THROWAWAY_SYSTEM_FOLDERS)}
    args = [os.path.join(HERE, "throwaway_root.sh")]
    for path in sorted(keep, key=len):
        args += ["--keep", path]
    args += ["--", "dbus-run-session", "--", sys.executable, os.path.abspath(__file__)]
    os.execv(args[0], args + sys.argv[1:])


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: the package tests install with apt and run as root")
        sys.exit(77)
    if not in_throwaway_root():
        restart_in_throwaway_root()
    PACKAGES_DIR, PUBLIC_KEY, ICON_32 = sys.argv[1:4]
    MODEL_TOOL = sys.argv[4:7] if len(sys.argv) >= 7 else None
    unittest.main(argv=sys.argv[:1], verbosity=2)
