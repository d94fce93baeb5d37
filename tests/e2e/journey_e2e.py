"""A phone's whole journey against the real program on loopback: login, a new
encrypted archive, a full backup of a device with contacts, photos and videos
uploaded in 1 MiB pieces, a differential backup that updates and deletes, browsing
both backups page by page, ranged and ZIP downloads, deleting the first backup,
a restart, and logout. Every byte read back is compared with what was uploaded."""
import copy
import io
import random
import unittest
import zipfile

from phone import PIECE, AccountService, ApiError, Phone, Server, make_token
from support import needs_namespace

ARCHIVE = "Phone1"
PASSWORD = "correct horse battery staple"
CONTACTS = "mobile/contacts/local/contacts"
ASSETS = "mobile/photos/library/assets"
MiB = 1 << 20
# The assets read in ranges: exactly one piece, shrunk to half a piece, grown
# to two pieces and more, and a video.
RANGED = ("p00", "p01", "p04", "v00")


def random_bytes(seed, size):
    return random.Random(seed).randbytes(size)


def vcard(name, number):
    return ("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:%s\r\nTEL;TYPE=CELL:+49 170 %07d\r\n"
            "EMAIL:person%d@example.com\r\nEND:VCARD\r\n" % (name, number * 7919 % 10000000, number)).encode()


class Device:
    """What the phone holds, and so what a backup of it must read back: for each
    contact and photo asset its JSON object and its binary."""

    def __init__(self, contacts, photos, videos):
        names = ["Zo\u00eb", "\u0141ukasz", "Anna", "Bj\u00f6rn", "Chen"]
        # The device has contacts, photos and videos.
        self.device = {"id": "dev-7", "displayName": "Journey phone", "possibleResources": 7}
        self.contacts = {}
        for i in range(contacts):
            name = "%s %03d" % (names[i % len(names)], i)
            self.set_contact("c%03d" % i, name, vcard(name, i))
        self.assets = {}
        # Sizes around 1.5 MiB, with exact multiples of the piece size and a byte
        # either side of one among them.
        sizes = [MiB, 2 * MiB, MiB + 1, MiB - 1] + [1536 * 1024 + 4099 * i for i in range(photos - 4)]
        for i in range(photos):
            self.set_asset("p%02d" % i, "IMG_%04d" % i, 1, random_bytes(i, sizes[i]))
        for i in range(videos):
            self.set_asset("v%02d" % i, "VID_%04d" % i, 2, random_bytes(1000 + i, 3 * MiB + 512 * 1024 * i + 77))

    def set_contact(self, contact_id, name, card):
        self.contacts[contact_id] = ({"id": contact_id, "displayName": name, "vcard": {"size": len(card)}}, card)

    def set_asset(self, asset_id, name, kind, content):
        self.assets[asset_id] = ({"id": asset_id, "displayName": name, "kind": kind,
                                  "content": {"size": len(content)}}, content)


def assert_contains(test, expected, got, where):
    """Every member of `expected` is in `got` with the same value (the server adds links)."""
    for key, value in expected.items():
        test.assertIn(key, got, where)
        if isinstance(value, dict):
            assert_contains(test, value, got[key], where + "/" + key)
        else:
            test.assertEqual(got[key], value, where + "/" + key)


class JourneyTest(unittest.TestCase):
    def setUp(self):
        self.accounts = self.server = self.phone = None

    def stop_server(self):
        """A clean shut-down: status 0 and no sanitizer report."""
        status = self.server.stop()
        self.assertEqual(status, 0, self.server.stopped.stderr)
        self.assertNotIn("runtime error", self.server.stopped.stderr)

    def tearDown(self):
        if self.phone:
            self.phone.close()
        if self.server:
            self.server.close()
        if self.accounts:
            self.accounts.close()

    # -- steps --

    def back_up(self, phone, device, contacts, assets):
        """Writes the given contacts and assets of `device` into the open backup."""
        if contacts:
            documents = [device.contacts[c][0] for c in contacts]
            for start in range(0, len(documents), 100):
                phone.post_json(ARCHIVE, CONTACTS, documents[start:start + 100])
            for c in contacts:
                phone.upload(ARCHIVE, CONTACTS + "/" + c, device.contacts[c][1], content="vcard/body")
            phone.complete(ARCHIVE, CONTACTS, contacts)
        for a in assets:
            document, content = device.assets[a]
            phone.post_json(ARCHIVE, ASSETS, document)
            phone.upload(ARCHIVE, ASSETS + "/" + a, content)
        if assets:
            phone.complete(ARCHIVE, ASSETS, assets)

    def check_backup(self, phone, backup, device, reads="items", ranges=False):
        """The backup reads back as `device`: the device object and every contact
        and asset, listed page by page; with reads="items" every binary read on
        its own, with reads="zip" all of them in one ZIP download, byte for byte;
        with ranges, parts of some photos and videos read by offset and size and
        by Range header."""
        where = "backup " + backup
        assert_contains(self, device.device, phone.get_json(backup, "mobile/device"), where)
        for path, items, limit, body in [(CONTACTS, device.contacts, 30, "vcard/body"),
                                         (ASSETS, device.assets, 7, "content/body")]:
            listed = phone.browse(backup, path, limit=limit)
            self.assertEqual(sorted(item["id"] for item in listed), sorted(items), where)
            self.assertEqual(len(listed), len(items), where + ": an item listed twice")
            for item in listed:
                expected, data = items[item["id"]]
                assert_contains(self, expected, item, where + " " + item["id"])
                if reads == "items":
                    got = phone.read_binary(backup, "%s/%s/%s" % (path, item["id"], body))
                    self.assertEqual(got.status, 200, where)
                    self.assertTrue(got.body == data, "%s: %s differs" % (where, item["id"]))
        if reads == "zip":
            self.check_zip(phone, int(backup.rsplit(".", 1)[1]), device, device.contacts, device.assets)
        for asset_id in RANGED if ranges else ():
            if asset_id not in device.assets:
                continue
            data = device.assets[asset_id][1]
            path = "%s/%s/content/body" % (ASSETS, asset_id)
            size = len(data)
            # Within one piece, across the first piece boundary (or up to the
            # end), the tail, and a third from the middle.
            for offset, length in [(0, 1), (min(PIECE - 3, size - 7), 7), (size - 10, 10), (size // 2, size // 3)]:
                got = phone.read_binary(backup, path, offset=offset, size=length)
                self.assertTrue(got.body == data[offset:offset + length],
                                "%s %s %d+%d" % (where, asset_id, offset, length))
            for header, first, last in [("bytes=0-99", 0, 99), ("bytes=-4096", size - 4096, size - 1),
                                        ("bytes=%d-" % min(PIECE - 1, size - 1), min(PIECE - 1, size - 1), size - 1)]:
                got = phone.read_binary(backup, path, range_header=header)
                self.assertEqual(got.status, 206, header)
                self.assertEqual(got.header("Content-Range"), "bytes %d-%d/%d" % (first, last, size), header)
                self.assertTrue(got.body == data[first:last + 1], "%s %s %s" % (where, asset_id, header))

    def check_tree(self, phone, backup, device):
        """The category tree of the backup: the device's categories, each listing
        its items, whose content paths read the uploaded bytes."""
        self.assertEqual([node["id"] for node in phone.tree(backup)], ["contacts", "photos", "videos"])
        for category, kind, items, prefix in [("contacts", None, device.contacts, "data/" + CONTACTS),
                                              ("photos", 1, device.assets, "data/" + ASSETS),
                                              ("videos", 2, device.assets, "data/" + ASSETS)]:
            nodes = phone.tree(backup, "mobile/" + category) or []
            wanted = sorted(i for i, (document, _) in items.items() if kind is None or document["kind"] == kind)
            self.assertEqual(sorted(node["id"] for node in nodes), ["%s/%s" % (prefix, i) for i in wanted], category)
            for node in nodes[:1]:
                data = items[node["id"].rsplit("/", 1)[1]][1]
                got = phone.call("GET", "/backups/%s/%s/" % (backup, node["content"]))
                self.assertTrue(got.body == data, "tree %s %s" % (backup, node["id"]))

    def check_zip(self, phone, slice_id, device, contacts, assets):
        """A ZIP download of the selection holds exactly its vCards and contents."""
        items = (["data/%s/%s" % (CONTACTS, c) for c in contacts] + ["data/%s/%s" % (ASSETS, a) for a in assets])
        response = phone.download_zip(ARCHIVE, slice_id, items, filename="selection")
        self.assertEqual(response.header("Content-Disposition"), "Attachment; filename=selection.zip")
        expected = {}
        for c in contacts:
            document, card = device.contacts[c]
            expected["mobile/contacts/%s.vcf" % document["displayName"]] = card
        for a in assets:
            document, content = device.assets[a]
            extension = "jpg" if document["kind"] == 1 else "mp4"
            expected["mobile/photos/%s.%s" % (document["displayName"], extension)] = content
        archive = zipfile.ZipFile(io.BytesIO(response.body))
        self.assertIsNone(archive.testzip())
        self.assertEqual(sorted(archive.namelist()), sorted(expected))
        for name, data in expected.items():
            self.assertTrue(archive.read(name) == data, "%s differs in the ZIP" % name)

    # -- the journey --

    def journey(self, phone, login, device, password, reads):
        """Everything after the server started; login() logs `phone` in; the
        archive is encrypted with `password` unless it is None. After the restart
        the second backup is read whole as `reads` says ("items" one binary at a
        time, "zip" all in one ZIP download)."""
        login()
        self.assertEqual(phone.create_archive(ARCHIVE, password=password)["id"], ARCHIVE)
        [listed] = phone.archives("?name=" + ARCHIVE)
        self.assertEqual(listed["encryption"], {"encrypted": password is not None})
        if password is not None:
            # Without the archive's access token the archive stays shut.
            stranger = Phone(phone.port, token=phone.token)
            stranger.cookies = {k: v for k, v in phone.cookies.items() if k != "archive-access-token"}
            with self.assertRaises(ApiError) as refused:
                stranger.open_backup(ARCHIVE)
            stranger.close()
            self.assertEqual(refused.exception.response.status, 403)

        # The full backup.
        first = phone.open_backup(ARCHIVE)
        phone.post_json(ARCHIVE, "mobile/device", device.device)
        phone.post_json(ARCHIVE, "mobile/contacts", {"id": "local"})
        phone.post_json(ARCHIVE, "mobile/photos", {"id": "library"})
        self.back_up(phone, device, sorted(device.contacts), sorted(device.assets))
        phone.commit(ARCHIVE)
        full = copy.deepcopy(device)

        # The differential backup: the last backup's items carry over; some are
        # updated, some deleted, some added.
        second = phone.open_backup(ARCHIVE, incremental=True, inherit=True)
        self.assertGreater(second, first)
        contact_ids, asset_ids = sorted(device.contacts), sorted(device.assets)
        updated_contacts, deleted_contacts = contact_ids[10:20], contact_ids[20:25]
        deleted_assets = ["p02", asset_ids[-1]]  # a photo and a video
        device.device["displayName"] = "Journey phone, renamed"
        phone.post_json(ARCHIVE, "mobile/device", device.device, action="update")
        for c in deleted_contacts:
            phone.post_json(ARCHIVE, CONTACTS, {"id": c}, action="delete")
            del device.contacts[c]
        for a in deleted_assets:
            phone.post_json(ARCHIVE, ASSETS, {"id": a}, action="delete")
            del device.assets[a]
        for c in updated_contacts:
            name = device.contacts[c][0]["displayName"] + " (work)"
            device.set_contact(c, name, vcard(name, 5000 + int(c[1:])))
            phone.post_json(ARCHIVE, CONTACTS, device.contacts[c][0], action="update")
            phone.upload(ARCHIVE, CONTACTS + "/" + c, device.contacts[c][1], content="vcard/body")
        phone.complete(ARCHIVE, CONTACTS, updated_contacts)
        # p01 shrinks from two pieces to one, p04 grows by a piece.
        device.set_asset("p01", "IMG_0001", 1, random_bytes(501, MiB // 2 + 5))
        device.set_asset("p04", "IMG_0004 edited", 1, random_bytes(504, 2 * MiB + 33))
        for a in ["p01", "p04"]:
            phone.post_json(ARCHIVE, ASSETS, device.assets[a][0], action="update")
            phone.upload(ARCHIVE, ASSETS + "/" + a, device.assets[a][1])
        phone.complete(ARCHIVE, ASSETS, ["p01", "p04"])
        for c in ["n%03d" % i for i in range(3)]:
            device.set_contact(c, "New %s" % c, vcard("New " + c, 9000 + int(c[1:])))
        device.set_asset("p99", "IMG_0099", 1, random_bytes(599, 1536 * 1024))
        self.back_up(phone, device, ["n000", "n001", "n002"], ["p99"])
        phone.commit(ARCHIVE)
        differential = device

        backups = phone.backups(ARCHIVE, limit=1)
        self.assertEqual([b["id"] for b in backups], [first, second])
        self.assertTrue(all(b["committed"] for b in backups), backups)
        # The changes view lists the deleted items too, and flags what changed.
        shown = phone.browse("%s.%d" % (ARCHIVE, second), CONTACTS, limit=50, query="show_changes=true")
        self.assertEqual(sorted(item["id"] for item in shown),
                         sorted(set(differential.contacts) | set(deleted_contacts)))
        self.assertEqual(sorted(item["id"] for item in shown if item.get("deleted")), deleted_contacts)
        modified = {item["id"] for item in shown if item.get("modified")}
        self.assertTrue(set(updated_contacts) <= modified, modified)

        first_id, second_id = "%s.%d" % (ARCHIVE, first), "%s.%d" % (ARCHIVE, second)
        # The archive knows its device's current name without an unlock.
        self.assertEqual(phone.device_info(ARCHIVE)["displayName"], "Journey phone, renamed")
        # The first backup in ranges (and whole, one item at a time, when that is
        # how this journey reads).
        self.check_backup(phone, first_id, full, reads=reads if reads == "items" else None, ranges=True)
        self.check_backup(phone, second_id, differential, reads=None)
        # Without a backup number the latest backup is read.
        self.assertEqual(sorted(item["id"] for item in phone.browse(ARCHIVE, ASSETS)), sorted(differential.assets))
        self.check_tree(phone, first_id, full)
        self.check_tree(phone, second_id, differential)

        # Deleting the first backup leaves the second whole, items inherited from
        # the first included: read in ranges, and a ZIP of a selection of items
        # written in either backup.
        phone.delete_backup(ARCHIVE, first)
        self.assertEqual([b["id"] for b in phone.backups(ARCHIVE)], [second])
        self.assertEqual(phone.browse(first_id, CONTACTS), [])
        self.assertNotIn("id", phone.get_json(first_id, "mobile/device"))
        self.check_backup(phone, second_id, differential, reads=None, ranges=True)
        self.check_zip(phone, second, differential, ["c010", "c011", "c000", "n002"], ["p00", "p01", "p04", "p99"])

        # A restart keeps everything; logins and access tokens are made anew.
        self.server.restart()
        phone.port = self.server.port
        phone.cookies.clear()
        login()
        if password is not None:
            with self.assertRaises(ApiError) as refused:
                phone.get_json(second_id, "mobile/device")
            self.assertEqual(refused.exception.response.status, 403)
            phone.unlock(ARCHIVE, password)
        self.assertEqual([b["id"] for b in phone.backups(ARCHIVE)], [second])
        self.assertEqual(phone.device_info(ARCHIVE)["displayName"], "Journey phone, renamed")
        self.check_backup(phone, second_id, differential, reads=reads, ranges=reads == "items")

        # The archive list names the last backup, and the device of a plain
        # archive (an encrypted one stays unread).
        [listed] = phone.archives("?name=%s&embed=lastBackup.device" % ARCHIVE)
        self.assertEqual(listed["lastBackup"]["id"], second)
        if password is None:
            assert_contains(self, device.device, listed["lastBackup"]["device"], "archive list")
        else:
            self.assertNotIn("device", listed["lastBackup"])

        phone.logout()

    @needs_namespace
    def test_password_login(self):
        self.accounts = AccountService()
        self.server = Server(accounts=self.accounts)
        phone = self.phone = Phone(self.server.port)

        def login():
            checked = len(self.accounts.requests())
            phone.login_password("Alice", "pin 1234")
            self.assertGreater(len(self.accounts.requests()), checked, "the account service checked nothing")
            self.assertIn("qvj-session-id", phone.cookies)

        self.journey(phone, login, Device(contacts=200, photos=20, videos=2), PASSWORD, "zip")
        # Logged out, the session cookie opens nothing.
        self.assertEqual(phone.request("GET", "/archives/").status, 401)
        self.accounts.answer("BadCredentials", "The user name or password is incorrect.")
        self.assertEqual(phone.request("POST", "/session", {"username": "alice", "password": "wrong",
                                                            "accountType": 1}).status, 401)
        self.stop_server()

    @needs_namespace
    def test_bearer_token(self):
        self.server = Server()
        phone = self.phone = Phone(self.server.port, token=make_token("bob"))
        self.journey(phone, lambda: None, Device(contacts=30, photos=5, videos=1), None, "items")
        self.stop_server()


if __name__ == "__main__":
    unittest.main()
