"""The data API over the real program, with a Bearer token and local storage:
a phone's backup journey in one piece, then the answers of the data route to
refusals, byte ranges, paging, get_by_ids and an oversized body."""
import base64
import glob
import http.client
import json
import os
import unittest
import urllib.parse

import support
from backups_e2e import ARCHIVES, JWT_KEY, make_token
from support import needs_namespace, start_listening

MIB = 1 << 20


class Phone:
    """Requests of one user, each on a connection of its own."""

    def __init__(self, port, user):
        self.port = port
        self.token = make_token(user)

    def call(self, method, path, body=None, headers=None):
        """Gives (status, headers, body bytes); a body of lists or dicts goes as JSON."""
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            sent = {"Authorization": "Bearer " + self.token}
            sent.update(headers or {})
            connection.request(method, path, body=body, headers=sent)
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def json(self, method, path, body=None, status=200):
        got, _, text = self.call(method, path, body)
        if got != status:
            raise AssertionError("%s %s: %d, not %d: %r" % (method, path[:120], got, status, text[:400]))
        return json.loads(text) if text else None

    def new_backup(self, archive):
        """A new archive with an open backup; gives the backup number."""
        self.json("POST", "/archives/", {"name": archive})
        return self.json("POST", "/backups/%s/" % archive, "null")["id"]


class PhoneServer:
    """A test class's server with local archives, and a phone of USER for each
    test; after each test the server must still answer."""
    USER = "phone-user"

    @classmethod
    def setUpClass(cls):
        cls.program = None
        if not support.NAMESPACES:
            return
        cls.program, cls.port = start_listening(["--local-path=" + ARCHIVES, "--jwt-key=" + JWT_KEY])

    @classmethod
    def tearDownClass(cls):
        if cls.program:
            cls.program.close()

    def setUp(self):
        self.phone = Phone(self.port, self.USER) if self.program else None

    def tearDown(self):
        # Whatever a test sent, the server still answers.
        if self.program:
            self.assertIsNone(self.program.process.poll(), "the server ended")
            self.assertEqual(self.phone.call("GET", "/backups/none/data/mobile/contacts/")[0], 404)


class DataApiTest(PhoneServer, unittest.TestCase):
    def assertError(self, answer, status, text):
        got, headers, body = answer
        self.assertEqual(got, status, body[:400])
        self.assertEqual(headers.get("Content-Type"), "application/json")
        self.assertIn(json.dumps(text).encode(), body)

    def assertEmpty(self, answer, status):
        got, headers, body = answer
        self.assertEqual(got, status, body[:400])
        self.assertEqual(body, b"")
        # A 204 carries no length at all.
        self.assertEqual(headers.get("Content-Length"), None if status == 204 else "0")

    @needs_namespace
    def test_the_journey_of_a_phone(self):
        phone = self.phone
        backup = phone.new_backup("j1")
        data = "/backups/j1/data/mobile/"

        device = phone.json("POST", data + "device/",
                            {"id": "dev-123", "displayName": "My phone", "possibleResources": 35})
        self.assertEqual(device["id"], "dev-123")
        self.assertRegex(device["modificationTag"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        # The archive tells its device's name without opening a backup.
        self.assertEqual(phone.json("GET", "/archives/j1/mobile/device_info/")["displayName"], "My phone")

        phone.json("POST", data + "contacts/", {"id": "C1"})
        contacts = phone.json("POST", data + "contacts/C1/contacts/",
                              [{"id": "K1", "displayName": "Ann", "vcard": {"size": 19}},
                               {"id": "K2", "displayName": "Bob", "vcard": {"size": 19}}])
        self.assertEqual([contact["id"] for contact in contacts], ["K1", "K2"])
        vcard = b"BEGIN:VCARD\nFN:Ann\n"
        self.assertEmpty(phone.call("POST", data + "contacts/C1/contacts/K1/vcard/body/", vcard), 204)

        phone.json("POST", data + "photos/", {"id": "P1"})
        asset = data + "photos/P1/assets/A1/"
        phone.json("POST", data + "photos/P1/assets/",
                   {"id": "A1", "kind": 1, "creationTime": "2017-03-04T05:06:07.890Z", "content": {"size": 3 * MIB // 2}})
        chunks = phone.json("POST", asset + "chunks/", [{"offset": 0, "size": MIB}, {"offset": MIB, "size": MIB // 2}])
        links = [chunk["links"]["body"] for chunk in chunks]
        self.assertEqual(links, ["../content/body/?offset=0&size=1048576",
                                 "../content/body/?offset=1048576&size=524288"])
        content = bytes(range(256)) * (3 * MIB // 2 // 256)
        for link in links:
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)
            offset, size = int(query["offset"][0]), int(query["size"][0])
            target = urllib.parse.urljoin(asset + "chunks/", link)
            self.assertEmpty(phone.call("POST", target, content[offset:offset + size]), 204)
        self.assertEmpty(phone.call("POST", "/backups/j1/commit"), 204)

        seen, query = [], "?limit=1"
        while query:
            page = phone.json("GET", data + "contacts/C1/contacts/" + query)
            seen += [contact["id"] for contact in page["data"]]
            query = page.get("paging", {}).get("next")
            if query:
                self.assertTrue(query.startswith("?limit=1&after="), query)
        self.assertEqual(seen, ["K1", "K2"])

        # The categories the device offers.
        self.assertEqual(phone.json("GET", "/tree/j1.%d/" % backup),
                         {"data": [{"id": name, "name": name, "hasChildren": True}
                                   for name in ("contacts", "photos", "messages")]})

        status, headers, body = phone.call("GET", asset + "content/body/", headers={"Range": "bytes=0-9"})
        self.assertEqual(status, 206, body[:400])
        self.assertEqual(headers["Content-Range"], "bytes 0-9/1572864")
        self.assertEqual(headers["Content-Type"], "image/jpeg")
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="2017-03-04-05-06-07-UTC.jpg"')
        self.assertEqual(body, content[:10])
        status, headers, body = phone.call("HEAD", asset + "content/body/")
        self.assertEqual((status, headers["Content-Length"], body), (200, "1572864", b""))
        status, headers, body = phone.call("GET", asset + "content/body/")
        self.assertEqual((status, headers["Content-Length"]), (200, "1572864"))
        self.assertEqual(body, content)

        status, headers, body = phone.call("GET", data + "contacts/C1/contacts/K1/vcard/body/")
        self.assertEqual(status, 200, body[:400])
        self.assertEqual(headers["Content-Type"], "text/x-vcard")
        self.assertEqual(headers["Content-Disposition"], 'attachment; filename="Ann.vcf"')
        self.assertEqual(body, vcard)

        # The committed backup by its number reads the same.
        numbered = "/backups/j1.%d/data/mobile/" % backup
        self.assertEqual(phone.json("GET", numbered + "device/")["displayName"], "My phone")

    @needs_namespace
    def test_refusals_of_the_data_route(self):
        phone = self.phone
        phone.new_backup("n1")
        phone.json("POST", "/backups/n1/data/mobile/contacts/", {"id": "C1"})
        for body in ["{\"id\": ", "not JSON"]:
            with self.subTest(body=body):
                self.assertError(phone.call("POST", "/backups/n1/data/mobile/contacts/", body), 400,
                                 "Failed to read JSON data from request body.")
        self.assertEmpty(phone.call("POST", "/backups/n1/commit"), 204)
        path = "/backups/n1/data/mobile/contacts/"
        errors = [
            ("no open backup", "POST", path, 410, "Backup session not started."),
            ("unknown action", "POST", path + "?action=ADD", 500, "Unknown action"),
            ("version 4 read", "GET", "/v4" + path, 404, "JSON data is empty."),
        ]
        for what, method, target, status, text in errors:
            with self.subTest(what):
                self.assertError(phone.call(method, target, "{}"), status, text)
        with self.subTest("other methods"):
            self.assertEmpty(phone.call("DELETE", path), 404)

    @needs_namespace
    def test_byte_ranges_of_a_binary(self):
        phone = self.phone
        phone.new_backup("b1")
        data = bytes(range(100))
        contact = "/backups/b1/data/mobile/contacts/C1/contacts/K1/"
        phone.json("POST", "/backups/b1/data/mobile/contacts/", {"id": "C1"})
        phone.json("POST", "/backups/b1/data/mobile/contacts/C1/contacts/", {"id": "K1", "vcard": {}})
        self.assertEmpty(phone.call("POST", contact + "vcard/body/", data), 204)
        self.assertEmpty(phone.call("POST", "/backups/b1/commit"), 204)
        body = contact + "vcard/body/"

        # Range header, status, Content-Range, the bytes sent (None: no body).
        cases = [
            ("bytes=0-9", 206, "bytes 0-9/100", data[0:10]),
            ("bytes=-10", 206, "bytes 90-99/100", data[90:100]),
            ("bytes=0-100", 206, "bytes 0-99/100", data),
            ("bytes=95-", 206, "bytes 95-99/100", data[95:]),
            ("bytes=abc", 416, None, None),
            ("bytes=100-", 416, None, None),
            ("bytes=9-0", 416, None, None),
            ("bytes=0-9,20-29", 200, None, data),
            ("bytes=0-9,5-14", 200, None, data),
        ]
        for header, status, content_range, sent in cases:
            with self.subTest(header):
                got, headers, answer = phone.call("GET", body, headers={"Range": header})
                self.assertEqual(got, status, answer[:400])
                self.assertEqual(headers.get("Content-Range"), content_range)
                if sent is None:
                    self.assertEmpty((got, headers, answer), status)
                    continue
                self.assertEqual(answer, sent)
                self.assertEqual(headers["Content-Length"], str(len(sent)))
                self.assertEqual(headers["Accept-Ranges"], "bytes")
                self.assertEqual(headers["Content-Type"], "text/x-vcard")

        # Ranges given by offset and size answer 200 or are refused.
        for query, status, sent in [("?offset=10", 200, data[10:]), ("?offset=10&size=5", 200, data[10:15]),
                                    ("?size=3", 200, data[:3]), ("?offset=10&size=0", 400, None)]:
            with self.subTest(query):
                got, headers, answer = phone.call("GET", body + query)
                self.assertEqual(got, status, answer[:400])
                if sent is None:
                    self.assertEmpty((got, headers, answer), status)
                else:
                    self.assertEqual((answer, headers.get("Content-Range")), (sent, None))
        for query in ["?offset=90&size=20", "?offset=120"]:
            with self.subTest(query):
                self.assertError(phone.call("GET", body + query), 400,
                                 "The given 'size/offset' range is bigger than binary size")
        with self.subTest("offset not a number"):
            self.assertError(phone.call("GET", body + "?offset=abc", headers={"Range": "bytes=0-9"}), 500,
                             "Invalid 'offset' query value")
        with self.subTest("HEAD"):
            got, headers, answer = phone.call("HEAD", body, headers={"Range": "bytes=0-9"})
            self.assertEqual((got, headers["Content-Length"], answer), (200, "100", b""))

    @needs_namespace
    def test_a_binary_kept_as_chunk_items_reads_whole(self):
        phone = self.phone
        phone.json("POST", "/v1/archives/", {"name": "c1"})
        phone.json("POST", "/v1/backups/c1/", "null")
        photos = "/v1/backups/c1/data/mobile/photos/"
        phone.json("POST", photos, {"id": "P1"})
        phone.json("POST", photos + "P1/assets/", [{"id": "A1", "kind": 2, "content": {"size": 15}}])
        asset = photos + "P1/assets/A1/"
        chunks = [{"id": "C0", "offset": 0, "size": 10}, {"id": "C1", "offset": 10, "size": 5}]
        phone.json("POST", asset + "chunks/", chunks)
        self.assertEmpty(phone.call("POST", asset + "chunks/C0/body/", b"0123456789"), 204)
        self.assertEmpty(phone.call("POST", asset + "chunks/C1/body/", b"abcde"), 204)
        phone.json("POST", asset + "chunks/?action=complete", chunks)
        self.assertEmpty(phone.call("POST", "/v1/backups/c1/commit"), 204)

        status, headers, body = phone.call("GET", asset + "content/body/")
        self.assertEqual((status, body), (200, b"0123456789abcde"))
        self.assertEqual((headers["Content-Length"], headers["Content-Type"]), ("15", "video/mp4"))
        status, headers, body = phone.call("HEAD", asset + "content/body/")
        self.assertEqual((status, headers["Content-Length"], body), (200, "15", b""))
        status, headers, body = phone.call("GET", asset + "content/body/", headers={"Range": "bytes=5-12"})
        self.assertEqual((status, headers["Content-Range"], body), (206, "bytes 5-12/15", b"56789abc"))

    @needs_namespace
    def test_collections_come_in_pages(self):
        phone = self.phone
        phone.new_backup("p1")
        phone.json("POST", "/backups/p1/data/mobile/contacts/", {"id": "C1"})
        ids = ["k%d" % number for number in range(1, 6)]
        phone.json("POST", "/backups/p1/data/mobile/contacts/C1/contacts/", [{"id": i, "vcard": {}} for i in ids])
        self.assertEmpty(phone.call("POST", "/backups/p1/commit"), 204)
        collection = "/backups/p1/data/mobile/contacts/C1/contacts/"

        pages, query = [], "?limit=2"
        while query:
            page = phone.json("GET", collection + query)
            pages.append([contact["id"] for contact in page["data"]])
            query = page.get("paging", {}).get("next")
            if query:
                self.assertTrue(query.startswith("?limit=2&after="), query)
        self.assertEqual(pages, [ids[0:2], ids[2:4], ids[4:]])

        status, _, text = phone.call("GET", collection + "?limit=0")
        self.assertEqual((status, json.loads(text)), (200, {"data": []}))
        self.assertEqual([c["id"] for c in phone.json("GET", collection)["data"]], ids)

        # Cursors of 2 000 characters, well-formed or not, are answered.
        def cursor(key):
            return base64.b64encode(json.dumps({"name": key}).encode() + b"\n").decode()
        long_key = cursor("contacts/C1/contacts/k4" + "~" * 1600)
        # Characters that travel unencoded keep the request line short.
        faulty = [long_key[:2000], "-" * 2000, "A" * 1999 + "=", "eyJ" + "." * 1997, "eyJuYW1l" + "_" * 1992]
        self.assertGreaterEqual(len(long_key), 2000)
        for after in [long_key] + faulty:
            with self.subTest(after=after[:20], length=len(after)):
                page = phone.json("GET", collection + "?limit=2&after=" + urllib.parse.quote(after, safe=""))
                self.assertIsInstance(page["data"], list)
        # A key past k4: the listing goes on with k5.
        page = phone.json("GET", collection + "?limit=2&after=" + urllib.parse.quote(long_key, safe=""))
        self.assertEqual([contact["id"] for contact in page["data"]], ["k5"])

    @needs_namespace
    def test_deleted_objects_stay_listable_once_older_backups_are_gone(self):
        phone = self.phone
        first = phone.new_backup("gone")
        contacts = "mobile/contacts/C1/contacts/"
        phone.json("POST", "/backups/gone/data/mobile/contacts/", {"id": "C1"})
        phone.json("POST", "/backups/gone/data/" + contacts, [{"id": "k1", "vcard": {}}, {"id": "k2", "vcard": {}}])
        self.assertEmpty(phone.call("POST", "/backups/gone/commit"), 204)
        later = []  # k1 deleted, then k3 added, each in a backup of its own
        for query, change in (("?action=delete", {"id": "k1"}), ("", {"id": "k3", "vcard": {}})):
            later.append(phone.json("POST", "/backups/gone/", {"type": "INCREMENTAL", "inherit": True})["id"])
            phone.json("POST", "/backups/gone/data/" + contacts + query, change)
            self.assertEmpty(phone.call("POST", "/backups/gone/commit"), 204)

        def shown(backup):
            listed = phone.json("GET", "/backups/gone.%d/data/%s?show_deleted=true" % (backup, contacts))["data"]
            return [(contact["id"], contact.get("deleted", False)) for contact in listed]
        self.assertEqual(shown(later[0])[0], ("k1", True))
        # Without the first backup, k1's deletion has nothing before it to show.
        self.assertEmpty(phone.call("DELETE", "/backups/gone.%d" % first), 204)
        for backup, ids in ((later[0], ["k2"]), (later[1], ["k2", "k3"])):
            with self.subTest(backup=backup):
                self.assertEqual([i for i, _ in shown(backup)], ids)

    @needs_namespace
    def test_objects_are_read_by_their_ids(self):
        phone = self.phone
        phone.new_backup("g1")
        phone.json("POST", "/backups/g1/data/mobile/contacts/", {"id": "C1"})
        phone.json("POST", "/backups/g1/data/mobile/contacts/C1/contacts/",
                   [{"id": i, "vcard": {}} for i in ("k1", "k2", "a/b")])
        # No open backup is needed.
        self.assertEmpty(phone.call("POST", "/backups/g1/commit"), 204)
        read = "/backups/g1/data/mobile/contacts/C1/contacts/?action=get_by_ids"

        self.assertEmpty(phone.call("POST", read, [{"id": "k1"}, {"id": "zz"}]), 404)
        found = phone.json("POST", read + "&existing_only=true", [{"id": "k1"}, {"id": "zz"}])
        self.assertEqual([contact["id"] for contact in found["data"]], ["k1"])
        # Ids are escaped as stored ones are: "a/b" is found, and no id reaches
        # another object through "..".
        found = phone.json("POST", read, [{"id": "a/b"}])
        self.assertEqual([contact["id"] for contact in found["data"]], ["a/b"])
        found = phone.json("POST", read + "&existing_only=true", [{"id": "../k2"}, {"id": "x/../k1"}])
        self.assertEqual(found, {"data": []})
        for body in [{"id": "k1"}, "[{\"name\": \"k1\"}]", "\"k1\""]:
            with self.subTest(body=body):
                self.assertEqual(phone.call("POST", read, body)[0], 400)

    @needs_namespace
    def test_a_read_failing_midway_ends_the_download_early(self):
        phone = self.phone
        phone.new_backup("m1")
        phone.json("POST", "/backups/m1/data/mobile/contacts/", {"id": "C1"})
        phone.json("POST", "/backups/m1/data/mobile/contacts/C1/contacts/", {"id": "K1", "vcard": {}})
        body = "/backups/m1/data/mobile/contacts/C1/contacts/K1/vcard/body/"
        size = 16 * MIB
        content = os.urandom(size)
        for offset in range(0, size, MIB):
            self.assertEmpty(phone.call("POST", body + "?offset=%d&size=%d" % (offset, MIB),
                                        content[offset:offset + MIB]), 204)
        self.assertEmpty(phone.call("POST", "/backups/m1/commit"), 204)
        [data_file] = glob.glob(os.path.join(self.program.data, "archives", "**", "m1*-data"), recursive=True)

        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request("GET", body, headers={"Authorization": "Bearer " + phone.token})
            response = connection.getresponse()
            self.assertEqual((response.status, response.headers["Content-Length"]), (200, str(size)))
            got = response.read(MIB // 4)
            # The stored bytes go away while the body is sent.
            os.truncate(data_file, 0)
            try:
                while len(got) < size:
                    piece = response.read(MIB)
                    if not piece:
                        break
                    got += piece
            except http.client.IncompleteRead as error:
                got += error.partial
        finally:
            connection.close()
        # The connection ends before the announced length, and what came is
        # the binary's own bytes, never a filling.
        self.assertLess(len(got), size)
        self.assertEqual(got, content[:len(got)])

    @needs_namespace
    def test_a_body_over_the_queue_budget_is_refused(self):
        phone = self.phone
        phone.new_backup("q1")
        phone.json("POST", "/backups/q1/data/mobile/contacts/", {"id": "C1"})
        phone.json("POST", "/backups/q1/data/mobile/contacts/C1/contacts/", {"id": "K1", "vcard": {}})
        body = "/backups/q1/data/mobile/contacts/C1/contacts/K1/vcard/body/"
        answer = phone.call("POST", body, b"x" * (4 * MIB + 1))
        self.assertError(answer, 503, "Queue overflow.")
        self.assertIn(b'"QueueOverflow"', answer[2])
        # The budget itself is accepted.
        self.assertEmpty(phone.call("POST", body, b"y" * (4 * MIB)), 204)
        self.assertEqual(phone.call("HEAD", body)[1]["Content-Length"], str(4 * MIB))


if __name__ == "__main__":
    unittest.main()
