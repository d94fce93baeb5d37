"""The data schemes and the download scheme load from the program's resources
at start-up; without any one of them the program refuses to start."""
import io
import os
import shutil
import subprocess
import tempfile
import unittest
import zipfile

import support
from support import free_port, listener_left, needs_namespace


def replace_members(archive_bytes, changes):
    """The ZIP `archive_bytes` with members replaced (bytes) or removed (None)."""
    out = io.BytesIO()
    with zipfile.ZipFile(io.BytesIO(archive_bytes)) as source, zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for info in source.infolist():
            if info.filename in changes:
                if changes[info.filename] is not None:
                    z.writestr(info.filename, changes[info.filename])
            else:
                z.writestr(info, source.read(info.filename))
    return out.getvalue()


class SchemesTest(unittest.TestCase):
    def setUp(self):
        self.assertTrue(support.BINARY and os.access(support.BINARY, os.X_OK), "TARVENHOST names no program")
        self.folder = tempfile.mkdtemp(prefix="tarvenhost-schemes-")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        # A copy of the program, so that a side file "<program>.dat" with other
        # resources can be put next to it.
        self.program = os.path.join(self.folder, "tarvenhost")
        shutil.copy2(support.BINARY, self.program)
        # The program's own resource archive ends its file.
        with zipfile.ZipFile(support.BINARY) as own:
            self.resources = {info.filename: own.read(info.filename) for info in own.infolist()}

    def test_the_programs_own_schemes_are_complete(self):
        with zipfile.ZipFile(io.BytesIO(self.resources["schemes.zip"])) as schemes:
            names = set(schemes.namelist())
        for member in ("v1/scheme.json", "v1/mobile.json", "v2/scheme.json", "v2/mobile.json", "v2/social-fb.json",
                       "v3/scheme.json", "v3/mobile.json", "v3/social-fb.json", "v3/social-insta.json",
                       "v3/web-site.json", "downloads_config/download_scheme_v1.json"):
            self.assertIn(member, names)

    def write_side_file(self, scheme_changes):
        resources = dict(self.resources)
        resources["schemes.zip"] = replace_members(resources["schemes.zip"], scheme_changes)
        with zipfile.ZipFile(os.path.join(self.folder, "tarvenhost.dat"), "w", zipfile.ZIP_DEFLATED) as z:
            for name, data in resources.items():
                z.writestr(name, data)

    def run_program(self, *args):
        """The finished run; its data folder is its `data`."""
        data = tempfile.mkdtemp(prefix="tarvenhost-e2e-", dir=self.folder)
        env = dict(os.environ, VELTORA_TEST_DATA=data)
        command = ["unshare", "--mount", "sh", "-c", support._PRIVATE_FOLDERS, "sh", self.program] + list(args)
        done = subprocess.run(command, capture_output=True, env=env, timeout=60)
        done.data = data
        return done

    @needs_namespace
    def test_a_missing_or_damaged_scheme_stops_the_start(self):
        cases = [
            ({"v2/scheme.json": b'{"version": '}, "The archive scheme v2 is missing or damaged"),
            ({"v3/web-site.json": None}, "The archive scheme v3 is missing or damaged"),
            ({"v1/scheme.json": None}, "The archive scheme v1 is missing or damaged"),
            ({"downloads_config/download_scheme_v1.json": None},
             "Failed to parse archive scheme downloads_config/download_scheme_v1.json"),
            ({"downloads_config/download_scheme_v1.json": b"null"}, "The download scheme is missing or empty"),
        ]
        for changes, message in cases:
            self.write_side_file(changes)
            for mode in (["--port=%d" % free_port()], ["--exec-handler", "--uri=/archives/", "--user-name=Someone"]):
                with self.subTest(changes=list(changes), mode=mode[0]):
                    done = self.run_program(*mode)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(message, done.stderr.decode("utf-8", "replace"))
                    self.assertEqual(done.stdout, b"")
                    if mode[0].startswith("--port="):
                        self.assertFalse(listener_left(int(mode[0].split("=")[1]), done.data))

    @needs_namespace
    def test_the_program_starts_with_an_unchanged_copy_of_its_resources(self):
        self.write_side_file({})
        done = self.run_program("--exec-handler", "--uri=/archives/", "--user-name=Someone")
        # Past the schemes: the run ends where the named user's session needs
        # the account service, which is not configured here.
        self.assertEqual(done.returncode, 125, done.stderr)
        self.assertIn("Failed to get the address of the registration server.", done.stderr.decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
