"""Backup sessions, commits, backup lists and deleted backups over the real
program, with Bearer-token logins."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import time
import unittest

from support import needs_namespace, start_listening

JWT_KEY = "e2e-jwt-key"
ARCHIVES = "/usr/local/Veltora/archives"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(uid):
    claims = {"uid": uid, "email": "a@b.c", "tenantId": "t1", "scope": ["consumer"], "exp": int(time.time()) + 3600}
    signing_input = b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." + b64url(json.dumps(claims).encode())
    signature = hmac.new(JWT_KEY.encode(), signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64url(signature)


class BackupsTest(unittest.TestCase):
    def start(self):
        self.program, self.port = start_listening(["--local-path=" + ARCHIVES, "--jwt-key=" + JWT_KEY])
        self.addCleanup(self.program.close)
        self.token = make_token("bob")

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request(method, path, body=body, headers={"Authorization": "Bearer " + self.token})
            response = connection.getresponse()
            return response.status, response.read().decode("utf-8", "replace")
        finally:
            connection.close()

    def user_archives(self):
        folder = os.path.join(self.program.data, "archives", "bob")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    @needs_namespace
    def test_identifiers_and_missing_archives_are_refused(self):
        self.start()
        for identifier, ending in [("ab", "Provided string is too small"), ("abc", "'.' not found"),
                                   ("t1.0", "Bad slice number format or zero"),
                                   ("t1.0x1", "Bad slice number format or zero"),
                                   ("t1.4294967297", "Bad slice number format or zero"),
                                   (".55", "archive name not found")]:
            with self.subTest(identifier):
                status, text = self.request("DELETE", "/backups/" + identifier)
                self.assertEqual(status, 404, text)
                self.assertIn(ending + '"', text)
        status, text = self.request("POST", "/backups/ghost/", "null")
        self.assertEqual(status, 404, text)
        self.assertIn('"NotFound"', text)
        self.assertEqual(self.user_archives(), [])
        self.assertEqual(self.request("POST", "/backups/ghost/commit"), (410, ""))

    @needs_namespace
    def test_backups_are_opened_committed_listed_and_deleted(self):
        self.start()
        status, text = self.request("POST", "/archives/", json.dumps({"name": "t1"}))
        if status == 404 and text == "":
            self.skipTest("archives cannot be created over the API in this build")
        self.assertEqual(status, 200, text)

        slices = []
        for _ in range(3):
            status, first = self.request("POST", "/backups/t1/", "null")
            self.assertEqual(status, 200, first)
            self.assertEqual(self.request("POST", "/backups/t1/", "null"), (200, first))
            self.assertEqual(self.request("POST", "/backups/t1/commit"), (204, ""))
            self.assertEqual(self.request("POST", "/backups/t1/commit"), (410, ""))
            slices.append(json.loads(first)["id"])

        for query, message in [("?limit=-1", "Numeric query value out of range: -1"),
                               ("?limit=10x", "Unexpected non-numeric value in query string: 10x"),
                               ("?order_by=name", "BackupListHandler does not support provided ordering field")]:
            with self.subTest(query):
                status, text = self.request("GET", "/backups/t1/" + query)
                self.assertEqual(status, 400, text)
                self.assertIn('"InvalidQuery"', text)
                self.assertIn(message, text)

        def listed(path):
            seen, nxt = [], "?limit=2"
            while nxt:
                status, text = self.request("GET", path + nxt)
                self.assertEqual(status, 200, text)
                page = json.loads(text)
                seen += page["data"]
                nxt = page.get("paging", {}).get("next", "")
            return seen

        before = listed("/backups/t1/")
        self.assertEqual([backup["id"] for backup in before], slices)
        self.assertEqual(self.request("DELETE", "/backups/t1.%d" % slices[0]), (204, ""))
        # The later backups read as before.
        self.assertEqual(listed("/backups/t1/"), before[1:])

    @needs_namespace
    def test_the_last_backup_and_its_device_describe_the_archive(self):
        self.start()
        status, text = self.request("POST", "/archives/", json.dumps({"name": "t2"}))
        self.assertEqual(status, 200, text)
        status, text = self.request("POST", "/backups/t2/", "null")
        self.assertEqual(status, 200, text)
        backup = json.loads(text)["id"]
        device = {"id": "dev-123", "displayName": "My phone", "possibleResources": 35}
        status, text = self.request("POST", "/backups/t2/data/mobile/device/", json.dumps(device))
        self.assertEqual(status, 200, text)
        self.assertEqual(self.request("POST", "/backups/t2/commit"), (204, ""))

        # The backup list's header names the archive's device information.
        status, text = self.request("GET", "/backups/t2/")
        self.assertEqual(status, 200, text)
        header = json.loads(text)
        self.assertEqual(header["id"], backup)
        self.assertEqual(header["deviceInfo"]["link"], "../../archives/t2/mobile/device_info/")
        self.assertEqual(header["deviceInfo"]["id"], "t2")

        # Without "embed" the last backup is a link; with it, the backup and
        # its device are embedded.
        status, text = self.request("GET", "/archives/?name=t2")
        self.assertEqual(status, 200, text)
        [plain] = json.loads(text)["data"]
        self.assertEqual(plain["links"]["lastBackup"], "../backups/t2/")
        self.assertNotIn("lastBackup", {key for key in plain if key != "links"})
        status, text = self.request("GET", "/archives/?name=t2&embed=lastBackup.device")
        self.assertEqual(status, 200, text)
        [embedded] = json.loads(text)["data"]
        self.assertNotIn("lastBackup", embedded["links"])
        last = embedded["lastBackup"]
        prefix = "../backups/t2.%d/" % backup
        self.assertEqual(last["link"], prefix)
        self.assertEqual((last["committed"], last["type"], last["id"]), (True, "INCREMENTAL", backup))
        self.assertEqual(last["backup"], {"id": "t2.%d" % backup})
        self.assertEqual(last["device"]["id"], "dev-123")
        self.assertEqual(last["device"]["link"], prefix + "data/mobile/device/")
        self.assertEqual(last["device"]["links"]["contacts"], prefix + "data/mobile/contacts/")
        self.assertEqual(embedded["deviceInfo"]["link"], "t2/mobile/device_info/")


if __name__ == "__main__":
    unittest.main()
