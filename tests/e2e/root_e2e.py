"""The routes that need no login: the root document, the entry document of an
API version and the statistics, over the real program."""
import http.client
import json
import os
import signal
import unittest

import support
from support import needs_namespace, start_listening

ROOT_DOCUMENT = (
    '{"links":{"archives":"archives/","cloudLocation":""},"version":{"api":2,"server":"1.0.0.122"},"versions":['
    '{"links":[{"href":"v1/","name":"root"}],"revisions":[{"name":"mobile","revision":1}],"version":1},'
    '{"links":[{"href":"v2/","name":"root"}],"revisions":[{"name":"mobile","revision":2},'
    '{"name":"social-fb","revision":1}],"version":2},'
    '{"links":[{"href":"v3/","name":"root"}],"revisions":[{"name":"mobile","revision":3},'
    '{"name":"social-fb","revision":11},{"name":"social-insta","revision":1},{"name":"web-site","revision":1}],'
    '"version":3}]}\n')
API_VERSION_DOCUMENT = '{"item":null,"link":"","links":[{"href":"archives/","name":"archives"}]}\n'


class OpenRoutesTest(unittest.TestCase):
    """One server for all cases: none of these requests changes its state."""

    @classmethod
    def setUpClass(cls):
        cls.program = None
        if not (support.NAMESPACES or support.IN_CI):
            return
        assert support.BINARY and os.access(support.BINARY, os.X_OK), "TARVENHOST names no program"
        cls.program, cls.port = start_listening([])

    @classmethod
    def tearDownClass(cls):
        if cls.program:
            cls.program.signal(signal.SIGTERM)
            status = cls.program.wait()
            cls.program.close()
            assert status == 0, "the server ended with status %s" % status

    def get(self, path, method="GET", headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, response.headers, response.read().decode("utf-8")
        finally:
            connection.close()

    @needs_namespace
    def test_root_answers_the_same_document_every_time(self):
        bodies = []
        for _ in range(2):
            status, headers, body = self.get("/")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "application/json")
            bodies.append(body)
        self.assertEqual(bodies, [ROOT_DOCUMENT, ROOT_DOCUMENT])
        # Neither a session cookie nor a token is asked for, and a bad one is ignored.
        self.assertEqual(self.get("/", headers={"Cookie": "qvj-session-id=nothing",
                                                "Authorization": "Bearer x.y.z"})[2], ROOT_DOCUMENT)

    @needs_namespace
    def test_every_api_version_answers_its_entry_document(self):
        for path in ("/v1/", "/v2/", "/v3/", "/v9/", "/v12345/"):
            with self.subTest(path=path):
                status, headers, body = self.get(path)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(body, API_VERSION_DOCUMENT)

    @needs_namespace
    def test_paths_beside_the_open_routes_are_not_found(self):
        for method, path in (("GET", "/v/"), ("GET", "/vx/"), ("GET", "/v1"), ("GET", "/v1/x"),
                             ("POST", "/"), ("POST", "/v1/"), ("POST", "/stat")):
            with self.subTest(method=method, path=path):
                self.assertEqual(self.get(path, method=method)[0], 404)

    @needs_namespace
    def test_statistics_are_never_cached_whatever_the_interval(self):
        starts = set()
        for query in ("?time_interval=-1", "", "?time_interval=abc", "?time_interval=0", "?time_interval=1000",
                      "?time_interval=99999999999999999999"):
            with self.subTest(query=query):
                status, headers, body = self.get("/stat" + query)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], "application/json")
                self.assertEqual(headers["Expires"], "Thu, 1 Jan 2015 00:00:00 GMT")
                self.assertEqual(headers["Cache-Control"], "no-cache")
                self.assertTrue(body.endswith("}\n"))
                starts.add(json.loads(body)["statistics"]["periodStartTime"])
        # No period closes this early: every interval reports the one open period.
        self.assertEqual(len(starts), 1, starts)
        self.assertNotIn("", starts)


if __name__ == "__main__":
    unittest.main()
