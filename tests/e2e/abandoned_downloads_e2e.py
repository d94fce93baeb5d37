"""Binary downloads over the real program against clients that go away: some
before their request's turn comes (it waits behind the others of its
archive), some with the body half read, by a close or a reset. Every download
read whole is right, the server answers on, and it shuts down cleanly: no
request is left unanswered and nothing of them stays in memory (which the
sanitizer build reports at exit)."""
import os
import random
import socket
import struct
import unittest

from phone import JWT_KEY, Phone, Server, make_token
from support import needs_namespace

MIB = 1024 * 1024


class AbandonedDownloadsTest(unittest.TestCase):
    def setUp(self):
        self.server = self.phone = None

    def tearDown(self):
        if self.phone:
            self.phone.close()
        if self.server:
            self.server.close()

    def back_up_photo(self, archive, content):
        """A committed backup of one photo; gives its binary's path."""
        phone = self.phone
        phone.create_archive(archive)
        backup = phone.open_backup(archive)
        phone.post_json(archive, "mobile/device", {"id": "d", "displayName": "D", "possibleResources": 35})
        photo = phone.add_photo(archive, content)
        phone.commit(archive)
        return phone.data_path("%s.%d" % (archive, backup), photo + "/content/body")

    def send_get(self, path, extra=""):
        client = socket.create_connection(("127.0.0.1", self.server.port))
        client.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer %s\r\n%s\r\n"
                        % (path, self.phone.token, extra)).encode())
        return client

    @staticmethod
    def go_away(client, reset):
        if reset:
            client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        client.close()

    @staticmethod
    def read_answer(client):
        """The status line and the body of one answer with a Content-Length."""
        data = b""
        while b"\r\n\r\n" not in data:
            more = client.recv(65536)
            if not more:
                raise AssertionError("the connection closed inside the head: %r" % data[:200])
            data += more
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        length = next(int(line.split(":", 1)[1]) for line in lines if line.lower().startswith("content-length:"))
        while len(body) < length:
            more = client.recv(1 << 20)
            if not more:
                break
            body += more
        return lines[0], body

    @needs_namespace
    def test_clients_that_go_away_leave_nothing_behind(self):
        self.server = Server(jwt_key=JWT_KEY)
        self.phone = Phone(self.server.port, token=make_token("leaver"))
        content = os.urandom(3 * MIB + 12345)
        path = self.back_up_photo("leaver", content)
        rnd = random.Random(7)
        for round_number in range(24):
            # Six GETs at once: they wait for each other on the archive's
            # queue, and every other one goes away at once or after a part.
            clients = []
            for k in range(6):
                first = rnd.randrange(2 * MIB)
                last = first + rnd.randrange(1, MIB + 1) - 1
                clients.append((self.send_get(path, "Range: bytes=%d-%d\r\n" % (first, last)), first, last))
            for k, (client, first, last) in enumerate(clients):
                with self.subTest(round=round_number, client=k):
                    if k % 2:
                        if k == 3:
                            client.recv(rnd.choice([1, 300000]))
                        self.go_away(client, reset=round_number % 2 == 0)
                        continue
                    status, body = self.read_answer(client)
                    client.close()
                    self.assertIn(" 206 ", status)
                    self.assertEqual(body, content[first:last + 1])
        # The server answers on, byte for byte, and the archive goes.
        self.assertEqual(self.phone.call("GET", path, expect=(200,)).body, content)
        self.phone.delete_archive("leaver")
        status = self.server.stop()
        self.assertEqual(status, 0, self.server.stopped.stderr[-4000:])
        self.assertNotIn("Sanitizer", self.server.stopped.stderr)
        self.assertNotIn("runtime error", self.server.stopped.stderr)


if __name__ == "__main__":
    unittest.main()
