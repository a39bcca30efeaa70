"""Internet mail in, read back by POP3: swaks and smtp-source to the
gateway's SMTP server (port 25) in a private network namespace, the received
message converted into a host message, filed by `cxhost serve` into the
demo user's mailbox, and read with python's poplib (port 110) and parsed by
python's email package. Every wait is on an event and bounded."""
import email
import email.message
import email.policy
import hashlib
import os
import poplib
import random
import re
import subprocess
import sys
import threading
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


class Base(GatewayCase):
    def setUp(self):
        self.new_host()
        self.start("/smtp", "/pop3")
        netns.wait_for(lambda: POP3_LISTENING in log_of(self.host), 15, POP3_LISTENING)
        self.serve_log = os.path.join(self.tmp.name, "serve.log")
        self.start_serve()
        self.addCleanup(lambda: self.serve.stop())

    def start_serve(self):
        env = dict(self.host.env(), CXHOST_DEMO_PASSWORD=PASSWORD)
        self.serve = netns.Process([CXHOST, "-d", self.host.root, "serve"], stdout=self.serve_log,
                                   stderr=self.serve_log, env=env)

    def swaks(self, *args, to="jsmith@" + DOMAIN):
        r = subprocess.run(["swaks", "--protocol", "SMTP", "--server", "127.0.0.1", "--from", "bo@other.example",
                            "--to", to, *args], capture_output=True, text=True, errors="replace", timeout=60)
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

    def read_all(self):
        """Every message of jsmith's in-box, taken out by POP3: a session
        lists at most a hundred items, so read, delete, quit, again."""
        got = []
        while self.items():
            p = poplib.POP3("127.0.0.1", 110, timeout=30)
            p.user("DEMO.PO1.jsmith:D")
            p.pass_(PASSWORD)
            n = p.stat()[0]
            self.assertGreater(n, 0)
            for i in range(1, n + 1):
                got.append(self.parsed(p, i))
                p.dele(i)
            p.quit()
        return got

    def leftovers(self):
        queued = [os.path.join(d, n) for d in self.spool("qmcsin") for n in self.spool(os.path.join("qmcsin", d))]
        work = os.listdir(os.path.join(self.host.root, "serve.work"))
        return {"qmcsin": queued, "receive": self.spool("receive"), "serve.work": work, "items": len(self.items())}


class Road(Base):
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
        ids = [m["Message-ID"] for m in self.read_all()]
        self.assertEqual(len(ids), 200)
        self.assertEqual(len(set(ids)), 200, "a Message-ID twice")
        self.assertNotIn(None, ids)

    def test_latin1_body_subject_and_a_binary_attachment(self):
        data = bytes((i * 7 + i // 256) % 256 for i in range(100 * 1024))
        m = email.message.EmailMessage()
        m["From"] = "Bo <bo@other.example>"
        m["To"] = "jsmith@demo.example"
        m["Subject"] = "=?ISO-8859-1?Q?Gr=FC=DFe?="
        m.set_content("Sch\u00f6ne Gr\u00fc\u00dfe\n", charset="iso-8859-1", cte="quoted-printable")
        m.add_attachment(data, maintype="application", subtype="octet-stream", filename="data.bin")
        self.send_file(m.as_bytes())
        self.wait_items(1)
        p = self.pop()
        self.assertEqual(p.stat()[0], 1)
        got = self.parsed(p, 1)
        p.quit()
        self.assertEqual(got["Subject"], "Gr\u00fc\u00dfe", got.as_bytes()[:300])
        self.assertIn("bo@other.example", got["From"])
        self.assertIn("jsmith", got["To"])
        self.assertEqual(got.get_body(("plain",)).get_content().strip(), "Sch\u00f6ne Gr\u00fc\u00dfe")
        parts = [part for part in got.walk() if part.get_content_maintype() != "multipart"]
        sums = [hashlib.sha256(part.get_payload(decode=True) or b"").hexdigest() for part in parts]
        self.assertIn(hashlib.sha256(data).hexdigest(), sums,
                      [(part.get_content_type(), part.get_filename()) for part in parts])

    def send_file(self, data):
        path = os.path.join(self.tmp.name, "sent.eml")
        with open(path, "wb") as f:
            f.write(data)
        r = self.swaks("--data", "@" + path)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_a_utf8_message_reaches_the_mailbox_whole(self):
        sent = ("From: bo@other.example\r\nTo: jsmith@demo.example\r\nSubject: utf-8 text\r\n"
                "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                "Content-Transfer-Encoding: 8bit\r\n\r\nGr\u00fc\u00dfe \u20ac \u65e5\u672c\r\n").encode()
        self.send_file(sent)
        self.wait_items(1)
        p = self.pop()
        raw = b"\r\n".join(p.retr(1)[1]) + b"\r\n"
        p.quit()
        # The mailbox keeps the received message whole beside the converted
        # text, and a reader gets it back as received, behind the gateway's
        # own Received line: every byte sent, nothing converted away.
        self.assertTrue(raw.startswith(b"Received: "), raw[:200])
        self.assertIn(sent, raw)
        m = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(m["Subject"], "utf-8 text")
        self.assertIn("Gr\u00fc\u00dfe \u20ac \u65e5\u672c", m.get_content())


class Held(Base):
    def test_a_message_held_back_when_the_process_ended_is_queued_once_at_the_next_start(self):
        # Every move into the host's queue fails: the received message stays
        # held beside the (removed) receive file, as a kill at that moment
        # would leave it.
        self.kill()
        self.host.env_extra["CXENV_FAIL"] = "mt_FileQueue:0:0x8200"
        self.start("/smtp", "/pop3")
        r = self.swaks("--header", "Subject: held", "--body", "held back")
        self.assertIn("<-  250", r.stdout)
        netns.wait_for(lambda: [n for n in self.spool("receive") if n.endswith(".hm")] == self.spool("receive")
                       and self.spool("receive"), 15, "the message held")
        self.assertEqual(self.items(), [])
        self.kill()
        del self.host.env_extra["CXENV_FAIL"]
        self.start("/smtp", "/pop3")
        self.wait_items(1)
        netns.wait_for(self.drained, 15, "the spools drained")
        self.assertEqual(len(self.items()), 1)


class Crash(Base):
    """SIGKILL to the gateway and to the delivery daemon while swaks sends:
    every message that got 250 after DATA is read once, none twice."""

    COUNT = 300
    ACKED = re.compile(r"\n -> \.\r?\n<-  250 ")

    def sender(self, acked, done):
        for seq in range(self.COUNT):
            r = self.swaks("--header", f"X-Seq: {seq}", "--header", f"Subject: seq {seq}", "--body", f"seq {seq}",
                           "--timeout", "20")
            if self.ACKED.search(r.stdout):
                acked.add(seq)
        done.set()

    def test_kill_minus_nine_loses_and_doubles_nothing(self):
        rng = random.Random(48)
        acked, done = set(), threading.Event()
        t = threading.Thread(target=self.sender, args=(acked, done))
        t.start()
        kills = 0
        while not done.wait(rng.uniform(0.5, 2.0)):
            if rng.random() < 0.5:
                self.kill()
                self.start("/smtp", "/pop3")
            else:
                self.serve.proc.kill()
                self.serve.stop()
                self.start_serve()
            kills += 1
        t.join()
        self.assertGreater(kills, 3)
        self.assertGreater(len(acked), self.COUNT // 3)
        # Both run on: everything left over is taken and filed.
        work = os.path.join(self.host.root, "serve.work")
        try:
            netns.wait_for(lambda: self.drained() and not os.listdir(work) and len(self.items()) >= len(acked), 60,
                           "the spools drained")
        except AssertionError:
            self.fail((self.leftovers(), len(acked), log_of(self.host)[-2500:], open(self.serve_log).read()[-1500:]))
        seen = [int(m["X-Seq"]) for m in self.read_all()]
        doubled = sorted(s for s in set(seen) if seen.count(s) > 1)
        self.assertEqual(doubled, [])
        self.assertEqual(sorted(acked - set(seen)), [], "acknowledged but lost")
        self.assertTrue(self.drained())
        self.assertEqual(os.listdir(work), [])


if __name__ == "__main__":
    unittest.main(verbosity=1)
