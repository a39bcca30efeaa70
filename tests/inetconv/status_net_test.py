"""Host status reports on mail from the Internet, through a real
`tolvane /smtp /mime` in the network test harness: swaks and python3's
smtplib send to the gateway, `cxhost drain --keep` delivers to the host and
`cxhost report` plays the host's report; the notices reach ext.test's mail
exchanger (aiosmtpd, found through dnsmasq) and are read with python3's
email."""
import email
import email.policy
import glob
import os
import re
import smtplib
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, HERE)
import netns  # noqa: E402

netns.enter()

from gateway_net import GatewayCase, log_of  # noqa: E402

EXT = "198.18.0.2"
LEVEL = (" 50024=2 50030=2", " 50024=2 50030=4")


class Status(GatewayCase):
    @classmethod
    def setUpClass(cls):
        cls.dns = netns.Dns([("MX", "ext.test", 10, "mx.ext.test"), ("A", "mx.ext.test", EXT)], ["ext.test"])
        cls.mx = netns.Mx(EXT, name="mx.ext.test")

    @classmethod
    def tearDownClass(cls):
        cls.mx.stop()
        cls.dns.stop()

    def begin(self, *args, edits=None):
        """A new host and the gateway on it."""
        self.new_host(edits)
        self.seen = len(self.mx.messages())
        self.start(*args)

    def queued(self):
        return glob.glob(os.path.join(self.gw, "qmcsout", "tolvane", "*", "*"))

    def delivered(self, sender, rcpts, data):
        """Sends the message to the gateway and waits until the host has it:
        the kept transport file of the first recipient's copy."""
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            s.sendmail(sender, rcpts, data)

        def drained():
            self.tick()
            out = self.cxhost("drain", "--keep").stdout
            return re.findall(r"-> (\S+)\.txt", out)

        (first, *_) = netns.wait_for(drained, 60, "the host message in qmcsin")
        return first

    def report(self, msgfile, *args):
        """The host's report, and the wait until the gateway took it."""
        made = self.cxhost("report", msgfile, *args).stdout.strip()
        # The gateway may take the file before we look; the report names it.
        self.assertTrue(os.path.isabs(made), made)

        def taken():
            self.tick()
            return not os.path.exists(made) and not self.spool("send")

        netns.wait_for(taken, 60, "the status taken and its notice sent")
        time.sleep(0.3)

    def notices(self):
        return self.mx.messages()[self.seen:]

    MESSAGE = (b"From: Alice <alice@ext.test>\r\nTo: jsmith@demo.example, mmuster@demo.example\r\n"
               b"Subject: Quarterly figures\r\nMessage-Id: <q1.2026@ext.test>\r\n\r\nThe figures.\r\n")

    def test_reports_become_one_notice_each(self):
        self.begin("/smtp", "/mime")
        rcpts = ["jsmith@demo.example", "mmuster@demo.example"]
        kept = self.delivered("alice@ext.test", rcpts, self.MESSAGE)
        self.report(kept, "--dest", "DEMO/PO1", "--bits", "0x8000000")
        (n,) = self.notices()
        self.assertIn(n.sender, ("", "<>"))
        self.assertEqual(n.recipients, ["alice@ext.test"])
        msg = email.message_from_bytes(n.data, policy=email.policy.default)
        self.assertEqual(msg["From"], "Mailer-Daemon@demo.example")
        self.assertEqual(msg["Return-path"], "<>")
        self.assertEqual(msg["Subject"], "Delivery report: undeliverable")
        text = n.data.decode("latin-1")
        for r in rcpts:
            self.assertIn(f"\t{r}\r\n", text)
        self.assertIn("Quarterly figures", text)
        self.assertIn("\tMessage-Id: <q1.2026@ext.test>\r\n", text)
        self.assertEqual(self.queued(), [])
        # About one user: its address only.
        self.seen = len(self.mx.messages())
        self.report(kept, "--user", "DEMO/PO1/jsmith", "--bits", "0x8000000")
        (n,) = self.notices()
        text = n.data.decode("latin-1")
        self.assertIn("\tjsmith@demo.example\r\n", text)
        self.assertNotIn("mmuster@demo.example\r\n", text)
        # Bits without a text, and bits the status level 2 holds back: no notice.
        for bits in ("0x8", "0x20"):
            self.seen = len(self.mx.messages())
            self.report(kept, "--dest", "DEMO/PO1", "--bits", bits)
            self.assertEqual(self.notices(), [], bits)
            self.assertEqual(self.queued(), [], bits)

    def test_errors_to_and_status_level_4(self):
        self.begin("/smtp", "/mime", edits=[LEVEL])
        data = self.MESSAGE.replace(b"Subject:", b"Errors-To: errors@ext.test\r\nSubject:")
        kept = self.delivered("alice@ext.test", ["jsmith@demo.example"], data)
        self.report(kept, "--user", "DEMO/PO1/jsmith", "--bits", "0x20")
        (n,) = self.notices()
        self.assertEqual(n.recipients, ["errors@ext.test"])
        msg = email.message_from_bytes(n.data, policy=email.policy.default)
        self.assertEqual(msg["Subject"], "Delivery report: delivered")

    def test_no_notice_without_an_internet_sender(self):
        self.begin("/smtp", "/mime")
        # A host message that never came from the Internet.
        r = self.cxhost("send", "--from", "jsmith", "--to", "bob@ext.test", "--cc", "PO1/mmuster", "--subject",
                        "local", "--body", "local")
        sent = r.stdout.split()[-1]
        local = os.path.join(self.tmp.name, "local.tm")
        os.rename(sent, local)
        self.report(local, "--dest", "DEMO/PO1", "--bits", "0x8000000")
        self.assertEqual(self.notices(), [])
        self.assertEqual(self.queued(), [])
        # A message that came with an empty reverse path.
        kept = self.delivered("", ["jsmith@demo.example"], self.MESSAGE)
        self.report(kept, "--dest", "DEMO/PO1", "--bits", "0x8000000")
        self.assertEqual(self.notices(), [])

    def test_without_smtp_the_status_is_finished(self):
        self.begin("/smtp", "/mime")
        kept = self.delivered("alice@ext.test", ["jsmith@demo.example"], self.MESSAGE)
        self.restart("/mime")
        made = self.cxhost("report", kept, "--dest", "DEMO/PO1", "--bits", "0x8000000").stdout.strip()
        self.assertTrue(os.path.isabs(made), made)

        def taken():
            self.tick()
            return not os.path.exists(made)

        netns.wait_for(taken, 60, "the status taken")
        self.assertEqual(self.spool("send"), [])
        self.assertEqual(self.notices(), [])


if __name__ == "__main__":
    unittest.main()
