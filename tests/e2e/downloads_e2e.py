"""ZIP downloads of a backup over the real program, with a Bearer-token login."""
import http.client
import io
import json
import time
import unittest
import zipfile

from backups_e2e import ARCHIVES, JWT_KEY, make_token
from support import Program, free_port, needs_namespace

EMPTY_ZIP = b"PK\x05\x06" + b"\x00" * 18


class DownloadsTest(unittest.TestCase):
    def setUp(self):
        self.port = free_port()
        self.program = Program(["--port=%d" % self.port, "--local-path=" + ARCHIVES, "--jwt-key=" + JWT_KEY])
        self.program.wait_listening(self.port)

    def tearDown(self):
        self.program.close()

    def request(self, method, path, body=None, user="bob"):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request(method, path, body=body, headers={"Authorization": "Bearer " + make_token(user)})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def committed_backup(self, archive):
        status, _, text = self.request("POST", "/archives/", json.dumps({"name": archive}))
        self.assertEqual(status, 200, text)
        status, _, text = self.request("POST", "/backups/%s/" % archive, "null")
        self.assertEqual(status, 200, text)
        backup = json.loads(text)["id"]
        status, _, text = self.request("POST", "/backups/%s/data/mobile/device/" % archive,
                                        json.dumps({"id": "dev-1", "displayName": "Phone", "possibleResources": 35}))
        self.assertEqual(status, 200, text)
        self.assertEqual(self.request("POST", "/backups/%s/commit" % archive)[0], 204)
        return backup

    @needs_namespace
    def test_a_download_session_streams_its_zip_once_for_its_owner(self):
        backup = self.committed_backup("t1")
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
        self.assertEqual(zipfile.ZipFile(io.BytesIO(body)).namelist(), [])

        # Read to its end, the session is gone.
        deadline = time.monotonic() + 2
        while self.request("GET", "/downloads/" + session)[0] != 404:
            self.assertLess(time.monotonic(), deadline, "the finished download session stays")
            time.sleep(0.05)


if __name__ == "__main__":
    unittest.main()
