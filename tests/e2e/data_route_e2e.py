"""The data route over the real program: refusals that need no archive."""
import unittest

import login_e2e
from login_e2e import JWT_KEY, claims, make_token
from support import needs_namespace


class DataRouteTest(login_e2e.LoginFixture, unittest.TestCase):
    @needs_namespace
    def test_refusals_of_the_data_route(self):
        self.start("--jwt-key=" + JWT_KEY)
        bearer = {"Authorization": "Bearer " + make_token(claims("data-user"))}
        path = "/backups/A1/data/mobile/contacts/"
        cases = [
            ("other methods", "DELETE", path, 404, None),
            ("no open backup", "POST", path, 410, '"Backup session not started."'),
            ("unknown action", "POST", path + "?action=ADD", 500, '"Unknown action"'),
        ]
        for what, method, target, status, text in cases:
            with self.subTest(what):
                got, _, answer = self.request(method, target, "{}", bearer)
                self.assertEqual(got, status, answer)
                if text is None:
                    self.assertEqual(answer, "")
                else:
                    self.assertIn(text, answer)


if __name__ == "__main__":
    unittest.main()
