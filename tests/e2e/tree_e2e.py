"""The category tree of a backup over the real program: a phone writes a
backup through the data route with a Bearer token, and the tree lists its
categories and their items with paths that lead back into the data route."""
import http.client
import json
import os
import unittest

import login_e2e
from login_e2e import ARCHIVES, JWT_KEY, claims, make_token
from support import Program, needs_namespace, start_listening


class TreeTest(unittest.TestCase):
    def start(self):
        self.program, self.port = start_listening(["--local-path=" + ARCHIVES, "--jwt-key=" + JWT_KEY])
        self.addCleanup(self.program.close)
        self.token = make_token(claims("tree-user"))

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            if body is not None and not isinstance(body, (str, bytes)):
                body = json.dumps(body)
            connection.request(method, path, body=body, headers={"Authorization": "Bearer " + self.token})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            connection.close()

    def expect(self, status, method, path, body=None):
        got, headers, data = self.request(method, path, body)
        self.assertEqual(got, status, "%s %s: %s" % (method, path, data))
        return headers, data

    def write(self, path, body):
        self.expect(200, "POST", "/backups/t1/data/mobile/" + path, body)

    def committed_backup(self):
        """Writes a phone's backup of archive t1 and gives its backup id."""
        self.expect(200, "POST", "/archives/", {"name": "t1"})
        _, data = self.expect(200, "POST", "/backups/t1/", "null")
        backup = "t1.%d" % json.loads(data)["id"]
        self.write("device/", {"id": "dev-1", "displayName": "My phone", "possibleResources": 37})
        self.write("contacts/", [{"id": "C1"}])
        self.write("contacts/C1/contacts/", [{"id": "K1", "displayName": "Ann", "vcard": {}},
                                             {"id": "K2", "displayName": "Bob", "vcard": {}}])
        self.expect(204, "POST", "/backups/t1/data/mobile/contacts/C1/contacts/K1/vcard/body/",
                    b"BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\n")
        self.write("photos/", [{"id": "P1"}])
        self.write("photos/P1/assets/", [{"id": "V1", "kind": 2, "content": {}},
                                         {"id": "A1", "kind": 1, "content": {}}])
        self.expect(204, "POST", "/backups/t1/data/mobile/photos/P1/assets/V1/content/body/", b"video bytes")
        self.write("messages/", [{"id": "M1"}])
        self.write("messages/M1/threads/", [{"id": "T1", "title": "Bob"}])
        self.write("messages/M1/threads/T1/messages/", [{"id": "X1", "text": "hi"}, {"id": "X2", "text": "ho"}])
        self.expect(204, "POST", "/backups/t1/commit")
        return backup

    def tree(self, path):
        headers, data = self.expect(200, "GET", "/tree/" + path)
        self.assertEqual(headers.get("Content-Type"), "application/json")
        return json.loads(data)["data"]

    @needs_namespace
    def test_a_committed_backup_is_browsed_as_a_tree(self):
        self.start()
        backup = self.committed_backup()

        categories = self.tree(backup + "/")
        self.assertEqual(categories, [{"id": name, "name": name, "hasChildren": True}
                                      for name in ("contacts", "videos", "messages")])
        # The latest backup, with or without "mobile".
        self.assertEqual(self.tree("t1/mobile/"), categories)

        # An unknown category: 200 without a body.
        for path in (backup + "/mobile/foo/", backup + "/foo/"):
            with self.subTest(path):
                headers, data = self.expect(200, "GET", "/tree/" + path)
                self.assertEqual(data, b"")

        contacts = self.tree(backup + "/mobile/contacts/")
        self.assertEqual([(node["id"], node["type"], node["displayName"]) for node in contacts],
                         [("data/mobile/contacts/C1/contacts/K1", "contacts", "Ann"),
                          ("data/mobile/contacts/C1/contacts/K2", "contacts", "Bob")])
        # A node's content is a path of the data route below the backup.
        _, vcard = self.expect(200, "GET", "/backups/%s/%s/" % (backup, contacts[0]["content"]))
        self.assertEqual(vcard, b"BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\n")

        videos = self.tree(backup + "/videos/")
        self.assertEqual([(node["id"], node["type"]) for node in videos],
                         [("data/mobile/photos/P1/assets/V1", "videos")])
        self.assertEqual(videos[0]["icon"], "data/mobile/photos/P1/assets/V1/thumbnail/body")
        _, content = self.expect(200, "GET", "/backups/%s/%s/" % (backup, videos[0]["content"]))
        self.assertEqual(content, b"video bytes")

        threads = self.tree(backup + "/mobile/messages/")
        self.assertEqual([(node["id"], node["type"], node["hasChildren"], node["title"]) for node in threads],
                         [("mobile/messages/M1/threads/T1", "threads", True, "Bob")])
        # A thread's id leads to the next level: its messages.
        messages = self.tree("%s/%s/" % (backup, threads[0]["id"]))
        self.assertEqual([(node["id"], node["type"], node["text"]) for node in messages],
                         [("messages/M1/threads/T1/messages/X1", "messages", "hi"),
                          ("messages/M1/threads/T1/messages/X2", "messages", "ho")])

        # Only GET is routed, and only without a version prefix.
        self.assertEqual(self.request("POST", "/tree/%s/" % backup, "{}")[0], 404)
        self.assertEqual(self.request("GET", "/v2/tree/%s/" % backup)[0], 404)
        # An archive that does not exist is answered with an error document.
        status, _, data = self.request("GET", "/tree/ghost/")
        self.assertGreaterEqual(status, 400, data)
        self.assertIn(b'"domain"', data)


class ExecHandlerTreeTest(login_e2e.LoginFixture, unittest.TestCase):
    # The exec-handler mode opens the named user's session through the fake
    # account service.

    @needs_namespace
    def test_exec_handler_runs_the_tree_route(self):
        response = os.path.join(self.accounts.folder, "tree-response")
        program = Program(["--exec-handler", "--uri=/tree/contacts/?show_changes=true", "--user-name=Someone",
                           "--response-file=" + response],
                          env=self.accounts.server_env())
        self.programs.append(program)
        # The run ends normally with the tree browser's own answer, whatever
        # it is; the request is never sent away to set the back-end cookie.
        self.assertEqual(program.wait(), 0, program.stderr)
        self.assertIn("Browse tree of archive contacts: contacts/.", program.stderr)
        with open(response, encoding="utf-8") as f:
            status, _, rest = f.read().partition("\n")
        self.assertNotEqual(status, "307", rest)
        # This mode reads the archives of the cloud storage, which this build
        # does not reach: the archive layer's failure is the answer.
        self.assertEqual(status, "500", rest)
        self.assertIn("Failed to open cloud directory.", rest)


if __name__ == "__main__":
    unittest.main()
