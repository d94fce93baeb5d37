"""The data route against a hostile or clumsy client, over the real program:
backups opened under API versions without a scheme, binary pieces outside
their object's declared size or their own "size", completes of objects whose
binaries are not whole, writes to objects the open backup does not hold,
objects with members of the wrong type, list limits at the edges of 32 bits,
tree paths that name no collection, and ZIPs of backups with binaries never
uploaded. Every refusal writes nothing; the server stays up and every
committed backup reads back as written."""
import io
import json
import unittest
import zipfile

from data_api_e2e import PhoneServer
from support import needs_namespace

BEYOND = "The given 'size/offset' range is bigger than binary size"


class HostileDataTest(PhoneServer, unittest.TestCase):
    USER = "hostile-user"

    def run_cases(self, cases):
        """Each case (what, method, path, body, status, text): the answer's
        status, and the text inside its body (None: any body)."""
        for what, method, path, body, status, text in cases:
            with self.subTest(what):
                got, _, answer = self.phone.call(method, path, body)
                self.assertEqual(got, status, answer[:400])
                if text is not None:
                    self.assertIn(text.encode(), answer)

    def commit_and_read(self, archive, path):
        self.assertEqual(self.phone.call("POST", "/backups/%s/commit" % archive)[0], 204)
        return self.phone.call("GET", "/backups/%s/data/%s/" % (archive, path))

    @needs_namespace
    def test_a_backup_is_opened_only_under_a_version_with_a_scheme(self):
        phone = self.phone
        phone.json("POST", "/archives/", {"name": "vv"})
        device = "/backups/vv/data/mobile/device/"
        cases = []
        for version in (0, 4, 5, 9, 99):
            cases += [
                ("open under /v%d/" % version, "POST", "/v%d/backups/vv/" % version, "null", 404,
                 "JSON data is empty."),
                ("then no backup is open (/v%d/)" % version, "POST", device, {"id": "d"}, 410,
                 "Backup session not started."),
            ]
        self.run_cases(cases)

        # An open backup survives a refused reopening under such a version.
        phone.json("POST", "/backups/vv/", "null")
        phone.json("POST", device, {"id": "d1"})
        self.run_cases([
            ("reopen under /v4/", "POST", "/v4/backups/vv/", "null", 404, "JSON data is empty."),
            ("a write through /v4/ serialises nothing", "POST", "/v4" + device, {"id": "d2"}, 204, None),
            ("the open backup still takes writes", "POST", device, {"id": "d3"}, 200, '"id":"d3"'),
        ])
        status, _, body = self.commit_and_read("vv", "mobile/device")
        self.assertEqual(status, 200, body)

    @needs_namespace
    def test_pieces_stay_inside_the_declared_size(self):
        phone = self.phone
        phone.new_backup("p1")
        data = "/backups/p1/data/mobile/"
        assets = data + "photos/library/assets/"
        body = assets + "a1/content/body/"
        phone.json("POST", data + "photos/", {"id": "library"})
        phone.json("POST", assets, {"id": "a1", "displayName": "Beach", "kind": 1, "content": {"size": 1000}})
        content = bytes(range(250)) * 4
        self.run_cases([
            ("offset near 2^63", "POST", body + "?offset=9223372036854775807&size=100", b"x" * 100, 400, BEYOND),
            ("offset + size past 2^64", "POST", body + "?offset=18446744073709551615&size=1", b"x", 400, BEYOND),
            ("offset 2^32", "POST", body + "?offset=4294967296&size=1", b"x", 400, BEYOND),
            ("past the declared size", "POST", body + "?offset=950&size=100", b"x" * 100, 400, BEYOND),
            ("body shorter than size", "POST", body + "?offset=0&size=200", b"x" * 100, 400, BEYOND),
            ("body longer than size", "POST", body + "?offset=0&size=50", b"x" * 100, 400, BEYOND),
            ("whole body longer than declared", "POST", body, b"x" * 1001, 400, BEYOND),
            ("first half", "POST", body + "?offset=0&size=500", content[:500], 204, None),
            ("complete before the rest", "POST", assets + "?action=complete", [{"id": "a1"}], 409,
             "missing offset=500&size=500"),
            ("last tenth", "POST", body + "?offset=900&size=100", content[900:], 204, None),
            ("complete with a hole", "POST", assets + "?action=complete", [{"id": "a1"}], 409,
             "missing offset=500&size=400"),
            ("the hole", "POST", body + "?offset=500&size=400", content[500:900], 204, None),
            ("complete", "POST", assets + "?action=complete", [{"id": "a1"}], 200, '"id":"a1"'),
        ])
        status, headers, got = self.commit_and_read("p1", "mobile/photos/library/assets/a1/content/body")
        self.assertEqual((status, headers["Content-Length"]), (200, "1000"))
        self.assertEqual(got, content)

    @needs_namespace
    def test_writes_to_objects_the_backup_does_not_hold_are_refused(self):
        phone = self.phone
        phone.new_backup("m1")
        phone.json("POST", "/backups/m1/data/mobile/device/",
                   {"id": "dev-1", "displayName": "Phone", "possibleResources": 35})
        data = "/backups/m1/data/mobile/"
        phone.json("POST", data + "photos/", {"id": "library"})
        phone.json("POST", data + "photos/library/assets/", {"id": "a1", "kind": 1, "content": {"size": 3}})
        self.run_cases([
            ("a piece below a missing collection", "POST", data + "photos/nowhere/assets/zz/content/body/", b"abc",
             404, "not found"),
            ("a piece of a missing object", "POST", data + "photos/library/assets/zz/content/body/", b"abc", 404,
             "Item 'mobile/photos/library/assets/zz' not found"),
            ("a ranged piece of a missing object", "POST",
             data + "photos/library/assets/zz/content/body/?offset=0&size=3", b"abc", 404, "not found"),
            ("deleting a missing object's binary", "POST",
             data + "photos/library/assets/zz/content/body/?action=delete", b"", 404, "not found"),
            ("complete of a missing object", "POST", data + "photos/library/assets/?action=complete",
             [{"id": "zz"}], 404, "Item 'mobile/photos/library/assets/zz' not found"),
            ("complete of a missing object below a missing collection", "POST",
             data + "photos/nowhere/assets/?action=complete", [{"id": "zz"}], 404, "not found"),
            ("an object below a missing folder", "POST", data + "photos/nowhere/assets/",
             {"id": "a9", "kind": 1, "content": {"size": 3}}, 404, "Item 'mobile/photos/nowhere' not found"),
            ("a piece of the object there is", "POST", data + "photos/library/assets/a1/content/body/", b"abc",
             204, None),
            ("its complete", "POST", data + "photos/library/assets/?action=complete", [{"id": "a1"}], 200, None),
        ])
        self.assertEqual(self.phone.call("POST", "/backups/m1/commit")[0], 204)
        listing = phone.json("GET", data + "photos/library/assets/")
        self.assertEqual([asset["id"] for asset in listing["data"]], ["a1"])
        status, _, tree = phone.call("GET", "/tree/m1/photos/")
        self.assertEqual(status, 200, tree)
        self.assertEqual([node["id"] for node in json.loads(tree)["data"]], ["data/mobile/photos/library/assets/a1"])
        self.assertEqual(phone.call("GET", data + "photos/library/assets/a1/content/body/")[2], b"abc")


    def committed_assets(self, archive, assets):
        """A committed backup of `archive` holding the assets (id, content
        bytes or None for a binary never uploaded, declared size)."""
        phone = self.phone
        phone.new_backup(archive)
        data = "/backups/%s/data/mobile/" % archive
        phone.json("POST", data + "photos/", {"id": "library"})
        for oid, content, size in assets:
            phone.json("POST", data + "photos/library/assets/",
                       {"id": oid, "displayName": oid, "kind": 1, "content": {"size": size}})
            if content is not None:
                self.assertEqual(phone.call("POST", data + "photos/library/assets/%s/content/body/" % oid,
                                            content)[0], 204)
                phone.json("POST", data + "photos/library/assets/?action=complete", [{"id": oid}])
        self.assertEqual(phone.call("POST", "/backups/%s/commit" % archive)[0], 204)
        return "/backups/%s.1/data/mobile/photos/library/assets/" % archive

    @needs_namespace
    def test_list_limits_at_the_edges_of_32_bits(self):
        assets = self.committed_assets("l1", [("a%d" % i, b"x", 1) for i in range(3)])
        # The limit is read as a 32-bit number: a negative one lists every
        # object, one cut to 0 none.
        cases = [("2147483647", 3), ("2147483648", 3), ("-2147483648", 3), ("-2147483649", 3), ("4294967295", 3),
                 ("4294967296", 0), ("4294967297", 1), ("9223372036854775808", 3), ("99999999999999999999", 3)]
        for limit, count in cases:
            with self.subTest(limit=limit):
                status, _, body = self.phone.call("GET", assets + "?limit=" + limit)
                self.assertEqual(status, 200, body[:300])
                self.assertEqual(len(json.loads(body)["data"]), count)

    @needs_namespace
    def test_a_zip_holds_what_the_binaries_read_back_as(self):
        phone = self.phone
        # a0 was never uploaded (nor completed), e0 is declared empty, a1 is whole.
        assets = self.committed_assets("z1", [("a0", None, 1), ("e0", None, 0), ("a1", b"beach", 5)])
        for oid, status in (("a0", 404), ("e0", 404), ("a1", 200)):
            self.assertEqual(phone.call("GET", assets + oid + "/content/body/")[0], status, oid)
        session = phone.json("POST", "/downloads/?archive=z1&slice=1", {"items": ["data/mobile"], "filename": "z1"})
        status, headers, zipped = phone.call("GET", "/downloads/%s/content" % session["link"])
        self.assertEqual(status, 200)
        with zipfile.ZipFile(io.BytesIO(zipped)) as archive:
            self.assertIsNone(archive.testzip())
            self.assertEqual([(info.filename, archive.read(info)) for info in archive.infolist()],
                             [("mobile/photos/a1.jpg", b"beach")])

    @needs_namespace
    def test_objects_that_no_listing_could_read_are_refused(self):
        phone = self.phone
        phone.new_backup("t1")
        data = "/backups/t1/data/mobile/"
        assets = data + "photos/library/assets/"
        phone.json("POST", data + "photos/", {"id": "library"})
        wrong = "Invalid json type. Expected object, recieved "
        self.run_cases([
            ("content a number", "POST", assets, {"id": "b0", "content": 5}, 400, wrong + "int"),
            ("thumbnail a text", "POST", assets, {"id": "b1", "content": {}, "thumbnail": "x"}, 400,
             wrong + "string"),
            ("one element of a list", "POST", assets, [{"id": "b2", "content": {}}, {"id": "b3", "content": []}],
             400, wrong + "array"),
            ("a valid asset", "POST", assets, {"id": "a1", "kind": 1, "content": {"size": 3}}, 200, '"id":"a1"'),
            ("truncating past the declared size", "POST", assets + "a1/content/body/?action=truncate&size=4", b"",
             400, BEYOND),
            ("truncating to 2^64 - 1", "POST",
             assets + "a1/content/body/?action=truncate&size=18446744073709551615", b"", 400, BEYOND),
            ("its binary", "POST", assets + "a1/content/body/", b"abc", 204, None),
            ("its complete", "POST", assets + "?action=complete", [{"id": "a1"}], 200, None),
        ])
        status, _, body = self.commit_and_read("t1", "mobile/photos/library/assets")
        self.assertEqual(status, 200, body[:300])
        self.assertEqual([asset["id"] for asset in json.loads(body)["data"]], ["a1"])
        status, headers, binary = phone.call(
            "GET", "/backups/t1.1/data/mobile/photos/library/assets/a1/content/body/")
        self.assertEqual((status, headers["Content-Length"], binary), (200, "3", b"abc"))
        # A tree path that names no collection is not found; one that could
        # exist but does not is an empty level.
        self.run_cases([
            ("a tree path below an object", "GET", "/tree/t1.1/mobile/photos/x/y/z/", None, 404,
             "Item 'mobile/photos/x/y/z' not found"),
            ("a tree path at an object", "GET", "/tree/t1.1/mobile/photos/library/assets/a1/", None, 404,
             "not found"),
            ("a tree path of a missing folder", "GET", "/tree/t1.1/mobile/photos/nowhere/assets/", None, 200,
             '{"data":null}'),
        ])


if __name__ == "__main__":
    unittest.main()
