"""The program's texts come from its resource archive: the one in its own
".zip" section, or a side file "<program>.dat" next to it, which wins."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from support import BINARY

TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools")
CATALOG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "resources", "catalog.tsv")
ORIGINAL = "Server trace level is specified incorrectly."
CHANGED = "The side file's trace level text."


class ResourceArchiveTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarvenhost-resources-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        # A copy of the program, so that a side file can be put next to it.
        self.program = os.path.join(self.folder, "tarvenhost")
        shutil.copy2(BINARY, self.program)

    def run_bad_option(self):
        done = subprocess.run([self.program, "--log-level=-1"], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, b"")
        return done.stderr.decode("utf-8", "replace")

    def side_file(self, text):
        """Writes tarvenhost.dat holding a catalog whose trace-level text is `text`."""
        with open(CATALOG, encoding="utf-8") as f:
            table = f.read()
        self.assertIn("\t" + ORIGINAL + "\n", table)
        table = table.replace("\t" + ORIGINAL + "\n", "\t" + text + "\n")
        work = os.path.join(self.folder, "work")
        os.makedirs(work, exist_ok=True)
        with open(os.path.join(work, "catalog.tsv"), "w", encoding="utf-8") as f:
            f.write(table)
        msg = os.path.join(work, "tarvenhost.msg")
        subprocess.run([sys.executable, os.path.join(TOOLS, "catalog_compiler.py"), os.path.join(work, "catalog.tsv"),
                        "--msg", msg, "--header", os.path.join(work, "ids.h"),
                        "--source", os.path.join(work, "catalog.cpp")], check=True)
        subprocess.run([sys.executable, os.path.join(TOOLS, "pack_resources.py"),
                        os.path.join(self.folder, "tarvenhost.dat"), "tarvenhost.msg=" + msg], check=True)

    def test_texts_come_from_the_programs_own_archive(self):
        stderr = self.run_bad_option()
        self.assertIn(ORIGINAL, stderr)
        self.assertNotIn("built-in catalog", stderr)

    def test_side_file_wins(self):
        self.side_file(CHANGED)
        stderr = self.run_bad_option()
        self.assertIn(CHANGED, stderr)
        self.assertNotIn(ORIGINAL, stderr)

    def test_side_file_that_is_no_archive_leaves_the_built_in_catalog(self):
        with open(os.path.join(self.folder, "tarvenhost.dat"), "wb") as f:
            f.write(b"not a zip archive")
        stderr = self.run_bad_option()
        self.assertIn("cannot be read; using the built-in catalog", stderr)
        self.assertIn(ORIGINAL, stderr)


if __name__ == "__main__":
    unittest.main()
