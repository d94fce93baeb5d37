"""Backing up an archive as the README says: its example "archive-copy"
copies the archive's files under the archive's lock while the server runs,
refuses to copy while a backup is open, and its example "archive-restore"
puts the copy into a fresh server's folder, where every backup committed
before the copy reads back byte for byte, whatever the first server wrote
afterwards."""
import fcntl
import os
import shutil
import tempfile
import unittest

import readme_support
from phone import Phone, Server, make_token
from support import needs_namespace

USER, ARCHIVE = "alice", "phone1"  # the README example's archive


def write_backup(phone, number):
    """Writes and commits a backup of a device, a contact with a vCard and a
    photo of 2.5 MiB (all of them differ per `number`); gives the backup's
    number and what it holds: {binary path: bytes}."""
    slice_id = phone.open_backup(ARCHIVE)
    phone.post_json(ARCHIVE, "mobile/device", {"id": "dev-1", "displayName": "Phone"})
    phone.post_json(ARCHIVE, "mobile/contacts", {"id": "local"})
    vcard = ("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann %d\r\nEND:VCARD\r\n" % number).encode()
    phone.post_json(ARCHIVE, "mobile/contacts/local/contacts", [{"id": "k1", "vcard": {"size": len(vcard)}}])
    phone.upload(ARCHIVE, "mobile/contacts/local/contacts/k1", vcard, content="vcard/body")
    phone.complete(ARCHIVE, "mobile/contacts/local/contacts", ["k1"])
    photo = os.urandom(5 << 19)
    phone.post_json(ARCHIVE, "mobile/photos", {"id": "library"})
    phone.post_json(ARCHIVE, "mobile/photos/library/assets",
                    {"id": "a1", "displayName": "Beach", "kind": 1, "content": {"size": len(photo)}})
    phone.upload(ARCHIVE, "mobile/photos/library/assets/a1", photo)
    phone.complete(ARCHIVE, "mobile/photos/library/assets", ["a1"])
    phone.commit(ARCHIVE)
    return slice_id, {"mobile/contacts/local/contacts/k1/vcard/body": vcard,
                      "mobile/photos/library/assets/a1/content/body": photo}


class ArchiveCopyTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarvenhost-copies-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def copy(self, server):
        """Runs the README's copy example on the server's archive folder; gives
        (succeeded, the copy's folder)."""
        script = readme_support.with_values(readme_support.example("archive-copy"),
                                            ARCHIVES=server.archives, BACKUPS=self.folder)
        # The example's last line says "copied" only when the copy was made
        # (a refused lock makes no error of the whole script).
        out = readme_support.run(script + 'echo "TO=$TO"\n')
        if "copied\n" not in out:
            return False, None
        return True, out.rsplit("TO=", 1)[1].strip()

    @needs_namespace
    def test_a_copy_taken_under_the_lock_restores_every_committed_backup(self):
        first = Server()
        self.addCleanup(first.close)
        phone = Phone(first.port, token=make_token(USER))
        phone.create_archive(ARCHIVE)
        written = dict(write_backup(phone, number) for number in (1, 2))

        # An open backup holds the lock: the copy fails at once, and the
        # backup goes on.
        phone.open_backup(ARCHIVE)
        self.assertEqual(self.copy(first), (False, None))
        phone.commit(ARCHIVE)

        # While somebody holds the lock the server opens no backup; reading goes on.
        lock = os.path.join(first.archives, USER, ARCHIVE + ".orkx.lock")
        with open(lock) as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            refused = phone.request("POST", "/backups/%s/" % ARCHIVE, None)
            self.assertGreaterEqual(refused.status, 400, refused.body)
            self.assertEqual([backup["id"] for backup in phone.backups(ARCHIVE)], [1, 2, 3])
        copied, copy = self.copy(first)
        self.assertTrue(copied)
        committed = [backup["id"] for backup in phone.backups(ARCHIVE)]

        # What the first server writes after the copy stays out of it.
        write_backup(phone, 4)
        phone.delete_backup(ARCHIVE, 1)

        restored = Server(start=False)
        self.addCleanup(restored.close)
        script = readme_support.without_lines(readme_support.example("archive-restore"), "systemctl ")
        readme_support.run("ARCHIVES=%s; TO=%s\n%s" % (restored.archives, copy, script))
        restored.start()
        phone = Phone(restored.port, token=make_token(USER))
        self.assertEqual([backup["id"] for backup in phone.backups(ARCHIVE)], committed)
        for slice_id, binaries in written.items():
            for path, data in binaries.items():
                with self.subTest(backup=slice_id, path=path):
                    body = phone.read_binary("%s.%d" % (ARCHIVE, slice_id), path).body
                    self.assertEqual(body, data)
        # The restored archive takes new backups.
        write_backup(phone, 5)


if __name__ == "__main__":
    unittest.main()
