"""Internet mail in, read back by POP3: swaks and smtp-source to the
gateway's SMTP server (port 25) in a private network namespace, the received
message converted into a host message, filed by `cxhost serve` into the
demo user's mailbox, and read with python's poplib (port 110) and parsed by
python's email package. Every wait is on an event and bounded."""
import email
import email.policy
import os
import poplib
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "inetconv"))
import netns  # noqa: E402

netns.enter()

from gateway_net import GatewayCase, log_of  # noqa: E402
from tolvane_test import CXHOST  # noqa: E402

POP3_LISTENING = "The POP3 server is listening for clients."
PASSWORD = "demo-pass"
DOMAIN = "demo.example"
ITEM = re.compile(r"^([0-9A-F]{8}) .* folders=(\S+)", re.M)


class Road(GatewayCase):
    def setUp(self):
        self.new_host()
        self.start("/smtp", "/pop3")
        netns.wait_for(lambda: POP3_LISTENING in log_of(self.host), 15, POP3_LISTENING)
        self.serve_log = os.path.join(self.tmp.name, "serve.log")
        env = dict(self.host.env(), CXHOST_DEMO_PASSWORD=PASSWORD)
        self.serve = netns.Process([CXHOST, "-d", self.host.root, "serve"], stdout=self.serve_log,
                                   stderr=self.serve_log, env=env)
        self.addCleanup(self.serve.stop)

    def swaks(self, *args, to="jsmith@" + DOMAIN):
        r = subprocess.run(["swaks", "--protocol", "SMTP", "--server", "127.0.0.1", "--from", "bo@other.example",
                            "--to", to, *args], capture_output=True, text=True, timeout=60)
        return r

    def items(self, user="jsmith"):
        """The record numbers of the in-box items of a demo user."""
        out = self.cxhost("store", "list", "DEMO", "PO1", user).stdout
        return [m[1] for m in ITEM.finditer(out) if "*" not in m[2]]

    def wait_items(self, n, user="jsmith", seconds=10):
        return netns.wait_for(lambda: len(self.items(user)) >= n, seconds, f"{n} items for {user}")

    def pop(self, user="jsmith"):
        p = poplib.POP3("127.0.0.1", 110, timeout=30)
        p.user(f"DEMO.PO1.{user}")
        p.pass_(PASSWORD)
        return p

    @staticmethod
    def parsed(p, n):
        return email.message_from_bytes(b"\r\n".join(p.retr(n)[1]) + b"\r\n", policy=email.policy.default)

    def drained(self):
        """qmcsin (its priority folders) and the receive spool are empty."""
        queued = [n for d in self.spool("qmcsin") for n in self.spool(os.path.join("qmcsin", d))]
        return not queued and not self.spool("receive")

    def test_plain_text_to_pop3_uidl_stable_and_dele_at_quit(self):
        subject = "Gr\u00fc\u00dfe aus K\u00f6ln"
        encoded = "=?ISO-8859-1?Q?Gr=FC=DFe_aus_K=F6ln?="
        body = "Sch\u00f6ne Gr\u00fc\u00dfe, Bo\n"
        r = self.swaks("--header", f"Subject: {encoded}", "--header", "From: Bo <bo@other.example>",
                       "--add-header", "MIME-Version: 1.0", "--add-header",
                       "Content-Type: text/plain; charset=ISO-8859-1", "--add-header",
                       "Content-Transfer-Encoding: quoted-printable", "--body",
                       "Sch=F6ne Gr=FC=DFe, Bo")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("<-  250", r.stdout)
        # No clock step: the SMTP server's new file wakes the inbound pass.
        self.wait_items(1)
        p = self.pop()
        self.assertEqual(p.stat()[0], 1)
        m = self.parsed(p, 1)
        self.assertEqual(m["Subject"], subject)
        self.assertIn("bo@other.example", m["From"])
        self.assertIn("jsmith", m["To"])
        self.assertEqual(m.get_body(("plain",)).get_content().strip(), body.strip())
        uidl = p.uidl()[1]
        p.quit()
        p = self.pop()
        self.assertEqual(p.uidl()[1], uidl)
        p.quit()
        self.assertEqual(len(self.items()), 1)  # read, not taken
        p = poplib.POP3("127.0.0.1", 110, timeout=30)
        p.user("DEMO.PO1.jsmith:D")
        p.pass_(PASSWORD)
        p.dele(1)
        self.assertEqual(len(self.items()), 1)  # only QUIT updates the store
        p.quit()
        self.assertEqual(self.items(), [])
        netns.wait_for(self.drained, 10, "the spool drained")

    def test_two_demo_users_and_one_unknown(self):
        r = self.swaks("--to", f"jsmith@{DOMAIN},mmuster@{DOMAIN},nobody@{DOMAIN}", "--header",
                       "Subject: three recipients", "--body", "to the team", to=f"jsmith@{DOMAIN}")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.wait_items(1, "jsmith")
        self.wait_items(1, "mmuster")
        netns.wait_for(self.drained, 20, "the spool drained")
        for user in ("jsmith", "mmuster"):
            p = self.pop(user)
            self.assertEqual(p.stat()[0], 1, user)
            self.assertEqual(self.parsed(p, 1)["Subject"], "three recipients")
            p.quit()
        self.assertEqual(len(self.items("jsmith")), 1)
        self.assertEqual(len(self.items("mmuster")), 1)
        # The unknown one is refused by the conversion, with a notice to the sender.
        text = log_of(self.host)
        self.assertIn("cannot be delivered to nobody@demo.example: user not found.", text)
        self.assertIn("Send file s", text)

    def test_two_hundred_messages_in_five_sessions(self):
        r = subprocess.run(["/usr/sbin/smtp-source", "-s", "5", "-m", "200", "-c", "-f", "bo@other.example", "-t",
                            f"jsmith@{DOMAIN}", "127.0.0.1:25"], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.wait_items(200, seconds=120)
        netns.wait_for(self.drained, 30, "the spool drained")
        self.assertEqual(len(self.items()), 200)
        ids = []
        # A session lists at most a hundred items: read, delete, quit, again.
        while self.items():
            p = poplib.POP3("127.0.0.1", 110, timeout=30)
            p.user("DEMO.PO1.jsmith:D")
            p.pass_(PASSWORD)
            n = p.stat()[0]
            self.assertGreater(n, 0)
            for i in range(1, n + 1):
                ids.append(self.parsed(p, i)["Message-ID"])
                p.dele(i)
            p.quit()
        self.assertEqual(len(ids), 200)
        self.assertEqual(len(set(ids)), 200, "a Message-ID twice")
        self.assertNotIn(None, ids)


if __name__ == "__main__":
    unittest.main(verbosity=1)
