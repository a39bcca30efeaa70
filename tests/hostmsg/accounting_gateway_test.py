"""The accounting file of a running tolvane at day end (the clock file
crossing midnight) and at shutdown: mailed to the level-2 administrator,
the attachment `cxhost drain` files byte-equal to the file, then deleted."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inetconv"))
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes

ACCOUNTING_OFF = "50123=0"
LINES = b"O,01/05/26,09:00:00,ID,Mail,1,DEMO,PO1,jsmith,,s,DEMO,TOLVANE,,SMTP,bob@example.com,1,0,0,0,\r\n" * 3


class DayEndMailing(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.h = tv.Host(self.tmpdir.name, directory_edits=[(ACCOUNTING_OFF, "50123=1")])
        self.acct = os.path.join(self.h.proc_dir, "acct")

    def tearDown(self):
        self.tmpdir.cleanup()

    def mailed(self):
        subprocess.run([tv.CXHOST, "-d", self.h.root, "drain"], capture_output=True, env=self.h.env(), check=True)
        folder = os.path.join(self.h.root, "drain", "DEMO.PO1.jsmith")
        found = []
        for root, _, files in os.walk(folder):
            for name in files:
                if name.endswith(".att"):
                    with open(os.path.join(root, name), "rb") as f:
                        found.append(f.read())
        return found

    def test_midnight_mails_the_file_and_deletes_it(self):
        self.h.set_clock(tv.T0 + 13 * 3600 + 3590)  # 23:59:50 GMT
        p = self.h.start()
        self.assertTrue(self.h.wait_started(p))
        with open(self.acct, "wb") as f:
            f.write(LINES)
        self.h.set_clock(tv.T0 + 14 * 3600 + 5)  # the next day
        self.assertTrue(tv.wait_for(lambda: not os.path.exists(self.acct), 20))
        self.assertTrue(tv.wait_for(lambda: LINES in self.mailed(), 10))
        self.assertEqual(self.h.stop(p), 0)

    def test_a_shutdown_mails_it_too(self):
        p = self.h.start()
        self.assertTrue(self.h.wait_started(p))
        with open(self.acct, "wb") as f:
            f.write(LINES)
        self.assertEqual(self.h.stop(p), 0)
        self.assertFalse(os.path.exists(self.acct))
        self.assertIn(LINES, self.mailed())


if __name__ == "__main__":
    unittest.main()
