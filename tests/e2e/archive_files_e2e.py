"""The modes of archive folders and files over the real program: whatever the
umask it starts under, what it makes for archives is its own account's alone
(folders 0700, files 0600), while its log folder keeps its group access."""
import json
import os
import stat
import unittest

from archive_names_e2e import ArchiveClient
from support import needs_namespace


class ArchiveFilesTest(ArchiveClient, unittest.TestCase):
    def start_under(self, umask):
        old = os.umask(umask)
        try:
            self.start()
        finally:
            os.umask(old)

    def modes_below(self, root):
        modes = {".": stat.S_IMODE(os.lstat(root).st_mode)}
        for folder, folders, files in os.walk(root):
            for name in folders + files:
                path = os.path.join(folder, name)
                modes[os.path.relpath(path, root)] = stat.S_IMODE(os.lstat(path).st_mode)
        return modes

    @needs_namespace
    def test_archive_folders_and_files_are_private_whatever_the_umask(self):
        for umask in (0o000, 0o022):
            with self.subTest(umask=oct(umask)):
                self.start_under(umask)
                self.json_answer("POST", "/archives/", json.dumps({"name": "t1"}))
                opened = self.json_answer("POST", "/backups/t1/", "null")
                device = {"id": "dev-1", "displayName": "My phone", "possibleResources": 35}
                self.json_answer("POST", "/backups/t1/data/mobile/device/", json.dumps(device))
                self.assertEqual(self.request("POST", "/backups/t1/commit"), (204, b""))
                self.json_answer("GET", "/backups/t1.%d/data/mobile/device/" % opened["id"])
                self.json_answer("POST", "/archives/", json.dumps({"name": "t2"}), user="alice")

                modes = self.modes_below(os.path.join(self.program.data, "archives"))
                expected = {".": 0o700, "bob": 0o700, "alice": 0o700}
                for user, archive in (("bob", "t1"), ("alice", "t2")):
                    for suffix in (".orkx", ".orkx-data", ".orkx-journal", ".orkx.lock"):
                        expected[os.path.join(user, archive + suffix)] = 0o600
                self.assertEqual({path: oct(mode) for path, mode in modes.items()},
                                 {path: oct(mode) for path, mode in expected.items()})
                # Log folders keep their own mode.
                logs = os.path.join(self.program.data, "Lumvarin")
                if os.path.isdir(logs):
                    self.assertEqual(oct(stat.S_IMODE(os.stat(logs).st_mode)), oct(0o750))
                self.program.close()


if __name__ == "__main__":
    unittest.main()
