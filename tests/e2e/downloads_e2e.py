"""ZIP downloads of a backup over the real program, with a Bearer-token login.

Backups are written through the version 3 data route as a phone writes them;
every ZIP the program sends is checked with three independent readers: Info-ZIP's
"unzip -t", Python's zipfile and libarchive's "bsdtar -tf"."""
import http.client
import io
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

from backups_e2e import ARCHIVES, JWT_KEY, make_token
from support import needs_namespace, start_listening

EMPTY_ZIP = b"PK\x05\x06" + b"\x00" * 18
VCARD = b"BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ann\r\nEND:VCARD\r\n"


class DownloadsTest(unittest.TestCase):
    def setUp(self):
        self.program, self.port = start_listening(["--local-path=" + ARCHIVES, "--jwt-key=" + JWT_KEY])
        self.scratch = tempfile.mkdtemp(prefix="downloads-e2e-")

    def tearDown(self):
        self.program.close()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def request(self, method, path, body=None, user="bob"):
        """Status, headers and body; a body that ends before its last chunk
        comes back as what arrived, with the headers' "complete" set to "no"."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request(method, path, body=body, headers={"Authorization": "Bearer " + make_token(user)})
            response = connection.getresponse()
            headers = dict(response.getheaders())
            try:
                return response.status, headers, response.read()
            except http.client.IncompleteRead as cut:
                headers["complete"] = "no"
                return response.status, headers, cut.partial
        finally:
            connection.close()

    def expect(self, method, path, status, body=None):
        got, _, text = self.request(method, path, body)
        self.assertEqual(got, status, "%s %s: %s" % (method, path, text[:500]))
        return text

    def write_backup(self, archive, writes):
        """Makes the archive, writes one backup of it through the version 3
        data route and commits it; gives the backup number. Each write is a
        path below data/ and a JSON object (stored in that collection) or
        bytes (the body of that binary)."""
        self.expect("POST", "/archives/", 200, json.dumps({"name": archive}))
        backup = json.loads(self.expect("POST", "/v3/backups/%s/" % archive, 200, "null"))["item"]["id"]
        data = "/v3/backups/%s/data/" % archive
        self.expect("POST", data + "mobile/device/", 200, json.dumps({"id": "dev-1", "displayName": "Phone"}))
        for path, content in writes:
            if isinstance(content, bytes):
                self.expect("POST", data + path + "/", 204, content)
            else:
                self.expect("POST", data + path + "/", 200, json.dumps(content))
        self.expect("POST", "/backups/%s/commit" % archive, 204)
        return backup

    def download(self, archive, backup, items, filename=None):
        """Creates a download session of the items and reads its content."""
        document = {"items": items}
        if filename is not None:
            document["filename"] = filename
        session = json.loads(self.expect("POST", "/v3/downloads/?archive=%s&slice=%d" % (archive, backup), 200,
                                         json.dumps(document)))["link"]
        return session, self.request("GET", "/v3/downloads/%s/content" % session)

    def check_zip(self, data, names):
        """All three readers accept the file, test every entry's CRC (unzip,
        zipfile) and list exactly `names` in order (zipfile, bsdtar); gives
        the path of the file."""
        path = os.path.join(self.scratch, "%d.zip" % len(os.listdir(self.scratch)))
        with open(path, "wb") as f:
            f.write(data)
        unzip = subprocess.run(["unzip", "-tqq", path], capture_output=True, text=True)
        if names:
            self.assertEqual(unzip.returncode, 0, unzip.stdout + unzip.stderr)
        else:
            # Info-ZIP warns about a file without entries (status 1).
            self.assertEqual(unzip.returncode, 1, unzip.stdout + unzip.stderr)
            self.assertIn("zipfile is empty", unzip.stdout + unzip.stderr)
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), names)
        bsdtar = subprocess.run(["bsdtar", "-tf", path], capture_output=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual(bsdtar.returncode, 0, bsdtar.stderr)
        self.assertEqual(bsdtar.stdout.decode("utf-8").splitlines(), names)
        return path

    def session_gone(self, session):
        deadline = time.monotonic() + 2
        while self.request("GET", "/downloads/" + session)[0] != 404:
            self.assertLess(time.monotonic(), deadline, "the finished download session stays")
            time.sleep(0.05)

    @needs_namespace
    def test_a_download_session_streams_its_zip_once_for_its_owner(self):
        backup = self.write_backup("t1", [])
        status, _, text = self.request("POST", "/downloads/?archive=t1&slice=%d" % backup, b"{}")
        self.assertEqual(status, 200, text)
        document = json.loads(text)
        session = document["link"]
        self.assertRegex(session, r"^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$")
        self.assertEqual(document, {"item": "", "link": session,
                                    "links": [{"name": "content", "href": session + "/content"}]})
        self.assertEqual(json.loads(self.request("GET", "/v3/downloads/" + session)[2]), document)

        # Another login never sees the session.
        self.assertEqual(self.request("GET", "/downloads/" + session, user="eve")[:3:2], (404, b""))
        self.assertEqual(self.request("GET", "/downloads/" + session + "/content", user="eve")[:3:2], (404, b""))
        self.assertEqual(self.request("GET", "/downloads/NOSUCH")[:3:2], (404, b""))
        status, _, text = self.request("POST", "/downloads/?archive=t1&slice=%d" % backup, b"not json")
        self.assertEqual(status, 400, text)
        self.assertIn(b"0x02a00016", text)

        status, headers, body = self.request("GET", "/downloads/" + session + "/content")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/zip")
        self.assertEqual(headers["Content-Disposition"], "Attachment; filename=archive.zip")
        self.assertEqual(headers["Accept-Ranges"], "bytes")
        self.assertNotIn("Content-Length", headers)
        self.assertEqual(body, EMPTY_ZIP)
        self.check_zip(body, [])

        # Read to its end, the session is gone.
        self.session_gone(session)

    @needs_namespace
    def test_a_backup_downloads_under_the_names_of_the_download_scheme(self):
        contact = "mobile/contacts/C1/contacts/K1"
        beach = "mobile/photos/P1/assets/A1"
        clip = "mobile/photos/P1/assets/A2"
        backup = self.write_backup("t2", [
            ("mobile/contacts", {"id": "C1"}),
            ("mobile/contacts/C1/contacts", {"id": "K1", "displayName": "Ann", "vcard": {}, "image": {}}),
            (contact + "/vcard/body", VCARD),
            (contact + "/image/body", b"\x89PNG portrait"),
            ("mobile/photos", {"id": "P1"}),
            ("mobile/photos/P1/assets", {"id": "A1", "displayName": "Beach", "kind": 1, "content": {}}),
            (beach + "/content/body", b"\xff\xd8 jpeg bytes of the beach"),
            ("mobile/photos/P1/assets", {"id": "A2", "displayName": "Clip", "kind": 2, "content": {}}),
            (clip + "/content/body", b"mp4 bytes of the clip" * 1000),
            ("web-site", {"id": "S1"}),
            ("web-site/S1/dirs", {"id": "D1", "name": "docs"}),
        ])
        contents = {
            "mobile/contacts/Ann.vcf": VCARD,
            "mobile/photos/Beach.jpg": b"\xff\xd8 jpeg bytes of the beach",
            "mobile/photos/Clip.mp4": b"mp4 bytes of the clip" * 1000,
            "mobile/videos/Clip.mp4": b"mp4 bytes of the clip" * 1000,
            "S1/docs/": b"",
        }
        cases = [
            ("each item", ["data/" + contact, "data/" + beach, "data/" + clip, "data/web-site/S1/dirs/D1"],
             ["mobile/contacts/Ann.vcf", "mobile/photos/Beach.jpg", "mobile/photos/Clip.mp4", "S1/docs/"]),
            # The kind filter: photos are kind 1, videos kind 2 under their own folder.
            ("collections", ["data/mobile/photos", "data/mobile/videos", "data/mobile/contacts"],
             ["mobile/photos/Beach.jpg", "mobile/videos/Clip.mp4", "mobile/contacts/Ann.vcf"]),
            ("the web site", ["data/web-site/S1"], ["S1/docs/"]),
        ]
        for what, items, names in cases:
            with self.subTest(what):
                session, (status, headers, body) = self.download("t2", backup, items, filename="Holiday")
                self.assertEqual(status, 200)
                self.assertNotIn("complete", headers)
                self.assertEqual(headers["Content-Disposition"], "Attachment; filename=Holiday.zip")
                path = self.check_zip(body, names)
                with zipfile.ZipFile(path) as z:
                    for name in names:
                        self.assertEqual(z.read(name), contents[name], name)
                self.session_gone(session)

    @needs_namespace
    def test_names_chosen_by_the_client_stay_inside_the_extraction_folder(self):
        backup = self.write_backup("t3", [
            ("mobile/contacts", {"id": "C1"}),
            ("mobile/contacts/C1/contacts", {"id": "K1", "displayName": "../../etc/passwd", "vcard": {}}),
            ("mobile/contacts/C1/contacts/K1/vcard/body", VCARD),
            ("mobile/contacts/C1/contacts", {"id": "K2", "displayName": "Zo\u00eb \u65e5\u672c", "vcard": {}}),
            ("mobile/contacts/C1/contacts/K2/vcard/body", VCARD),
            ("mobile/photos", {"id": "P1"}),
            ("mobile/photos/P1/assets", {"id": "A1", "displayName": "/abs", "kind": 1, "content": {}}),
            ("mobile/photos/P1/assets/A1/content/body", b"absolute"),
            ("web-site", {"id": "S1"}),
            ("web-site/S1/dirs", {"id": "D1", "name": ".."}),
            ("web-site/S1/dirs", {"id": "D2", "name": "..\\..\\up"}),
        ])
        _, (status, headers, body) = self.download("t3", backup, [
            "data/mobile/contacts/C1/contacts/K1", "data/mobile/contacts/C1/contacts/K2",
            "data/mobile/photos/P1/assets/A1", "data/web-site/S1/dirs/D1", "data/web-site/S1/dirs/D2"])
        self.assertEqual(status, 200)
        self.assertNotIn("complete", headers)
        # An ordinary name, also beyond ASCII, stays as the client gave it.
        names = ["mobile/contacts/.._.._etc_passwd.vcf", "mobile/contacts/Zo\u00eb \u65e5\u672c.vcf",
                 "mobile/photos/_abs.jpg", "S1/_/", "S1/.._.._up/"]
        path = self.check_zip(body, names)

        # Both extractors keep every file inside the folder they extract into.
        # Debian's unzip reads the names of an archive made on a FAT host (as
        # the "version made by" field says) as CP437 despite their UTF-8 flag,
        # so only bsdtar is held to the exact names of non-ASCII entries.
        files = sorted(name for name in names if not name.endswith("/"))
        for command, exact in ((["unzip", "-q", path, "-d"], False), (["bsdtar", "-xf", path, "-C"], True)):
            with self.subTest(command[0]):
                parent = tempfile.mkdtemp(dir=self.scratch)
                target = os.path.join(parent, "out")
                os.mkdir(target)
                run = subprocess.run(command + [target], capture_output=True, text=True)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.assertEqual(os.listdir(parent), ["out"])
                found = []
                for folder, _, entries in os.walk(target):
                    found += [os.path.relpath(os.path.join(folder, f), target) for f in entries]
                found.sort()
                if exact:
                    self.assertEqual(found, files)
                else:
                    self.assertEqual(len(found), len(files))
                    self.assertEqual([f for f in found if f.isascii()], [f for f in files if f.isascii()])
                self.assertTrue(os.path.isdir(os.path.join(target, "S1", "_")))
                self.assertTrue(os.path.isdir(os.path.join(target, "S1", ".._.._up")))

    @needs_namespace
    def test_a_binary_never_uploaded_gets_no_entry(self):
        # The second contact's vCard was never uploaded: its binary route
        # answers 404, and the ZIP, whose first entry is larger than one
        # piece, stays whole without an entry for it. (A read that fails
        # mid-stream ends the body abnormally: download_zip_task_test.)
        big = b"x" * 300000
        backup = self.write_backup("t4", [
            ("mobile/contacts", {"id": "C1"}),
            ("mobile/contacts/C1/contacts", {"id": "K1", "displayName": "Ann", "vcard": {}}),
            ("mobile/contacts/C1/contacts/K1/vcard/body", big),
            ("mobile/contacts/C1/contacts", {"id": "K2", "displayName": "Bob", "vcard": {}}),
        ])
        session, (status, headers, body) = self.download("t4", backup, [
            "data/mobile/contacts/C1/contacts/K1", "data/mobile/contacts/C1/contacts/K2"])
        self.assertEqual(status, 200)
        self.assertNotIn("complete", headers)
        with zipfile.ZipFile(io.BytesIO(body)) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual([(info.filename, archive.read(info)) for info in archive.infolist()],
                             [("mobile/contacts/Ann.vcf", big)])
        self.session_gone(session)

if __name__ == "__main__":
    unittest.main()
