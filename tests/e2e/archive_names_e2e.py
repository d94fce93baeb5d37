"""Archive names and user names outside ASCII over the real program: an archive
is created, listed, reached through its name as it stands and percent-encoded,
backed up and read back as the same UTF-8 text, or refused at creation."""
import http.client
import json
import os
import unittest
import urllib.parse

from backups_e2e import ARCHIVES, JWT_KEY, make_token
from support import needs_namespace, start_listening

# name, description, whether a request line can carry it as it stands (a
# blank cannot: it is sent percent-encoded only)
NAMES = [
    ("\u00e4pfel", "Latin letters outside ASCII", True),
    ("\u65e5\u672c", "CJK", True),
    ("\U0001F34Eapple", "an emoji (outside the BMP)", True),
    ("MixedCase\u00c4\u00f6", "mixed case", True),
    ("50%off", "a percent sign that is no escape", True),
    ("My ph\u00f6ne", "a blank", False),
]

# A name whose text is not a name a path can reach as it stands, or not text.
REFUSED = [
    ("caf%C3%A9", "percent-encoded characters (a path would read another name)"),
    ("what?", "a question mark (ends a path)"),
    ("a#b", "a number sign (ends a path)"),
]


class RawPathConnection(http.client.HTTPConnection):
    """Sends the request line as bytes: http.client itself allows only ASCII
    paths, and a client may send a name's UTF-8 bytes as they stand."""

    def _encode_request(self, request):
        return request.encode("latin-1")

    def _validate_path(self, url):
        pass


class ArchiveClient:
    """A program per test with archives in its data folder, and requests to it
    as one user or another (Bearer tokens)."""

    def start(self):
        self.program, self.port = start_listening(["--local-path=" + ARCHIVES, "--jwt-key=" + JWT_KEY])
        self.addCleanup(self.program.close)

    def request(self, method, path, body=None, user="bob"):
        """`path` is text: its UTF-8 bytes go out as they stand. The answer's
        body comes back as bytes."""
        connection = RawPathConnection("127.0.0.1", self.port, timeout=60)
        try:
            if isinstance(body, str):
                body = body.encode("utf-8")
            connection.request(method, path.encode("utf-8").decode("latin-1"), body=body,
                               headers={"Authorization": "Bearer " + make_token(user)})
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def json_answer(self, method, path, body=None, user="bob"):
        status, raw = self.request(method, path, body, user)
        self.assertEqual(status, 200, raw)
        # Strict UTF-8: a Latin-1 byte in the answer fails here.
        return json.loads(raw.decode("utf-8"))

    def listed_names(self, user="bob"):
        return sorted(archive["name"] for archive in self.json_answer("GET", "/archives/", user=user)["data"])

    def files_of(self, user):
        folder = os.path.join(self.program.data, "archives", user)
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []


class ArchiveNamesTest(ArchiveClient, unittest.TestCase):
    @needs_namespace
    def test_names_round_trip_through_create_list_paths_backup_and_read(self):
        self.start()
        for name, description, raw in NAMES:
            with self.subTest(description, name=name):
                encoded = urllib.parse.quote(name, safe="")
                forms = (name, encoded) if raw else (encoded,)
                created = self.json_answer("POST", "/archives/", json.dumps(
                    {"name": name, "deviceInfo": {"displayName": "Ger\u00e4t " + name}}))
                self.assertEqual((created["id"], created["name"]), (name, name))
                self.assertIn(name + ".orkx", self.files_of("bob"))

                # Found by name, and reached through the name as it stands and
                # percent-encoded (a missing archive answers 404).
                [listed] = self.json_answer("GET", "/archives/?name=" + encoded)["data"]
                self.assertEqual(listed["name"], name)
                for reached in forms:
                    self.assertEqual(self.json_answer("GET", "/backups/%s/" % reached)["data"], [])
                    info = self.json_answer("GET", "/archives/%s/mobile/device_info/" % reached)
                    self.assertEqual((info["id"], info["displayName"]), (name, "Ger\u00e4t " + name))

                opened = self.json_answer("POST", "/backups/%s/" % forms[0], "null")
                self.assertEqual(self.json_answer("POST", "/backups/%s/" % encoded, "null"), opened)
                device = {"id": "dev-1", "displayName": "Telefon " + name, "possibleResources": 35}
                self.json_answer("POST", "/backups/%s/data/mobile/device/" % encoded, json.dumps(device))
                self.assertEqual(self.request("POST", "/backups/%s/commit" % encoded), (204, b""))

                for reached in forms:
                    header = self.json_answer("GET", "/backups/%s/" % reached)
                    self.assertEqual(header["deviceInfo"]["id"], name)
                    self.assertEqual([backup["id"] for backup in header["data"]], [opened["id"]])
                    backup = "%s.%d" % (reached, opened["id"])
                    read = self.json_answer("GET", "/backups/%s/data/mobile/device/" % backup)
                    self.assertIn("Telefon " + name, json.dumps(read, ensure_ascii=False))
        self.assertEqual(self.listed_names(), sorted(name for name, _, _ in NAMES))

    @needs_namespace
    def test_names_no_path_could_reach_are_refused_and_leave_nothing(self):
        self.start()
        bodies = [(json.dumps({"name": name}), description) for name, description in REFUSED]
        bodies.append((b'{"name":"\xe4pfel"}', "Latin-1 bytes, not UTF-8"))
        bodies.append((b'{"name":"\xed\xa0\x80x"}', "an encoded surrogate"))
        for body, description in bodies:
            with self.subTest(description):
                status, raw = self.request("POST", "/archives/", body)
                self.assertEqual(status, 400, raw)
                self.assertIn(b'"Invalid archive ID."', raw)
        self.assertEqual(self.files_of("bob"), [])
        self.assertEqual(self.listed_names(), [])

        # A path whose decoded archive id is not UTF-8 is refused the same way.
        for path in ("/backups/%E4pfel/", "/backups/%C3/", "/backups/a%5Cb/", "/tree/%E4pfel.1/", "/tree/a%2Fb.1/"):
            with self.subTest(path):
                status, raw = self.request("GET", path)
                self.assertEqual(status, 400, raw)
                self.assertIn(b'"Invalid archive ID."', raw)
        # An escaped "/" never cuts the id short: "a%2Fb" does not reach "b".
        self.json_answer("POST", "/archives/", json.dumps({"name": "b"}))
        status, raw = self.request("GET", "/backups/a%2Fb/")
        self.assertEqual(status, 404, raw)

    @needs_namespace
    def test_a_user_name_outside_ascii_keeps_its_folder_and_its_archives(self):
        self.start()
        user = "j\u00f6rg"
        self.json_answer("POST", "/archives/", json.dumps({"name": "\u00e4pfel"}), user=user)
        self.assertIn("\u00e4pfel.orkx", self.files_of(user))
        self.assertEqual(self.listed_names(user), ["\u00e4pfel"])
        # Another user sees none of them.
        self.assertEqual(self.listed_names("joerg"), [])


if __name__ == "__main__":
    unittest.main()
