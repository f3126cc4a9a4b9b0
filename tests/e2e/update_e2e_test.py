"""End-to-end test of the in-app update in the real main window under Xvfb and openbox, driven by
WebKitWebDriver: a scratch installation of the program checks a loopback HTTPS update service
(a certificate and a minisign key pair made for the run), the About view offers the newer
version, the download shows its progress, the install replaces the scratch installation, the
pre-flight still answers before the restart, and the restart runs what the package installed.
What an interrupted install left beside the installation is gone after the start. Needs a build whose updater takes its host, key and CA
bundle from the environment. Run inside dbus-run-session:  update_e2e_test.py <path to quelvo>"""

import base64
import ctypes
import io
import json
import os
import platform
import shutil
import subprocess
import sys
import tarfile
import threading
import unittest

from desktop import (DesktopTest, LoopbackServer, log_text, self_signed_certificate, send_body,
                     wait_until)

QUELVO = None
LINUX_MODULE = None

TEXTS = "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent)"
CLICK_BY_TEXT = ("const b = [...document.querySelectorAll(arguments[0])]"
                 ".find(e => e.textContent === arguments[1]); if (b) b.click(); return !!b")

NEW_VERSION = "0.6.0"


class MinisignKey:
    """An Ed25519 key pair (libsodium) in minisign's formats: the public key file in base64, as
    the program's settings hold it, and signature files in base64."""

    def __init__(self):
        self.sodium = ctypes.CDLL("libsodium.so.23")
        if self.sodium.sodium_init() < 0:
            raise AssertionError("libsodium did not initialise")
        self.pk = ctypes.create_string_buffer(32)
        self.sk = ctypes.create_string_buffer(64)
        self.sodium.crypto_sign_keypair(self.pk, self.sk)
        self.id = os.urandom(8)

    def _sign(self, message):
        sig = ctypes.create_string_buffer(64)
        self.sodium.crypto_sign_detached(sig, None, message, ctypes.c_ulonglong(len(message)),
                                         self.sk)
        return sig.raw

    def pubkey(self):
        key = base64.b64encode(b"Ed" + self.id + self.pk.raw).decode()
        return base64.b64encode(
            f"untrusted comment: minisign public key: {self.id.hex().upper()}\n{key}\n".encode()
        ).decode()

    def signature(self, data, comment="timestamp:1 file:quelvo.tar.gz"):
        sig = self._sign(data)
        global_sig = self._sign(sig + comment.encode())
        text = ("untrusted comment: signature from minisign secret key\n"
                f"{base64.b64encode(b'Ed' + self.id + sig).decode()}\n"
                f"trusted comment: {comment}\n{base64.b64encode(global_sig).decode()}\n")
        return base64.b64encode(text.encode()).decode()


def manifest(version, files):
    """The manifest of an installed folder of `version` holding `files` besides itself."""
    return "".join(f"{line}\n" for line in
                   [f"quelvo-app {version}"] + sorted(files + ["quelvo-app.manifest"]))


def package(marker, fifo=False):
    """The update package: a gzip-compressed tar of one folder, the installed folder of the new
    version, whose "quelvo" writes its arguments to `marker` when it runs. Like a package made by
    tar from a list of files, it has no entry for the folder itself. With `fifo`, the folder also
    holds a FIFO, which no update may hold."""
    top = f"quelvo-app-{NEW_VERSION}-linux-x86_64"
    files = {"quelvo": f'#!/bin/sh\nprintf "%s\\n" "$@" > "{marker}"\n'.encode(),
             "version.txt": NEW_VERSION.encode()}
    files["quelvo-app.manifest"] = manifest(NEW_VERSION, list(files)).encode()
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz") as tar:
        for name, content in files.items():
            info = tarfile.TarInfo(f"{top}/{name}")
            info.size = len(content)
            info.mode = 0o755
            tar.addfile(info, io.BytesIO(content))
        if fifo:
            info = tarfile.TarInfo(f"{top}/pipe")
            info.type = tarfile.FIFOTYPE
            tar.addfile(info)
    return out.getvalue()


def ended_pid():
    """The id of a process that has ended."""
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


class UpdateTest(DesktopTest):
    def setUp(self):
        self.start_desktop({"onboarding_completed": True})
        # The scratch installation: a copy of the program in a folder of its own, which the
        # install replaces. The program under test never runs from the build folder.
        self.install = os.path.join(self.home, "install", "quelvo")
        os.makedirs(self.install)
        self.install = os.path.realpath(self.install)
        self.program = os.path.join(self.install, "quelvo")
        shutil.copy2(QUELVO, self.program)
        # The Linux backend's module sits beside the program, as in every installation, and the
        # manifest names the folder the program's own.
        self.module = os.path.basename(LINUX_MODULE)
        shutil.copy2(LINUX_MODULE, os.path.join(self.install, self.module))
        with open(os.path.join(self.install, "quelvo-app.manifest"), "w") as f:
            f.write(manifest("0.5.9", ["quelvo", self.module]))
        # A mode of the user's choice, which the new version's folder takes over.
        os.chmod(self.install, 0o750)
        # What an install that was killed left beside the installation.
        self.interrupted = os.path.join(os.path.dirname(self.install),
                                        f".quelvo.update-{ended_pid()}-Ab12Cd")
        os.makedirs(os.path.join(self.interrupted, "unpacked"))
        with open(os.path.join(self.interrupted, "package.tar.gz"), "wb") as f:
            f.write(b"partial")
        self.marker = os.path.join(self.home, "restarted")
        self.package = package(self.marker)
        key = MinisignKey()
        self.gate = threading.Event()
        self.addCleanup(self.gate.set)
        cert, tls_key = self_signed_certificate(self.home)
        arch = platform.machine()
        self.check_path = f"/api/updates/linux/{arch}/0.5.9"

        def answer(handler):
            body = json.dumps({
                "version": NEW_VERSION, "notes": "Faster.", "pub_date": "2026-12-01T10:00:00Z",
                "platforms": {f"linux-{arch}": {
                    "url": self.server.base + "/quelvo-0.6.0.tar.gz",
                    "signature": key.signature(self.package)}}}).encode()
            send_body(handler, body, "application/json")

        self.server = LoopbackServer({
            self.check_path: answer,
            "/quelvo-0.6.0.tar.gz": lambda h: send_body(h, self.package, "application/gzip",
                                                        self.gate),
        }, cert, tls_key)
        self.addCleanup(self.server.close)
        self.env.update(QUELVO_UPDATER_HOST=self.server.base, QUELVO_UPDATER_PUBKEY=key.pubkey(),
                        QUELVO_UPDATER_CA_FILE=cert)
        self.start_program(self.program)

    def texts(self, css):
        return self.driver.execute(TEXTS, css)

    def test_check_offers_the_newer_version_and_install_replaces_the_installation(self):
        # The start removed what the interrupted install left.
        if os.path.lexists(self.interrupted):
            self.fail(f"what an interrupted install left is still there after the start: "
                      f"{self.interrupted} holds {sorted(os.listdir(self.interrupted))}; the "
                      f"program's log:\n{log_text(self.data)}")
        self.assertIn("Removed what an interrupted update left: " + self.interrupted,
                      log_text(self.data))
        wait_until("the About entry", lambda: self.driver.execute(
            CLICK_BY_TEXT, ".nav-entry", "About"))
        wait_until("the About view", lambda: self.texts(".content-title") == ["About"])
        # The user's check, unless the automatic one after 5 s has begun already.
        wait_until("an update check", lambda: self.driver.execute(
            CLICK_BY_TEXT, ".about-button", "Check for updates") or any(
                path == self.check_path for path, _ in self.server.requests), timeout=20)
        # Half of the package has arrived; the rest waits for the gate.
        def progress():
            for text in self.texts(".update-badge"):
                if text.startswith("Updating... "):
                    percent = int(text.removeprefix("Updating... ").removesuffix("%"))
                    if percent > 0:
                        return percent
            return None

        percent = wait_until("the download's progress in the sidebar", progress, timeout=30)
        self.assertTrue(percent < 100, percent)
        self.assertEqual(self.texts(".about-label"), ["Upgrading..."])
        path, headers = next(r for r in self.server.requests if r[0] == self.check_path)
        self.assertEqual(headers.get("Accept"), "application/json")
        self.assertEqual(headers.get("User-Agent"), "quelvo-updater/0.5.9")
        # The running installation stays as it was until the package is complete and verified.
        self.assertEqual(sorted(os.listdir(self.install)),
                         sorted(["quelvo", "quelvo-app.manifest", self.module]))

        self.gate.set()
        wait_until("the offer to restart", lambda: self.texts(".about-button.accent") == [
            "Restart to upgrade"], timeout=30)
        self.assertEqual(self.texts(".update-badge-text"),
                         [f"v{NEW_VERSION} availableRestart to update"])
        # The installed folder holds the package's files, and nothing of the unpacking is left
        # beside it.
        self.assertEqual(sorted(os.listdir(self.install)),
                         ["quelvo", "quelvo-app.manifest", "version.txt"])
        with open(os.path.join(self.install, "version.txt")) as f:
            self.assertEqual(f.read(), NEW_VERSION)
        self.assertEqual(os.listdir(os.path.dirname(self.install)), ["quelvo"])
        self.assertEqual(oct(os.stat(self.install).st_mode & 0o7777), oct(0o750),
                         "the installed folder keeps its mode")
        self.assertIn(f"Installed update {NEW_VERSION} into {self.install}", log_text(self.data))
        # Before the restart, the running program still finds its installed folder.
        self.assertEqual(self.driver.invoke("get_update_preflight"), ["ok", {
            "bundlePath": self.install, "mountedVolume": False, "appTranslocated": False,
            "sameMountAsTemp": True, "canUpdateInPlace": True, "issues": []}])

        # The restart runs the installed version, with this run's arguments.
        # The program may be gone before the script's answer reaches WebDriver.
        try:
            self.driver.execute(CLICK_BY_TEXT, ".about-button", "Restart to upgrade")
        except AssertionError:
            pass
        def arguments():
            try:
                with open(self.marker) as f:
                    return "--automation" in f.read().split("\n")
            except FileNotFoundError:
                return False

        try:
            wait_until("the installed version to run with this run's arguments", arguments,
                       timeout=30)
        except AssertionError as e:
            raise AssertionError(f"{e}; the program's log:\n{log_text(self.data)}") from None

    def test_a_package_that_holds_a_fifo_is_refused_with_one_line(self):
        self.package = package(self.marker, fifo=True)
        self.gate.set()
        wait_until("the About entry", lambda: self.driver.execute(
            CLICK_BY_TEXT, ".nav-entry", "About"))
        wait_until("the About view", lambda: self.texts(".content-title") == ["About"])

        # The user's check shows the failure; one that the automatic check started first shows it
        # as the automatic update's failure, and the button is there again after it.
        def toast():
            shown = self.texts(".toast-message")
            if shown:
                return shown
            self.driver.execute(CLICK_BY_TEXT, ".about-button", "Check for updates")
            return None

        shown = wait_until("the failure's toast", toast, timeout=60)
        self.desktop.save_screen("update-refused")
        refusal = (
            f"Quelvo could not install version {NEW_VERSION}: the update package holds a FIFO "
            f"(\"quelvo-app-{NEW_VERSION}-linux-x86_64/pipe\"); an update holds only files, "
            "folders and links")
        self.assertIn(shown[0], [refusal,
                                 f"The automatic update to Quelvo {NEW_VERSION} failed. {refusal}"])
        # The installation is as it was, and nothing of the unpacking is beside it.
        self.assertEqual(sorted(os.listdir(self.install)),
                         sorted(["quelvo", "quelvo-app.manifest", self.module]))
        self.assertEqual(os.listdir(os.path.dirname(self.install)), ["quelvo"])
        wait_until("the Check for updates button again",
                   lambda: "Check for updates" in self.texts(".about-button"), timeout=20)


if __name__ == "__main__":
    QUELVO = sys.argv.pop(1)
    LINUX_MODULE = sys.argv.pop(1)
    unittest.main(verbosity=2)
