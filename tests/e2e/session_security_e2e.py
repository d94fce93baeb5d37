"""Session cookies and archive access tokens as credentials, over the real
program: a cookie is a random login of its own that logout ends (its archive
access tokens with it) without touching the user's other logins, a session
opened by Bearer headers has no cookie, and neither the log file nor stderr
ever holds a whole cookie value, token or session id."""
import re
import unittest
import uuid

from phone import AccountService, Phone, Server, make_token
from support import needs_namespace

SESSION_COOKIE = "qvj-session-id"
TOKEN_COOKIE = "archive-access-token"
LIBRARY_PASSWORD_ID = "F7155179-15BE-357D-7DC3-8589B08CF1D7"
GUID = re.compile(r"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}")


class SessionSecurityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.accounts = AccountService()

    @classmethod
    def tearDownClass(cls):
        cls.accounts.close()

    def setUp(self):
        self.accounts.answer("OK")
        # Debug level on both channels: every line the program can write.
        self.server = Server(accounts=self.accounts, args=("--log-level=3", "--console-log-level=3"))
        self.phones = []

    def tearDown(self):
        for phone in self.phones:
            phone.close()
        self.server.close()

    def phone(self, token=None):
        phone = Phone(self.server.port, token=token)
        self.phones.append(phone)
        return phone

    def logged_in(self, user="alice"):
        phone = self.phone()
        phone.login_password(user, "pin 1234")
        self.assertTrue(GUID.fullmatch(phone.cookies[SESSION_COOKIE]), phone.cookies)
        return phone

    def stranger(self, cookies):
        """A client that sends exactly these cookies."""
        phone = self.phone()
        phone.cookies = dict(cookies)
        return phone

    def password_required(self, phone, archive):
        answer = phone.call("GET", "/archives/%s/session" % archive, expect=(200,)).json()
        return answer.get("data", answer)["encryption"]["passwordRequired"]

    @needs_namespace
    def test_logout_ends_its_own_login_and_tokens_only(self):
        first, second = self.logged_in(), self.logged_in()
        self.assertNotEqual(first.cookies[SESSION_COOKIE], second.cookies[SESSION_COOKIE])
        first.create_archive("enc", password="secret")
        second.unlock("enc", "secret")
        self.assertNotEqual(first.cookies[TOKEN_COOKIE], second.cookies[TOKEN_COOKIE])
        second.create_archive("plain")
        second.open_backup("plain")
        second.post_json("plain", "mobile/device", {"id": "d1", "displayName": "Phone"})

        ended = dict(first.cookies)
        first.call("DELETE", "/session", expect=(204,))
        # The ended login's cookie opens nothing, whatever it is sent with.
        self.assertEqual(self.stranger(ended).request("GET", "/archives/").status, 401)
        self.assertEqual(self.stranger({SESSION_COOKIE: ended[SESSION_COOKIE]}).request("GET", "/archives/").status,
                         401)
        # Its access token unlocks nothing any more, not even with a live login.
        borrowed = self.stranger({SESSION_COOKIE: second.cookies[SESSION_COOKIE], TOKEN_COOKIE: ended[TOKEN_COOKIE]})
        self.assertTrue(self.password_required(borrowed, "enc"))
        # The other login keeps working, with its token and its open backup.
        self.assertFalse(self.password_required(second, "enc"))
        second.post_json("plain", "mobile/contacts", {"id": "local"})
        second.commit("plain")
        self.assertEqual(len(second.backups("plain")), 1)

        # A new login after logout gets a new cookie, and logging out twice
        # changes nothing.
        first.cookies = {}
        first.login_password("alice", "pin 1234")
        self.assertNotEqual(first.cookies[SESSION_COOKIE], ended[SESSION_COOKIE])
        self.assertEqual(self.stranger(ended).request("DELETE", "/session").status, 204)
        self.assertEqual(first.request("GET", "/archives/").status, 200)

    @needs_namespace
    def test_token_logins_get_a_login_each_and_bearer_sessions_none(self):
        token = make_token("carol")
        tokens = [self.phone(), self.phone()]
        for phone in tokens:
            phone.login_token(token)
        cookies = [phone.cookies[SESSION_COOKIE] for phone in tokens]
        self.assertNotEqual(cookies[0], cookies[1])
        tokens[0].call("DELETE", "/session", expect=(204,))
        self.assertEqual(self.stranger({SESSION_COOKIE: cookies[0]}).request("GET", "/archives/").status, 401)
        self.assertEqual(self.stranger({SESSION_COOKIE: cookies[1]}).request("GET", "/archives/").status, 200)

        # A session that only Bearer headers reached: no cookie opens it.
        bearer = self.phone(token=make_token("dave"))
        bearer.create_archive("dave-archive")
        self.assertEqual(bearer.cookies, {})
        for cookie in (str(uuid.uuid4()).upper(), "00000000-0000-0000-0000-000000000000", cookies[0]):
            forged = self.stranger({SESSION_COOKIE: cookie, "backend-session-id": "dave"})
            self.assertEqual(forged.request("GET", "/archives/").status, 401, cookie)

    @needs_namespace
    def test_logs_and_stderr_hold_no_whole_credential(self):
        token = make_token("erin")
        first, second = self.logged_in("erin"), self.phone()
        second.login_token(token)
        first.create_archive("enc", password="secret")
        second.unlock("enc", "secret")
        bearer = self.phone(token=token)
        bearer.create_archive("plain")
        secrets = {first.cookies[SESSION_COOKIE], second.cookies[SESSION_COOKIE], first.cookies[TOKEN_COOKIE],
                   second.cookies[TOKEN_COOKIE], token.rsplit(".", 1)[1]}
        first.call("DELETE", "/session", expect=(204,))
        self.assertEqual(self.stranger({SESSION_COOKIE: first.cookies[SESSION_COOKIE]}).request(
            "GET", "/archives/").status, 401)
        self.assertEqual(self.server.stop(), 0, self.server.stopped.stderr)

        log, stderr = self.server.log_text(), self.server.stopped.stderr
        self.assertIn("Created for user 'erin'", log)
        for name, text in (("log file", log), ("stderr", stderr)):
            for secret in secrets:
                self.assertNotIn(secret, text, "%s holds %s" % (name, secret))
            # Nor the session's own key, which the client never sees: no line
            # shows a whole GUID but the archives' fixed library password id.
            for line in text.splitlines():
                for guid in GUID.findall(line):
                    self.assertEqual(guid.upper(), LIBRARY_PASSWORD_ID, "%s: %s" % (name, line))


if __name__ == "__main__":
    unittest.main()
