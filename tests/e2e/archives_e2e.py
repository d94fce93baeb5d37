"""Archives, archive sessions, archive passwords and device info over the real
program, logged in with a bearer token."""
import http.client
import json
import re
import unittest

import login_e2e
from login_e2e import JWT_KEY, claims, make_token
from support import needs_namespace

GUID = r"[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"
COOKIE_ATTRIBUTES = "; Path=/; HttpOnly; SameSite=Strict$"
ZERO_GUID = "00000000-0000-0000-0000-000000000000"


class ArchivesTest(login_e2e.LoginFixture, unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.start("--jwt-key=" + JWT_KEY)
        self.token = make_token(claims("owner"))
        status, _, answer = self.request("POST", "/session", json.dumps({"jwt": self.token}), bearer=False)
        self.assertEqual(status, 204, answer)

    def request(self, method, path, body=None, headers=None, bearer=True):
        all_headers = dict(headers or {})
        if bearer:
            all_headers["Authorization"] = "Bearer " + self.token
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request(method, path, body=body, headers=all_headers)
            response = connection.getresponse()
            text = response.read().decode("utf-8", "replace")
            return response.status, response.headers.get_all("Set-Cookie") or [], text
        finally:
            connection.close()

    def json_request(self, method, path, document, headers=None):
        return self.request(method, path, json.dumps(document), headers)

    @needs_namespace
    def test_new_archive_list_device_info_and_session(self):
        status, cookies, answer = self.json_request("POST", "/archives/", {"name": "t1"})
        self.assertEqual((status, cookies), (200, []), answer)
        self.assertEqual(answer.rstrip("\n"), '{"deviceInfo":{"link":"t1/mobile/device_info/","links":{}},"id":"t1",'
                                 '"link":"t1","links":{"backups":"../backups/t1/"},"name":"t1"}')
        status, _, answer = self.json_request("POST", "/v3/archives/", {"name": "t1"})
        self.assertEqual(status, 200, answer)
        self.assertEqual(json.loads(answer), {"item": {"id": "t1", "name": "t1"}, "link": "t1",
                                              "links": [{"href": "../backups/t1/", "name": "backups"}]})

        status, _, answer = self.request("GET", "/archives/", bearer=False,
                                         headers={"Cookie": "qvj-session-id=" + ZERO_GUID})
        self.assertEqual(status, 401, answer)

        cases = [
            ("/archives/?name=nosuch", {"data": []}),
            ("/archives/?fields=name", {"data": [{"id": "t1", "name": "t1", "link": "t1", "links": {
                "backups": "../backups/t1/", "session": "t1/session", "lastBackup": "../backups/t1/"}}]}),
            ("/archives/", {"data": [{"id": "t1", "name": "t1", "link": "t1", "encryption": {"encrypted": False},
                                      "links": {"backups": "../backups/t1/", "session": "t1/session"},
                                      "deviceInfo": {"id": "t1", "displayName": None,
                                                     "link": "t1/mobile/device_info/", "links": {}}}]}),
            ("/archives/?type=other", {"data": []}),
            ("/archives/?type=other&mobile=true", {"data": [{"id": "t1", "name": "t1"}]}),
            ("/archives/t1/mobile/device_info/", {"displayName": None, "id": "t1", "link": "", "links": {}}),
            ("/archives/t1.x/mobile/device_info/", {"displayName": None, "id": "t1", "link": "", "links": {}}),
            ("/archives/t1/session", {"encryption": {"passwordRequired": False}, "link": "", "links": {}}),
            ("/v3/archives/t1/session/", {"item": {"encryption": {"passwordRequired": False}}, "link": "",
                                          "links": []}),
        ]
        for path, expected in cases:
            with self.subTest(path):
                status, _, answer = self.request("GET", path)
                self.assertEqual(status, 200, answer)
                document = json.loads(answer)
                if path.endswith("mobile=true"):
                    self.assertEqual([(a["id"], a["name"]) for a in document["data"]], [("t1", "t1")])
                else:
                    self.assertEqual(document, expected)

        status, _, answer = self.request("GET", "/archives/nosuch/mobile/device_info/")
        self.assertEqual(status, 404, answer)

        for body, status, text in [({"encryption": {"password": "x"}}, 422, '"Archive is not encrypted."'),
                                   ({"encryption": {"password": "x", "passwordID": "abc"}}, 400,
                                    '"Invalid request body."'),
                                   ({"encryption": {"password": 123}}, 400, '"Invalid request body."'),
                                   ([1], 400, '"Invalid request body."')]:
            with self.subTest(body=body):
                got, cookies, answer = self.json_request("PUT", "/archives/t1/session", body)
                self.assertEqual((got, cookies), (status, []), answer)
                self.assertIn(text, answer)
        got, _, answer = self.request("PUT", "/archives/t1/session", "{")
        self.assertEqual(got, 400)
        self.assertIn('"Invalid JSON."', answer)

    @needs_namespace
    def test_names_that_are_no_single_path_component_are_refused(self):
        for name in ["a/b", "a\\b", "..", ".", "a\u0001b", "a\u0000b", "a.b", ""]:
            with self.subTest(name=name):
                status, _, answer = self.json_request("POST", "/archives/", {"name": name})
                self.assertEqual(status, 400, answer)
                self.assertIn('"Invalid archive ID."', answer)
        for method, path in [("GET", "/archives/?name=.."), ("GET", "/archives/?ArchiveDir=.."),
                             ("GET", "/archives/?ArchiveDir=a\\b"), ("GET", "/archives/../session"),
                             ("PUT", "/archives/a\\b/session"), ("GET", "/archives/a\\b/mobile/device_info/"),
                             ("GET", "/archives/.x/mobile/device_info/"), ("POST", "/archives/../passwords/"),
                             ("DELETE", "/archives/a\\b/"), ("DELETE", "/archives/../")]:
            with self.subTest(path=path):
                status, _, answer = self.request(method, path, "{}")
                self.assertEqual(status, 400, answer)
                self.assertIn('"Invalid archive ID."', answer)
        status, _, answer = self.request("GET", "/archives/")
        self.assertEqual((status, json.loads(answer)), (200, {"data": []}))

    @needs_namespace
    def test_encrypted_archive_tokens_passwords_and_delete(self):
        status, cookies, answer = self.json_request("POST", "/archives/",
                                                    {"name": "enc", "encryption": {"password": "secret"}})
        self.assertEqual(status, 200, answer)
        self.assertEqual(len(cookies), 1, cookies)
        self.assertRegex(cookies[0], "^archive-access-token=" + GUID + COOKIE_ATTRIBUTES)
        token = re.match("archive-access-token=([^;]+)", cookies[0]).group(1)
        with_token = {"Cookie": "archive-access-token=" + token}

        self.assertEqual(json.loads(self.request("GET", "/archives/enc/session")[2])["encryption"],
                         {"passwordRequired": True})
        self.assertEqual(json.loads(self.request("GET", "/archives/enc/session", headers=with_token)[2])["encryption"],
                         {"passwordRequired": False})

        refused = {"archiveID": "enc", "domain": "access", "reason": "ArchiveEncrypted"}
        status, cookies, answer = self.json_request("PUT", "/archives/enc/session", {"encryption": {"password": "no"}})
        self.assertEqual((status, cookies, json.loads(answer)), (403, [], refused))
        # A wrong password on creation neither unlocks nor rewrites the archive.
        status, cookies, answer = self.json_request(
            "POST", "/archives/", {"name": "enc", "encryption": {"password": "no"}, "deviceInfo": {"displayName": "X"}})
        self.assertEqual((status, cookies, json.loads(answer)), (403, [], refused))
        status, _, answer = self.request("GET", "/archives/enc/mobile/device_info/")
        self.assertEqual((status, json.loads(answer)), (200, {"displayName": None, "id": "enc", "link": "",
                                                               "links": {}}))

        # A second password, authorised by the primary one, unlocks on its own.
        password_id = "0F0E0D0C-0B0A-0908-0706-050403020100"
        for body, status in [({"encryption": {"primaryPassword": "secret", "passwordID": "abc", "password": "p2"}},
                              400),
                             ({"encryption": {"primaryPassword": "wrong", "passwordID": password_id,
                                              "password": "p2"}}, 403),
                             ({}, 400)]:
            with self.subTest(body=body):
                self.assertEqual(self.json_request("POST", "/archives/enc/passwords/", body)[0], status)
        status, _, answer = self.json_request(
            "POST", "/archives/enc/passwords/",
            {"encryption": {"primaryPassword": "secret", "passwordID": password_id, "password": "p2"}})
        self.assertEqual((status, json.loads(answer)), (200, {"id": password_id, "link": password_id}))
        self.json_request("POST", "/archives/", {"name": "plain"})
        status, _, answer = self.json_request(
            "POST", "/archives/plain/passwords/",
            {"encryption": {"primaryPassword": "secret", "passwordID": password_id, "password": "p2"}})
        self.assertEqual(status, 422, answer)

        status, cookies, answer = self.json_request(
            "PUT", "/archives/enc/session", {"encryption": {"password": "p2", "passwordID": password_id}})
        self.assertEqual(status, 204, answer)
        self.assertRegex(cookies[0], "^archive-access-token=" + GUID + COOKIE_ATTRIBUTES)
        second = {"Cookie": cookies[0].split(";")[0]}
        self.assertEqual(json.loads(self.request("GET", "/archives/enc/session", headers=second)[2])["encryption"],
                         {"passwordRequired": False})
        status, cookies, _ = self.json_request("PUT", "/archives/enc/session", {"encryption": {"password": "secret"}},
                                               headers=with_token)
        self.assertEqual((status, cookies), (204, ["archive-access-token=%s; Path=/; HttpOnly; SameSite=Strict" % token]))

        # Deleting needs the login only; a missing archive answers 404 with
        # an empty body.
        self.assertEqual(self.request("DELETE", "/archives/enc/"), (200, [], ""))
        self.assertEqual(self.request("DELETE", "/archives/enc/"), (404, [], ""))
        status, _, answer = self.request("GET", "/archives/?fields=name")
        self.assertEqual([a["id"] for a in json.loads(answer)["data"]], ["plain"])


if __name__ == "__main__":
    unittest.main()
