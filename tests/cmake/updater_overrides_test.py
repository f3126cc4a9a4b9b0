"""The updater's environment overrides follow QUELVO_BUILD_TESTS on every configure: a fresh one,
one that switches the tests off or on again in the same build folder, and one that names the
switch itself on the command line.
    updater_overrides_test.py <cmake> <source folder>"""

import os
import subprocess
import sys
import tempfile
import unittest

CMAKE = SOURCE = None


class UpdaterOverrides(unittest.TestCase):
    def configure(self, build, *options):
        project = os.path.join(SOURCE, "tests", "cmake", "updater_overrides")
        r = subprocess.run([CMAKE, "-S", project, "-B", build, f"-DQUELVO_SOURCE_DIR={SOURCE}",
                            *options], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(build, "overrides.txt")) as f:
            return f.read()

    def test_the_switch_follows_the_tests(self):
        # Each row: the options of one configure, and the switch that it gives. The rows of one
        # sequence share a build folder, as reconfiguring an existing build does.
        sequences = [
            [([], "ON"), (["-DQUELVO_BUILD_TESTS=OFF"], "OFF"), ([], "OFF"),
             (["-DQUELVO_BUILD_TESTS=ON"], "ON")],
            [(["-DQUELVO_BUILD_TESTS=OFF"], "OFF"), (["-DQUELVO_BUILD_TESTS=ON"], "ON")],
            [(["-DQUELVO_BUILD_TESTS=OFF", "-DQUELVO_UPDATER_OVERRIDES=ON"], "OFF"), ([], "OFF")],
            [(["-DQUELVO_BUILD_TESTS=ON", "-DQUELVO_UPDATER_OVERRIDES=OFF"], "ON"),
             (["-DQUELVO_BUILD_TESTS=OFF"], "OFF")],
        ]
        for sequence in sequences:
            with tempfile.TemporaryDirectory(prefix="quelvo-overrides-") as build:
                for step, (options, expected) in enumerate(sequence):
                    with self.subTest(sequence=sequence[0][0], step=step, options=options):
                        self.assertEqual(self.configure(build, *options), expected)


if __name__ == "__main__":
    CMAKE, SOURCE = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1], verbosity=2)
