"""What the log says about refused requests and about a clean stop, read
from the server's own log file: every refused Bearer token gets one
information line naming its reason (and no unrelated "file does not exist"
record), and SIGTERM with a live session, an open backup, a read archive and
a download session ends every session without warning that something still
holds its archive location."""
import base64
import hashlib
import hmac
import json
import re
import time
import unittest

from phone import JWT_KEY, Phone, Server, make_token
from support import needs_namespace

REFUSED = re.compile(r"\[info\] .*Request refused: (.*)$", re.M)


def signed(claims, key=JWT_KEY):
    """An HS256 token of exactly these claims."""
    def b64url(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()
    signing_input = b64url(b'{"alg":"HS256","typ":"JWT"}') + "." + b64url(json.dumps(claims).encode())
    return signing_input + "." + b64url(hmac.new(key.encode(), signing_input.encode(), hashlib.sha256).digest())


def claims(**changes):
    """Valid claims of "alice" for an hour, with `changes` (None drops one)."""
    values = {"uid": "alice", "email": "alice@example.com", "tenantId": "t1", "scope": ["consumer"],
              "exp": int(time.time()) + 3600}
    values.update(changes)
    return {name: value for name, value in values.items() if value is not None}


class RefusalLogTest(unittest.TestCase):

    def refusals(self, server, tokens):
        """Sends each token (None: no Authorization) to the archive list; gives
        the reasons the log names, in order."""
        for token in tokens:
            phone = Phone(server.port, token=token)
            self.assertEqual(phone.request("GET", "/archives/").status, 401, token)
            phone.close()
        # Information lines reach the file by the periodic flush.
        return REFUSED.findall(server.wait_for_log(lambda text: len(REFUSED.findall(text)) >= len(tokens)))

    @needs_namespace
    def test_every_refused_token_is_logged_with_its_reason(self):
        now = int(time.time())
        cases = [
            (None, "no token"),
            (make_token("alice", key="another key"), "bad signature; token eyJh***"),
            (make_token("alice", lifetime=-10), "expired; token eyJh***; user alice"),
            (signed(claims(nbf=now + 600)), "not yet valid; token eyJh***; user alice"),
            (signed(claims(email=None)), 'missing claim "email"; token eyJh***; user alice'),
            (signed(claims(scope=["admin"])), "wrong scope; token eyJh***; user alice"),
        ]
        with Server() as server:
            self.assertEqual(self.refusals(server, [token for token, _ in cases]), [reason for _, reason in cases])
            log = server.log_text()
        with Server(jwt_key=None) as keyless:
            self.assertEqual(self.refusals(keyless, [make_token("alice")]), ["no key configured; token eyJh***"])
            log += keyless.log_text()
        self.assertNotIn("0x40011", log)
        self.assertNotIn("The specified file does not exist.", log)

    @needs_namespace
    def test_a_clean_stop_releases_every_archive_location_in_order(self):
        with Server() as server:
            phone = Phone(server.port, token=make_token("alice"))
            phone.create_archive("A")
            first = phone.open_backup("A")
            phone.post_json("A", "mobile/device", {"id": "dev-1", "displayName": "Phone"})
            phone.commit("A")
            phone.tree("A.%d" % first)
            phone.download_session("A", first, ["data/mobile"])
            phone.open_backup("A")
            phone.post_json("A", "mobile/device", {"id": "dev-1", "displayName": "Phone"})
            phone.close()

            self.assertEqual(server.stop(), 0, server.stopped.stderr)
            log = server.log_text()
        self.assertRegex(log, r"HTTP Session \S+ @\S+: Destroyed\.")
        for text in (log, server.stopped.stderr):
            self.assertEqual(re.findall(r".*There are some more strong references.*", text), [])


if __name__ == "__main__":
    unittest.main()
