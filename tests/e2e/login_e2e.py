"""Login and logout over the real program, with the fake account service and
registration server on loopback and the program's registry under a private
/etc."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import time
import unittest

from phone import AccountService
from support import Program, needs_namespace, start_listening

JWT_KEY = "e2e-jwt-key"
ARCHIVES = "/usr/local/Veltora/archives"  # the data folder's "archives" inside the namespace


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(claims, key=JWT_KEY, alg="HS256"):
    signing_input = b64url(json.dumps({"alg": alg, "typ": "JWT"}).encode()) + "." + b64url(json.dumps(claims).encode())
    signature = b""
    if alg == "HS256":
        signature = hmac.new(key.encode(), signing_input.encode(), hashlib.sha256).digest()
    return signing_input + "." + b64url(signature)


def claims(uid, exp_in=3600, **extra):
    document = {"uid": uid, "email": "a@b.c", "tenantId": "t1", "scope": ["consumer"], "exp": int(time.time()) + exp_in}
    document.update(extra)
    return document


class LoginFixture:
    """The fake account service for the class, a program started per test and
    plain requests to it: the set-up the login tests share with other suites."""

    @classmethod
    def setUpClass(cls):
        cls.accounts = AccountService()

    @classmethod
    def tearDownClass(cls):
        cls.accounts.close()

    def setUp(self):
        self.programs = []
        self.answer(status="OK")

    def tearDown(self):
        for program in self.programs:
            program.close()

    def answer(self, status, description="Done"):
        """What the account service answers from now on."""
        self.accounts.answer(status, description)

    def start(self, *options):
        program, self.port = start_listening(["--local-path=" + ARCHIVES] + list(options),
                                             env=self.accounts.server_env())
        self.programs.append(program)
        self.data = program.data
        return program

    def request(self, method, path, body=None, headers=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            connection.request(method, path, body=body, headers=headers or {})
            response = connection.getresponse()
            text = response.read().decode("utf-8", "replace")
            return response.status, response.headers.get_all("Set-Cookie") or [], text
        finally:
            connection.close()

    def login(self, document, cookie=None):
        headers = {"Cookie": "qvj-session-id=" + cookie} if cookie else {}
        body = document if isinstance(document, str) else json.dumps(document)
        return self.request("POST", "/session", body, headers)


class LoginTest(LoginFixture, unittest.TestCase):
    @needs_namespace
    def test_bodies_tokens_and_logout(self):
        self.start("--jwt-key=" + JWT_KEY)
        cases = [
            ("empty body", "", 400, '"Invalid JSON."'),
            ("not an object", "[1]", 400, '"Empty JSON."'),
            ("account type spelled otherwise",
             {"username": "alice", "password": "pw", "accountType": "Consumer"}, 401, '"InvalidCredentials"'),
            ("expired token", {"jwt": make_token(claims("tok", exp_in=-60))}, 401, '"WebTokenExpired"'),
            ("token of another key", {"jwt": make_token(claims("tok"), key="not-the-key")}, 500, '"internalError"'),
            ("unsigned token", {"jwt": make_token(claims("tok"), alg="none")}, 500, '"internalError"'),
        ]
        for what, body, status, text in cases:
            with self.subTest(what):
                got, cookies, answer = self.login(body)
                self.assertEqual(got, status, answer)
                self.assertIn(text, answer)
                self.assertEqual(cookies, [])
        self.assertIn('"Wrong account type"', self.login(cases[2][1])[2])

        # A valid token: both cookies, each on a line of its own.
        status, cookies, answer = self.login({"jwt": make_token(claims("Tok"))})
        self.assertEqual(status, 204, answer)
        self.assertEqual(len(cookies), 2, cookies)
        self.assertRegex(cookies[0], r"^qvj-session-id=[0-9A-F-]{36}; Path=/; HttpOnly; SameSite=Strict$")
        self.assertEqual(cookies[1], "backend-session-id=tok; Path=/; HttpOnly; SameSite=Strict")

        status, cookies, answer = self.request("DELETE", "/session")
        self.assertEqual((status, cookies, answer), (204, [], ""))

    @needs_namespace
    def test_without_a_key_every_token_is_refused(self):
        self.start()
        status, cookies, answer = self.login({"jwt": make_token(claims("tok"))})
        self.assertNotEqual(status, 204, answer)
        self.assertEqual(cookies, [])

    @needs_namespace
    def test_password_logins_are_checked_before_anything_is_kept(self):
        self.start()
        alice = {"username": "Alice", "password": "pw", "accountType": 1}
        status, cookies, answer = self.login(alice)
        self.assertEqual(status, 204, answer)
        self.assertEqual(len(cookies), 1, cookies)
        self.assertRegex(cookies[0], r"^qvj-session-id=[0-9A-F-]{36}; Path=/; HttpOnly; SameSite=Strict$")
        session = cookies[0].split(";")[0].split("=")[1]
        # Another login of the same user is a login of its own.
        status, cookies, answer = self.login(alice)
        self.assertEqual(status, 204, answer)
        self.assertRegex(cookies[0], r"^qvj-session-id=[0-9A-F-]{36};")
        self.assertNotEqual(cookies[0].split(";")[0], "qvj-session-id=" + session)

        # The account service refuses from now on.
        self.answer(status="BadCredentials", description="The user name or password is incorrect.")
        for document in ({"username": "alice", "password": "wrong", "accountType": 1},
                         {"username": "bob", "password": "any", "accountType": 1}):
            status, cookies, answer = self.login(document)
            self.assertEqual(status, 401, answer)
            self.assertIn('"InvalidCredentials"', answer)
            self.assertEqual(cookies, [])
        self.assertFalse(os.path.exists(os.path.join(self.data, "archives", "bob")))

        # Alice's session still holds her own password: her cookie login with
        # it is taken as it is, without a new cookie.
        self.answer(status="OK")
        status, cookies, answer = self.login(alice, cookie=session)
        self.assertEqual((status, cookies), (204, []), answer)
        status, cookies, answer = self.login({"username": "alice", "password": "wrong", "accountType": 1},
                                             cookie=session)
        self.assertEqual(status, 401, answer)

    @needs_namespace
    def test_user_names_that_would_leave_the_archive_folder_are_refused(self):
        self.start()
        before = sorted(os.listdir(self.data))
        for name in ("../x", "..", "a/b", "a\\b"):
            with self.subTest(name):
                status, cookies, answer = self.login({"username": name, "password": "pw", "accountType": 1})
                self.assertEqual(status, 401, answer)
                self.assertIn('"InvalidCredentials"', answer)
        self.assertEqual(sorted(os.listdir(self.data)), before)
        archives = os.path.join(self.data, "archives")
        self.assertEqual(os.listdir(archives) if os.path.isdir(archives) else [], [])

    @needs_namespace
    def test_exec_handler_opens_the_named_users_session_before_it_matches_the_request(self):
        response = os.path.join(self.accounts.folder, "response")
        program = Program(["--exec-handler", "--uri=/archives/", "--user-name=Someone", "--response-file=" + response],
                          env=self.accounts.server_env())
        self.programs.append(program)
        # Only wildcard routes serve this mode; the session was opened.
        self.assertEqual(program.wait(), 125, program.stderr)
        self.assertIn("No matching request handler found.", program.stderr)
        self.assertIn("Created for user 'someone' with account type 1.", program.stderr)
        self.assertFalse(os.path.exists(response))


if __name__ == "__main__":
    unittest.main()
