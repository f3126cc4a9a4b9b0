"""Checks what the packages hold, without installing them: the .deb's whole file list and its
whole Depends, and the tar.gz's file list, which is the installed folder's in both.

    check_packages.py <packages folder>

Every file that the .deb puts outside its installed folder is listed here, and so is every file
of the installed folder; the manifest must list exactly the folder's files. Depends must name
exactly the packages below: the libraries that the binaries link, and those that the program opens
by name at run time (libcurl, ICU), which dpkg-shlibdeps sees only through the stand-in object
that make_packages.py links them into."""

import os
import re
import subprocess
import sys
import tarfile
import unittest

PACKAGES_DIR = None
PACKAGE = "quelvo-app"
VERSION = "0.5.9"
DEB = f"{PACKAGE}_{VERSION}_amd64.deb"
TAR_FOLDER = f"{PACKAGE}-{VERSION}-linux-x86_64"
TAR = f"{TAR_FOLDER}.tar.gz"
APP_ID = "dev.quelvo.app"

# The installed folder: the program, its module, the speech libraries, llama.cpp's server with
# its libraries (one CPU backend per processor family), and the manifest.
INSTALLED = sorted([
    "quelvo", "libquelvo-linux.so", "libsherpa-onnx-c-api.so", "libonnxruntime.so",
    "llama-server", "libggml-base.so.0", "libggml.so.0", "libllama.so.0", "libllama-common.so.0",
    "libllama-server-impl.so", "libmtmd.so.0",
    *[f"libggml-cpu-{cpu}.so" for cpu in (
        "alderlake", "cannonlake", "cascadelake", "cooperlake", "haswell", "icelake",
        "ivybridge", "piledriver", "sandybridge", "sapphirerapids", "skylakex", "sse42", "x64",
        "zen4")],
    f"{PACKAGE}.manifest"])
# What the .deb puts elsewhere: the command, the desktop entry, the icons, the manual page and
# the documentation.
DEB_FILES = [
    "usr/bin/quelvo",
    f"usr/share/applications/{APP_ID}.desktop",
    f"usr/share/icons/hicolor/32x32/apps/{APP_ID}.png",
    f"usr/share/icons/hicolor/128x128/apps/{APP_ID}.png",
    f"usr/share/icons/hicolor/256x256/apps/{APP_ID}.png",
    "usr/share/man/man1/quelvo.1.gz",
    f"usr/share/doc/{PACKAGE}/copyright",
    f"usr/share/doc/{PACKAGE}/changelog.gz",
]
DEPENDS = {
    "libc6", "libgcc-s1", "libstdc++6", "libfmt9", "zlib1g",
    # The program opens these by name.
    "libcurl4", "libicu72",
    # The Linux module's desktop libraries.
    "libgtk-3-0", "libglib2.0-0", "libgdk-pixbuf-2.0-0", "libcairo2", "libpango-1.0-0",
    "libwebkit2gtk-4.1-0",
    "libjavascriptcoregtk-4.1-0", "libsoup-3.0-0", "libatspi2.0-0", "libayatana-appindicator3-1",
    "libportaudio2", "libasound2", "libx11-6", "libxfixes3", "libxi6", "libxrandr2", "libxtst6",
}


def run(args):
    r = subprocess.run(args, capture_output=True, text=True, timeout=300)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(args)} failed with status {r.returncode}:\n{r.stderr}")
    return r.stdout


def folders_of(paths):
    """Every folder above `paths`, with a trailing slash."""
    out = set()
    for p in paths:
        parts = p.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            out.add("/".join(parts[:i]) + "/")
    return out


class PackagesTest(unittest.TestCase):
    def test_the_deb_holds_exactly_its_files(self):
        listed = []
        for line in run(["dpkg-deb", "--contents", os.path.join(PACKAGES_DIR, DEB)]).splitlines():
            # "-rw-r--r-- root/root  1234 2026-12-01 10:00 ./usr/bin/x[ -> target]"
            path = line.split(None, 5)[5].split(" -> ")[0].removeprefix("./")
            if path:
                listed.append(path)
        files = [f"usr/lib/{PACKAGE}/{name}" for name in INSTALLED] + DEB_FILES
        expected = sorted(set(files) | folders_of(files))
        self.assertEqual(sorted(listed), expected,
                         f"missing: {sorted(set(expected) - set(listed))}; "
                         f"unexpected: {sorted(set(listed) - set(expected))}")

    def test_the_deb_depends_on_exactly_its_libraries_and_names_no_home_page(self):
        fields = run(["dpkg-deb", "--field", os.path.join(PACKAGES_DIR, DEB)])
        self.assertNotRegex(fields, r"(?m)^Homepage:")
        depends = re.search(r"(?m)^Depends: (.*)$", fields).group(1)
        names = {re.sub(r"\s*\(.*\)", "", d).strip() for d in depends.split(",")}
        self.assertEqual(names, DEPENDS,
                         f"missing: {sorted(DEPENDS - names)}; unexpected: "
                         f"{sorted(names - DEPENDS)}; the field: {depends}")

    def test_the_tar_gz_holds_the_installed_folder_and_its_manifest_lists_it(self):
        with tarfile.open(os.path.join(PACKAGES_DIR, TAR)) as tar:
            names = sorted(m.name for m in tar.getmembers())
            manifest = tar.extractfile(f"{TAR_FOLDER}/{PACKAGE}.manifest").read().decode()
        self.assertEqual(names, [TAR_FOLDER] + [f"{TAR_FOLDER}/{n}" for n in INSTALLED])
        self.assertEqual(manifest.splitlines(), [f"{PACKAGE} {VERSION}"] + INSTALLED)


if __name__ == "__main__":
    PACKAGES_DIR = sys.argv[1]
    unittest.main(argv=sys.argv[:1], verbosity=2)
