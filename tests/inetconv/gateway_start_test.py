"""The Internet side's start-up as a real `tolvane /single` on a demo host
made by `cxhost init`: its exit status, its log and its spool tree, for the
configuration files, the home, the postmaster, the access-control database
and the services."""
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tolvane_test import Host  # noqa: E402  the process tests' host fixture

READY = "The Internet side is ready: domain "
SPOOL = ("result", "send", "receive", "defer", os.path.join("defer", "work"))
DB_NOT_BUILT = "The access-control database is not available in this build"


class StartRows(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmpdir.cleanup)

    def host(self, edits=None):
        return Host(self.tmpdir.name, directory_edits=edits)

    def single(self, host, *args):
        r = host.run("/single", *args)
        # Long log lines are wrapped onto indented lines: join them again.
        return r.returncode, re.sub(r"\n {18}", "", host.log_text())

    def test_no_switch_starts_and_makes_the_spool_tree(self):
        h = self.host()
        code, log = self.single(h)
        self.assertEqual(code, 0, log)
        for d in SPOOL:
            self.assertTrue(os.path.isdir(os.path.join(h.gw, d)), d)
        self.assertIn(READY + 'demo.example, postmaster "Postmaster@demo.example", spool root ' + h.gw, log)

    def test_a_spool_tree_that_cannot_be_made_ends_the_start(self):
        h = self.host()
        open(os.path.join(h.gw, "defer"), "w").close()
        code, log = self.single(h)
        self.assertNotEqual(code, 0)
        self.assertIn(f"The spool directory {os.path.join(h.gw, 'defer', 'work')} cannot be created", log)
        self.assertNotIn(READY, log)

    def test_a_home_that_does_not_exist_is_not_made(self):
        h = self.host()
        missing = os.path.join(self.tmpdir.name, "nowhere")
        code, log = self.single(h, f"/dhome={missing}")
        self.assertNotEqual(code, 0)
        self.assertIn(f"The spool directory {missing} cannot be created", log)
        self.assertFalse(os.path.exists(missing))

    def test_foreign_names_from_the_file_or_the_setting(self):
        setting = [(' 50063="demo"', ' 50063="demo" 50117="setting.example other.example"')]
        rows = [
            ("first.example\r\nsecond.example\n", None, "first.example"),
            ("\n# comment\r; other\n\tlead.example more\n", None, "lead.example"),
            ("last.example", None, "last.example"),
            ("# only comments\n", setting, "setting.example"),
        ]
        for text, edits, domain in rows:
            with self.subTest(text=text):
                h = Host(tempfile.mkdtemp(dir=self.tmpdir.name), directory_edits=edits)
                with open(os.path.join(h.gw, "frgnames.cfg"), "w", newline="") as f:
                    f.write(text)
                code, log = self.single(h)
                self.assertEqual(code, 0, log)
                self.assertIn(READY + f'{domain}, postmaster "Postmaster@{domain}"', log)

    def test_no_internet_domain_at_all_ends_the_start(self):
        h = self.host()
        os.remove(os.path.join(h.gw, "frgnames.cfg"))
        code, log = self.single(h)
        self.assertNotEqual(code, 0)
        self.assertIn("The gateway has no Internet domain name", log)

    def test_a_first_name_over_128_characters_is_refused(self):
        h = self.host()
        name = "n" * 129
        with open(os.path.join(h.gw, "frgnames.cfg"), "w") as f:
            f.write(name + "\nok.example\n")
        code, log = self.single(h)
        self.assertNotEqual(code, 0)
        self.assertIn(f'the first name "{name}" is longer than 128 characters', log)

    def test_no_administrator_of_role_3_leaves_the_postmaster_empty(self):
        h = self.host(edits=[("50154=3", "50154=2")])
        code, log = self.single(h)
        self.assertEqual(code, 0, log)
        self.assertIn("No administrator of the gateway receives postmaster mail", log)
        self.assertIn(READY + 'demo.example, postmaster ""', log)

    def test_a_service_that_does_not_start_is_logged_and_the_gateway_runs_on(self):
        h = self.host()
        code, log = self.single(h, "/imap4", "/ldap")
        self.assertEqual(code, 0, log)
        self.assertIn("The IMAP4 service did not start (82FE)", log)
        self.assertIn("The LDAP service did not start (82FE)", log)
        self.assertNotIn("The SMTP service", log)
        self.assertIn(READY, log)

    def test_half_written_send_files_older_than_an_hour_are_swept(self):
        h = self.host()
        send = os.path.join(h.gw, "send")
        os.makedirs(send, exist_ok=True)
        now = h.now  # the gateway's clock
        rows = [("x1234567.001", now - 7200, False), ("x1234567.002", now - 60, True),
                ("s1234567.003", now - 7200, True)]
        for name, stamp, _ in rows:
            path = os.path.join(send, name)
            with open(path, "wb") as f:
                f.write(b"mx.example\r\n")
            os.utime(path, (stamp, stamp))
        code, log = self.single(h)
        self.assertEqual(code, 0, log)
        for name, _, stays in rows:
            self.assertEqual(os.path.exists(os.path.join(send, name)), stays, name)
        swept = f"The half-written send file {os.path.join(send, 'x1234567.001')}, left over from an earlier run"
        self.assertIn(swept, log)
        self.assertNotIn("x1234567.002,", log)

    def test_a_route_host_too_long_for_a_send_file_is_skipped(self):
        h = self.host()
        with open(os.path.join(h.gw, "route.cfg"), "w") as f:
            f.write("# routes\nok.example relay.example\nlong.example " + "h" * 64 + "\n")
        code, log = self.single(h)
        self.assertEqual(code, 0, log)
        self.assertIn("route.cfg line 3: the host is longer than 63 characters", log)

    def test_an_access_database_that_cannot_be_opened_ends_the_start(self):
        h = self.host()
        code, log = self.single(h)
        if DB_NOT_BUILT in log:
            self.skipTest("the access-control database is not built yet")
        dictionary = os.path.join(h.gw, "CXAC.DC")
        if os.path.isdir(dictionary):
            shutil.rmtree(dictionary)
        else:
            os.remove(dictionary)
        for name in os.listdir(h.gw):
            if name.upper().startswith("CXAC.D") and name.upper() != "CXAC.DC":
                path = os.path.join(h.gw, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        code, log = self.single(h)
        self.assertNotEqual(code, 0)
        m = re.search(r"The access-control database CXAC.DB cannot be opened \(code ([0-9A-F]{4})\)", log)
        self.assertIsNotNone(m, log)
        # The database's own code is the cause the process ends with.
        self.assertIn(f"The gateway process ends with code {m.group(1)}", log)


if __name__ == "__main__":
    unittest.main()
