#!/usr/bin/env python3
"""Makes the Linux packages from a deployment build: the Debian package and the tar.gz that the
in-app updater installs (and, with a signing key, the tar.gz's minisign signature).

    make_packages.py --bin <build>/bin --icons <build>/icons --out <folder>
                     [--maintainer TEXT] [--homepage URL] [--signing-key FILE]

Both packages hold the same installed folder: the program, its Linux module, llama.cpp's
llama-server with its libraries, the sherpa-onnx and ONNX Runtime libraries, and a manifest that
names the package and lists every file of the folder. The .deb puts it under /usr/lib/quelvo-app/
with /usr/bin/quelvo, a desktop entry, the icon in the hicolor theme, a manual page and the
copyright file (whose Source names the website: the package itself names no home page); its
Depends come from dpkg-shlibdeps. The password of an encrypted signing key is
read from QUELVO_SIGNING_KEY_PASSWORD. Exit status: 0, 1 when packaging failed, 3 when the
build's llama-server is not llama.cpp's own.
"""

import argparse
import base64
import gzip
import hashlib
import io
import os
import re
import shutil
import stat
import subprocess
import sys
import tarfile
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = "quelvo-app"
VERSION = "0.5.9"
ARCH = "amd64"
DESCRIPTION = "Quelvo - Dictation Tool"
# The desktop entry's and the icon's name: the application's identifier.
APP_ID = "dev.quelvo.app"
# The main window's WM_CLASS class (GTK takes it from the program's name).
WM_CLASS = "Quelvo"
MANIFEST = f"{PACKAGE}.manifest"
TAR_FOLDER = f"{PACKAGE}-{VERSION}-linux-x86_64"
DEB_NAME = f"{PACKAGE}_{VERSION}_{ARCH}.deb"
TAR_NAME = f"{TAR_FOLDER}.tar.gz"
INSTALL_DIR = f"usr/lib/{PACKAGE}"
# Files of the build's bin/ that the installed folder must hold; besides them it takes every
# shared library there (the LLM server's own, when it has any).
REQUIRED = ["quelvo", "libquelvo-linux.so", "llama-server", "libsherpa-onnx-c-api.so",
            "libonnxruntime.so"]
EXECUTABLES = {"quelvo", "llama-server"}
# The hicolor theme's sizes and the rendered icon of each.
HICOLOR = {"32x32": "32x32.png", "128x128": "128x128.png", "256x256": "128x128@2x.png"}


class PackagingError(Exception):
    pass


class NotTheRealServer(PackagingError):
    """The build's llama-server is not llama.cpp's (exit status 3)."""


def run(args, **kw):
    r = subprocess.run(args, capture_output=True, text=True, **kw)
    if r.returncode != 0:
        raise PackagingError(f"{' '.join(args)} failed with status {r.returncode}: "
                             f"{(r.stderr or r.stdout).strip()}")
    return r.stdout


def is_shared_library(name):
    return re.fullmatch(r"lib[^/]+\.so(\.[0-9.]+)?", name) is not None


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def check_llm_server(path):
    """Refuses the project's stand-in: only llama.cpp's own server prints its version."""
    try:
        r = subprocess.run([path, "--version"], capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise PackagingError(f"{path} --version did not answer: {e}") from None
    said = r.stdout + r.stderr
    # "version: 0.4.0 (build 1, commit 80fb11a)", or a bare build number and commit.
    if r.returncode != 0 or not re.search(r"^version: \S+ \((build \d+, commit )?[0-9a-f]+\)",
                                          said, re.M):
        raise NotTheRealServer(
            f"{path} is not llama.cpp's llama-server (its --version answered with status "
            f"{r.returncode}: {said.strip()[:200]!r}); the packages hold only the real server")
    return re.search(r"^version: .*$", said, re.M).group(0)


def installed_files(bin_dir):
    """The names of the installed folder's files taken from bin/, sorted."""
    missing = [n for n in REQUIRED if not os.path.lexists(os.path.join(bin_dir, n))]
    if missing:
        raise PackagingError(f"the build has no {', '.join(missing)} in {bin_dir}")
    names = set(REQUIRED)
    names.update(n for n in os.listdir(bin_dir) if is_shared_library(n))
    return sorted(names)


def fill_installed_folder(bin_dir, names, folder, epoch):
    """Copies the files into `folder` (symbolic links stay links), strips the ELF files, sets
    the modes and writes the manifest."""
    os.makedirs(folder)
    for name in names:
        source, target = os.path.join(bin_dir, name), os.path.join(folder, name)
        if os.path.islink(source):
            link = os.readlink(source)
            if "/" in link:
                raise PackagingError(f"{source} links outside its folder ({link})")
            os.symlink(link, target)
            continue
        shutil.copyfile(source, target)
        if is_elf(target):
            run(["strip", "--strip-unneeded", "--remove-section=.comment",
                 "--remove-section=.note", target])
        os.chmod(target, 0o755 if name in EXECUTABLES else 0o644)
    listed = sorted(names + [MANIFEST])
    with open(os.path.join(folder, MANIFEST), "w") as f:
        f.write(f"{PACKAGE} {VERSION}\n" + "".join(n + "\n" for n in listed))
    os.chmod(os.path.join(folder, MANIFEST), 0o644)
    os.chmod(folder, 0o755)
    set_times(folder, epoch)


def set_times(top, epoch):
    for root, dirs, files in os.walk(top):
        for name in dirs + files:
            os.utime(os.path.join(root, name), (epoch, epoch), follow_symlinks=False)
    os.utime(top, (epoch, epoch))


def write_tar(folder, out, epoch):
    """The tar.gz of `folder` as its one top-level folder, owned by root, in name order."""
    top = os.path.basename(folder)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w", format=tarfile.GNU_FORMAT) as tar:
        def add(path, arcname):
            info = tar.gettarinfo(path, arcname)
            info.uid = info.gid = 0
            info.uname = info.gname = "root"
            info.mtime = epoch
            if info.isreg():
                with open(path, "rb") as f:
                    tar.addfile(info, f)
            else:
                tar.addfile(info)
        add(folder, top)
        for name in sorted(os.listdir(folder)):
            add(os.path.join(folder, name), f"{top}/{name}")
    with open(out + ".tmp", "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0,
                                                         filename="") as gz:
        gz.write(buffer.getvalue())
    os.replace(out + ".tmp", out)


def template(name, **values):
    with open(os.path.join(HERE, name)) as f:
        text = f.read()
    for key, value in values.items():
        text = text.replace("@" + key + "@", value)
    return text


def write_text(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def write_gzip(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as raw, gzip.GzipFile(fileobj=raw, mode="wb", mtime=0, filename="",
                                                compresslevel=9) as gz:
        gz.write(text.encode())
    os.chmod(path, 0o644)


def opened_by_name(paths, shipped):
    """Shared libraries (by soname) that the binaries open at run time by name rather than link:
    dpkg-shlibdeps sees only what they link."""
    names = set()
    for path in paths:
        with open(path, "rb") as f:
            data = f.read()
        for m in re.finditer(rb"\blib[A-Za-z0-9_+-]+\.so\.[0-9]+\b", data):
            names.add(m.group(0).decode())
    return sorted(n for n in names if n not in shipped)


def shlib_depends(work, installed, binaries, opened):
    """The Depends field, from dpkg-shlibdeps over the binaries and a stand-in object that links
    the libraries the program opens by name. The libraries of the installed folder (the LLM
    server's own, found through $ORIGIN) are the package's: they add no dependency."""
    os.makedirs(os.path.join(work, "debian"), exist_ok=True)
    write_text(os.path.join(work, "debian", "control"),
               f"Source: {PACKAGE}\n\nPackage: {PACKAGE}\nArchitecture: {ARCH}\n")
    args = ["dpkg-shlibdeps", "-O", "--warnings=0", f"-l{installed}"]
    if opened:
        stub = os.path.join(work, "opened-libraries.so")
        run(["cc", "-shared", "-x", "c", "/dev/null", "-o", stub, "-Wl,--no-as-needed"]
            + [f"-l:{n}" for n in opened])
        args.append(f"-e{stub}")
    args += [f"-e{b}" for b in binaries]
    out = run(args, cwd=work)
    m = re.search(r"^shlibs:Depends=(.*)$", out, re.M)
    if not m or not m.group(1).strip():
        raise PackagingError(f"dpkg-shlibdeps gave no dependencies: {out.strip()}")
    return m.group(1).strip()


def installed_size_kib(root):
    total = 0
    for dirpath, dirs, files in os.walk(root):
        if os.path.relpath(dirpath, root).split(os.sep)[0] == "DEBIAN":
            continue
        for name in files:
            path = os.path.join(dirpath, name)
            size = os.lstat(path).st_size
            total += max(1, (size + 1023) // 1024)
        total += len(dirs)
    return total


def write_deb(folder, icons, out, work, maintainer, homepage, epoch):
    package_root = os.path.join(work, "debian", PACKAGE)
    shutil.copytree(folder, os.path.join(package_root, INSTALL_DIR), symlinks=True)
    os.makedirs(os.path.join(package_root, "usr/bin"))
    os.symlink(f"../lib/{PACKAGE}/quelvo", os.path.join(package_root, "usr/bin/quelvo"))
    for size, name in HICOLOR.items():
        target = os.path.join(package_root, f"usr/share/icons/hicolor/{size}/apps/{APP_ID}.png")
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(icons, name), target)
        os.chmod(target, 0o644)
    write_text(os.path.join(package_root, f"usr/share/applications/{APP_ID}.desktop"),
               template("quelvo.desktop.in", APP_ID=APP_ID, WM_CLASS=WM_CLASS))
    doc = os.path.join(package_root, f"usr/share/doc/{PACKAGE}")
    write_text(os.path.join(doc, "copyright"), template("copyright.in", HOMEPAGE=homepage))
    date = subprocess.run(["date", "-R", "-u", "-d", f"@{epoch}"], capture_output=True,
                          text=True, check=True).stdout.strip()
    write_gzip(os.path.join(doc, "changelog.gz"),
               template("changelog.in", VERSION=VERSION, MAINTAINER=maintainer, DATE=date))
    write_gzip(os.path.join(package_root, "usr/share/man/man1/quelvo.1.gz"),
               template("quelvo.1.in", VERSION=VERSION))

    installed = os.path.join(package_root, INSTALL_DIR)
    binaries = [os.path.join(installed, n) for n in sorted(os.listdir(installed))
                if not os.path.islink(os.path.join(installed, n))
                and is_elf(os.path.join(installed, n))]
    opened = opened_by_name([os.path.join(installed, "quelvo"),
                             os.path.join(installed, "libquelvo-linux.so")],
                            set(os.listdir(installed)))
    depends = shlib_depends(work, installed, binaries, opened)

    control = os.path.join(package_root, "DEBIAN")
    os.makedirs(control)
    os.chmod(control, 0o755)
    md5 = []
    for dirpath, _, files in os.walk(package_root):
        if os.path.relpath(dirpath, package_root).split(os.sep)[0] == "DEBIAN":
            continue
        for name in files:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                continue
            with open(path, "rb") as f:
                md5.append(f"{hashlib.md5(f.read()).hexdigest()}  "
                           f"{os.path.relpath(path, package_root)}\n")
    write_text(os.path.join(control, "md5sums"), "".join(sorted(md5, key=lambda l: l[34:])))
    write_text(os.path.join(control, "control"), template(
        "control.in", PACKAGE=PACKAGE, VERSION=VERSION, ARCH=ARCH, MAINTAINER=maintainer,
        DEPENDS=depends, DESCRIPTION=DESCRIPTION,
        INSTALLED_SIZE=str(installed_size_kib(package_root))))
    for dirpath, dirs, _ in os.walk(package_root):
        for d in dirs:
            os.chmod(os.path.join(dirpath, d), 0o755)
    os.chmod(package_root, 0o755)
    set_times(package_root, epoch)
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    run(["dpkg-deb", "--root-owner-group", "-Zxz", "--build", package_root, out + ".tmp"],
        env=env)
    os.replace(out + ".tmp", out)


def sign(tarball, key):
    """The tarball's minisign signature, written beside it as the base64 of the signature file
    (the form the update service hands the updater)."""
    password = os.environ.get("QUELVO_SIGNING_KEY_PASSWORD", "")
    with tempfile.TemporaryDirectory() as work:
        sig = os.path.join(work, "package.minisig")
        r = subprocess.run(["minisign", "-S", "-s", key, "-m", tarball, "-x", sig],
                           input=password + "\n", capture_output=True, text=True, timeout=120)
        if r.returncode != 0 or not os.path.exists(sig):
            raise PackagingError(f"minisign could not sign {tarball} with {key}: "
                                 f"{(r.stderr or r.stdout).strip()}")
        with open(sig, "rb") as f:
            text = f.read()
    with open(tarball + ".sig.tmp", "w") as f:
        f.write(base64.b64encode(text).decode())
    os.replace(tarball + ".sig.tmp", tarball + ".sig")


def source_epoch():
    given = os.environ.get("SOURCE_DATE_EPOCH")
    if given:
        return int(given)
    r = subprocess.run(["git", "-C", HERE, "log", "-1", "--format=%ct"], capture_output=True,
                       text=True)
    return int(r.stdout.strip()) if r.returncode == 0 and r.stdout.strip() else 0


def main(argv):
    p = argparse.ArgumentParser(description="Makes the Linux packages from a deployment build.")
    p.add_argument("--bin", required=True)
    p.add_argument("--icons", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--maintainer", default="Quelvo developers <packages@quelvo.app>")
    p.add_argument("--homepage", default="https://quelvo.app")
    p.add_argument("--signing-key")
    a = p.parse_args(argv)
    if a.signing_key and not os.path.isfile(a.signing_key):
        raise PackagingError(f"the signing key {a.signing_key} does not exist")
    # Packages of an earlier run go first: a refused run leaves none that could pass for its own.
    os.makedirs(a.out, exist_ok=True)
    for name in (DEB_NAME, TAR_NAME, TAR_NAME + ".sig"):
        if os.path.exists(os.path.join(a.out, name)):
            os.remove(os.path.join(a.out, name))
    version = check_llm_server(os.path.join(a.bin, "llama-server"))
    epoch = source_epoch()
    with tempfile.TemporaryDirectory(prefix="quelvo-package-") as work:
        folder = os.path.join(work, TAR_FOLDER)
        fill_installed_folder(a.bin, installed_files(a.bin), folder, epoch)
        write_tar(folder, os.path.join(a.out, TAR_NAME), epoch)
        write_deb(folder, a.icons, os.path.join(a.out, DEB_NAME), os.path.join(work, "deb"),
                  a.maintainer, a.homepage, epoch)
    if a.signing_key:
        sign(os.path.join(a.out, TAR_NAME), a.signing_key)
    print(f"llama-server: {version}")
    for name in sorted(os.listdir(a.out)):
        print(f"{os.path.join(a.out, name)} ({os.path.getsize(os.path.join(a.out, name))} bytes)")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except PackagingError as e:
        print(f"packaging failed: {e}", file=sys.stderr)
        sys.exit(3 if isinstance(e, NotTheRealServer) else 1)
