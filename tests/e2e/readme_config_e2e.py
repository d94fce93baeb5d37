"""The README's set-up of the online account service, run as written: its
example "registry-example" makes the two registry files with the README's
modes, and a server started with them alone (no --jwt-key) accepts a token
login that it checks with the fake account service. Each value that the
README names matters: without it the login gets the answer the README
gives."""
import json
import os
import shutil
import stat
import tempfile
import unittest

import readme_support
from phone import AccountService, Phone, Server, SIGNING_KEY, make_token
from support import needs_namespace

README_TEXT = " ".join(open(readme_support.README, encoding="utf-8").read().split())
JWT_KEY = "5f0c9a"  # as the walkthrough's jwt.key holds it, with a line end


class ReadmeRegistryTest(unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tarvenhost-readme-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.accounts = AccountService()
        self.addCleanup(self.accounts.close)

    def account_port(self):
        with open(os.path.join(self.accounts.account_folder, "ready.json")) as f:
            return json.load(f)["port"]

    def write_registry(self, drop=None):
        """Runs the README's example with the fake service's address and signing
        key (without the lines that hold `drop`); gives the folder that stands
        for /etc."""
        home = os.path.join(self.folder, "home")
        os.makedirs(os.path.join(home, "veltora-keys"), exist_ok=True)
        with open(os.path.join(home, "veltora-keys", "jwt.key"), "w") as f:
            f.write(JWT_KEY + "\n")
        etc = tempfile.mkdtemp(dir=self.folder)
        script = readme_support.with_values(
            readme_support.example("registry-example"),
            ACCOUNTS="https://localhost:%d/online-backup/3.0/" % self.account_port(),
            SIGNING_KEY="'%s'" % SIGNING_KEY)
        if drop:
            script = "".join(line for line in script.splitlines(keepends=True) if drop not in line)
        readme_support.run(script.replace("/etc/Veltora", etc + "/Veltora"), env=dict(os.environ, HOME=home))
        return etc

    def login(self, etc):
        """Starts a server on the registry of `etc` and logs in with a token of
        the README's key; gives the login's answer."""
        env = self.accounts.server_env()
        env["VELTORA_TEST_ETC"] = etc
        with Server(jwt_key=None, env=env) as server:
            phone = Phone(server.port)
            return phone.request("POST", "/session", {"jwt": make_token("alice", key=JWT_KEY)})

    @needs_namespace
    def test_the_readme_example_configures_a_token_login(self):
        etc = self.write_registry()
        folder = os.path.join(etc, "Veltora")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual({name: stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode)
                          for name in os.listdir(folder)},
                         {"Fenwold.config": 0o600, "Lumvarin.config": 0o600})

        answer = self.login(etc)
        self.assertEqual(answer.status, 204, answer.body)
        self.assertIn("qvj-session-id=", answer.header("Set-Cookie") or "")
        self.assertTrue(self.accounts.requests(), "the account service was not asked")

    @needs_namespace
    def test_without_a_value_the_login_fails_as_the_readme_says(self):
        # (A missing endpoint would send the login to the built-in address on
        # the internet: not tried here.)
        for value, text in (("JwtKey", 'The key is invalid.'),
                            ("SigningKey", 'The signing key of the online account service is not configured '
                                           '(registry value \\"SigningKey\\" of the \\"Rpc\\" key of the '
                                           'online backup configuration).')):
            with self.subTest(value):
                answer = self.login(self.write_registry(drop=value))
                self.assertEqual(answer.status, 500, answer.body)
                self.assertIn(text, answer.body.decode())
                self.assertIsNone(answer.header("Set-Cookie"))
                self.assertIn('500 with "%s"' % text.replace('\\"', '"'), README_TEXT)


if __name__ == "__main__":
    unittest.main()
