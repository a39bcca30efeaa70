"""The access-group file in a running gateway: the test gateway program with
"access.cfg" applied to outbound host messages sent with `cxhost send`. A
refused message is closed without reaching the conversion slot and its
recipients come back to the host as failed statuses; one the
file lets through is converted as before."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostmsg"))
from msgfile_gateway_test import HeldCase  # noqa: E402  the demo host, sending and reports
import tolvane_test as tv  # noqa: E402



class AccessFile(HeldCase):
    def write_access(self, text):
        with open(os.path.join(self.h.gw, "access.cfg"), "w") as f:
            f.write(text)

    def send_body(self, body):
        r = subprocess.run([tv.CXHOST, "-d", self.h.root, "send", "--from", "jsmith", "--to", "bob@example.com",
                            "--subject", "s", "--body", body], capture_output=True, text=True, env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def drained_statuses(self):
        """Status items (0x8000000, failed) the host's drain took from the
        gateway's answers."""
        r = subprocess.run([tv.CXHOST, "-d", self.h.root, "drain"], capture_output=True, text=True,
                           env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        found = 0
        for root, _, files in os.walk(os.path.join(self.h.root, "drain")):
            for n in files:
                if n.endswith(".txt"):
                    with open(os.path.join(root, n), errors="replace") as f:
                        found += f.read().count("field 131 type 4: 134217728")
        return found

    def settle(self, converted):
        """Waits until the queue is empty and `converted` messages reached
        the slot, then a little longer for a refusal that came last."""
        self.assertTrue(tv.wait_for(
            lambda: not self.queued() and len(self.report()) >= converted, 20), self.out())
        time.sleep(0.5)

    def test_a_sender_without_access_is_refused_before_the_conversion(self):
        self.host("out-report,access-file")
        self.write_access("; DEMO users may not use the Internet\n"
                          "[outbound DEMO]\nnone\n")
        self.send()
        self.send()
        self.start()
        self.settle(0)
        self.stop_all()
        self.assertEqual(self.report(), [])
        self.assertEqual(self.held(), [])
        self.assertEqual(self.problems(), [])
        self.assertEqual(self.drained_statuses(), 2)

    def test_a_message_over_the_size_limit_is_refused_and_a_small_one_passes(self):
        self.host("out-report,access-file")
        self.write_access("[outbound default]\nmaxsize = 2000\n")
        self.send()
        self.send_body("x" * 6000)
        self.start()
        self.settle(1)
        self.stop_all()
        self.assertEqual(len(self.report()), 1, self.report())
        self.assertEqual(self.held(), [])
        self.assertEqual(self.drained_statuses(), 1)

    def test_without_the_file_everyone_has_full_access(self):
        self.host("out-report,access-file")
        self.send_body("x" * 6000)
        self.start()
        self.settle(1)
        self.stop_all()
        self.assertEqual(len(self.report()), 1, self.report())
        self.assertEqual(self.drained_statuses(), 0)

    def test_a_read_error_stops_the_start_with_a_log_line(self):
        self.host("out-report,access-file")
        # A directory of that name exists but cannot be read as a file (for
        # root too, who may read any file).
        os.mkdir(os.path.join(self.h.gw, "access.cfg"))
        p = self.h.start()
        self.procs.append(p)
        self.assertNotEqual(p.wait(timeout=20), 0, self.out())
        self.assertIn("access-group file", self.out() + self.log_or_empty())

    def log_or_empty(self):
        try:
            return self.log()
        except (OSError, ValueError):
            return ""


if __name__ == "__main__":
    unittest.main()
