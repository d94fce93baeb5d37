"""The systemd unit of contrib/ passes systemd's own checks: the unit, copied
with ExecStart naming the built program, verifies without a complaint, and its
sandbox keeps the exposure level of `systemd-analyze security` at 4.0 or
lower ("OK") while leaving writable the folders the server writes.

No running systemd is needed: both checks read the unit file offline. Where
systemd-analyze is missing the tests are skipped with a loud note, and fail
when CI=true."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import support

HERE = os.path.dirname(os.path.abspath(__file__))
UNIT = os.path.join(HERE, "..", "..", "contrib", "veltora.service")
INSTALLED_PROGRAM = "/usr/local/bin/tarvenhost"
MAX_EXPOSURE = 4.0
# What the server writes: its logs (and the README's archive folder) below the
# first, the registry below the second.
WRITTEN_FOLDERS = ("/usr/local/Veltora/Lumvarin", "/usr/local/Veltora/archives", "/etc/Veltora")

ANALYZE = shutil.which("systemd-analyze")
if not ANALYZE:
    print("\n!! systemd-analyze is missing (apt-get install systemd): the unit checks %s.\n"
          % ("FAIL (CI=true)" if support.IN_CI else "are SKIPPED"), file=sys.stderr, flush=True)


def unit_settings(text):
    """The [Service] settings of a unit text as (key, value) pairs in order."""
    settings, section = [], None
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            section = line
        elif section == "[Service]":
            key, _, value = line.partition("=")
            settings.append((key.strip(), value.strip()))
    return settings


class ServiceUnitTest(unittest.TestCase):

    def setUp(self):
        if not ANALYZE:
            if support.IN_CI:
                self.fail("systemd-analyze is missing; CI=true requires it")
            self.skipTest("systemd-analyze is missing")
        with open(UNIT, encoding="utf-8") as f:
            self.text = f.read()
        self.folder = tempfile.mkdtemp(prefix="tarvenhost-unit-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def analyze(self, *args):
        """Runs systemd-analyze on a copy of the unit whose ExecStart names the
        built program; gives the finished process."""
        self.assertTrue(support.BINARY and os.access(support.BINARY, os.X_OK), "TARVENHOST names no program")
        starts = re.findall(r"^ExecStart=(\S+)", self.text, re.M)
        self.assertEqual(starts, [INSTALLED_PROGRAM])
        copy = os.path.join(self.folder, "veltora.service")
        with open(copy, "w", encoding="utf-8") as f:
            f.write(self.text.replace("ExecStart=" + INSTALLED_PROGRAM, "ExecStart=" + support.BINARY, 1))
        return subprocess.run([ANALYZE] + list(args) + [copy], cwd=self.folder, capture_output=True, text=True,
                              timeout=120)

    def test_the_unit_verifies_without_a_complaint(self):
        result = self.analyze("verify", "--man=no")
        # Unknown keys and values that do not parse are only warnings: any
        # output at all is a fault of the unit.
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_the_sandbox_is_rated_ok(self):
        result = self.analyze("security", "--offline=true", "--threshold=%d" % (MAX_EXPOSURE * 10))
        found = re.search(r"Overall exposure level for veltora\.service: (\d+\.\d+) (\w+)", result.stdout)
        self.assertIsNotNone(found, result.stdout + result.stderr)
        print("\nsystemd-analyze security: exposure %s %s" % found.groups(), file=sys.stderr)
        self.assertLessEqual(float(found.group(1)), MAX_EXPOSURE, result.stdout)
        self.assertEqual(found.group(2), "OK")
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_the_sandbox_leaves_writable_what_the_server_writes(self):
        settings = unit_settings(self.text)
        values = lambda key: [value for name, value in settings if name == key]
        self.assertEqual(values("ProtectSystem"), ["strict"])
        writable = " ".join(values("ReadWritePaths")).split()
        for folder in WRITTEN_FOLDERS:
            self.assertTrue(any(folder == w or folder.startswith(w.rstrip("/") + "/") for w in writable),
                            "%s is read-only in the sandbox" % folder)
        # The writable folders are made before the sandbox needs them.
        made = " ".join(value for value in values("ExecStartPre") if value.startswith("+"))
        for folder in writable:
            self.assertIn(folder, made)
        # Only binding a port below 1024 would need a capability.
        self.assertIn(values("CapabilityBoundingSet"), ([""], ["CAP_NET_BIND_SERVICE"]))


if __name__ == "__main__":
    unittest.main()
