"""make_packages.py refuses a build whose llama-server is the project's stand-in: the packages
hold only llama.cpp's own server. The build's folder is given with the stand-in in the server's
place; the packaging ends with status 3, says why in one line, and leaves no package behind, not
even one of an earlier run.

    make_packages_test.py <make_packages.py> <build bin folder> <the stand-in llama-server>"""

import os
import subprocess
import sys
import tempfile
import unittest

MAKE_PACKAGES = BIN = STAND_IN = None

PACKAGES = ["quelvo-app_0.5.9_amd64.deb", "quelvo-app-0.5.9-linux-x86_64.tar.gz",
            "quelvo-app-0.5.9-linux-x86_64.tar.gz.sig"]


class StandInTest(unittest.TestCase):
    def test_a_build_with_the_stand_in_server_is_not_packaged(self):
        with tempfile.TemporaryDirectory(prefix="quelvo-stand-in-") as work:
            bin_dir, out = os.path.join(work, "bin"), os.path.join(work, "out")
            os.makedirs(bin_dir)
            os.makedirs(out)
            # The build's own files, with the stand-in as the server.
            for name in os.listdir(BIN):
                if name == "llama-server":
                    continue
                os.symlink(os.path.join(BIN, name), os.path.join(bin_dir, name))
            os.symlink(STAND_IN, os.path.join(bin_dir, "llama-server"))
            for name in PACKAGES:
                with open(os.path.join(out, name), "w") as f:
                    f.write("an earlier run's package")
            r = subprocess.run([sys.executable, MAKE_PACKAGES, "--bin", bin_dir, "--icons",
                                os.path.join(work, "icons"), "--out", out],
                               capture_output=True, text=True, timeout=300)
            self.assertEqual(r.returncode, 3, f"stdout:\n{r.stdout}\nstderr:\n{r.stderr}")
            self.assertRegex(r.stderr, r"^packaging failed: .*/llama-server is not llama\.cpp's "
                                       r"llama-server \(its --version answered with status")
            self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
            self.assertEqual(os.listdir(out), [], "no package stays in the output folder")


if __name__ == "__main__":
    MAKE_PACKAGES, BIN, STAND_IN = map(os.path.abspath, sys.argv[1:4])
    unittest.main(argv=sys.argv[:1], verbosity=2)
