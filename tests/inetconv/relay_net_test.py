"""Relaying through a real `tolvane /smtp /mime` in the network test harness:
swaks, python3's smtplib and raw sockets send to the gateway, dnsmasq gives
the mail exchangers (aiosmtpd) of ext.test, far.test, other.test and fwd.test,
and what each stored is read with python3's email. Mail for other hosts
leaves only where the access database allows the pair; refused recipients
come back in one Mailer-Daemon notice."""
import email
import email.policy
import glob
import os
import random
import re
import signal
import smtplib
import socket
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, HERE)
import netns  # noqa: E402

netns.enter()

from gateway_net import GatewayCase, log_of  # noqa: E402

ADDRESSES = {"ext.test": "198.18.0.2", "far.test": "198.18.0.3", "other.test": "198.18.0.4",
             "fwd.test": "198.18.0.5"}
REFUSED = "refused by the access rules"
LOOP = "relaying refused after a mail loop"
ANY = "   "  # a relay pair's side that matches any address


class Relay(GatewayCase):
    @classmethod
    def setUpClass(cls):
        rows = []
        for domain, address in ADDRESSES.items():
            rows += [("MX", domain, 10, f"mx.{domain}"), ("A", f"mx.{domain}", address)]
        cls.dns = netns.Dns(rows, list(ADDRESSES))
        cls.mx = {d: netns.Mx(a, name=f"mx.{d}") for d, a in ADDRESSES.items()}

    @classmethod
    def tearDownClass(cls):
        for m in cls.mx.values():
            m.stop()
        cls.dns.stop()

    def setUp(self):
        self.new_host()
        self.seen = {d: len(m.messages()) for d, m in self.mx.items()}

    def start(self, *args):
        super().start("/smtp", "/mime", *args)

    def allow(self, *fields):
        """The system class's SmtpOut record, its relay pairs all given at once
        (a put replaces the whole list)."""
        self.cxhost("access", "put", "settings", '5001=  ', "4096=SmtpOut", *fields)

    def settled(self):
        """Waits, moving the clock on by the minute, until "receive", "send",
        "result" and "defer" are empty: every file delivered (a dialogue a kill
        cut off is retried from "defer")."""
        def empty():
            self.tick()
            deferred = [n for n in self.spool("defer") if os.path.isfile(os.path.join(self.gw, "defer", n))]
            # An "x" file is one a kill cut off before it was announced: it
            # holds no mail of its own (its message is still in "receive" and
            # is relayed again) and a start an hour later sweeps it.
            sending = [n for n in self.spool("send") if not n.startswith("x")]
            return not (self.spool("receive") or sending or self.spool("result") or deferred)

        netns.wait_for(empty, 90, "receive, send, result and defer empty")
        time.sleep(0.5)

    def new(self, domain):
        """The messages the exchanger of the domain stored since the case began."""
        return self.mx[domain].messages()[self.seen[domain]:]

    def problems(self):
        return sorted(glob.glob(os.path.join(self.gw, "cxprob", "*")))

    # ---- clients

    def swaks(self, sender, *rcpts, body="relay test", extra=()):
        args = ["swaks", "--protocol", "SMTP", "--server", "127.0.0.1", "--from", sender, "--body", body,
                "--to", ",".join(rcpts), *extra]
        r = subprocess.run(args, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def raw(self, sender, rcpts, data):
        """A client of its own: the DATA bytes as given, bare line ends too."""
        s = socket.create_connection(("127.0.0.1", 25), 10)
        f = s.makefile("rb")
        self.assertTrue(f.readline().startswith(b"220"))
        for line in [b"HELO client.test", b"MAIL FROM:<" + sender.encode() + b">"] + \
                [b"RCPT TO:<" + r.encode() + b">" for r in rcpts] + [b"DATA"]:
            s.sendall(line + b"\r\n")
            self.assertIn(f.readline()[:1], (b"2", b"3"))
        s.sendall(data + b"\r\n.\r\n")
        self.assertEqual(f.readline()[:3], b"250")
        s.sendall(b"QUIT\r\n")
        f.readline()
        s.close()

    def notice(self, to):
        (m,) = self.new("ext.test")
        self.assertIn(m.sender, ("", "<>"))  # aiosmtpd keeps the null path as given
        self.assertEqual(m.recipients, [to])
        return m, email.message_from_bytes(m.data, policy=email.policy.default)

    # ---- the rows

    def admin_report(self):
        """The problem report the administrators got (`/bmf=both`), as
        `cxhost drain` files it."""
        dumps = re.findall(r"-> (\S+)", self.cxhost("drain").stdout)
        self.assertEqual(len(dumps), 1, dumps)
        with open(dumps[0]) as f:
            return f.read()

    def test_a_new_database_relays_nothing(self):
        self.start("/bmf=both")
        self.assertEqual(self.cxhost("access", "check", "relay", "outsider@ext.test", "victim@far.test").stdout[:2], "1 ")
        out = self.swaks("outsider@ext.test", "victim@far.test")
        self.assertIn("<-  250", out.split("DATA")[-1])
        self.settled()
        self.assertEqual(self.new("far.test"), [])
        m, msg = self.notice("outsider@ext.test")
        self.assertEqual(msg["To"], "outsider@ext.test")
        self.assertIn(f"\tvictim@far.test ({REFUSED})\r\n", m.data.decode("latin-1"))
        self.assertTrue(self.problems(), "the problem file")
        self.assertIn(f"victim@far.test ({REFUSED})", self.admin_report())
        self.assertIn(f"cannot be delivered to victim@far.test: {REFUSED}.", log_of(self.host))
        # A bounce is refused without any notice.
        self.seen = {d: len(m.messages()) for d, m in self.mx.items()}
        self.swaks("<>", "victim@far.test")
        self.settled()
        for d in ADDRESSES:
            self.assertEqual(self.new(d), [], d)

    def test_an_allowed_pair_is_relayed_once_with_its_bytes(self):
        self.start()
        self.allow("5013=1", f"32807={ANY}", "32808=far.test")
        self.assertEqual(self.cxhost("access", "check", "relay", "outsider@ext.test", "victim@far.test").stdout, "0 allowed\n")
        self.restart()
        data = (b"From: outsider@ext.test\r\nTo: victim@far.test\r\nSubject: dots\r\n\r\n"
                b"first\r\n.\r\n..\r\n.QUIT\r\nlast\r\n")
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            s.sendmail("outsider@ext.test", ["victim@far.test"], data)
        self.settled()
        (m,) = self.new("far.test")
        self.assertEqual((m.sender, m.recipients), ("outsider@ext.test", ["victim@far.test"]))
        received, _, rest = m.data.partition(b"\r\n")
        self.assertTrue(received.startswith(b"Received: "), m.data[:200])
        while rest.startswith((b" ", b"\t")):
            rest = rest.partition(b"\r\n")[2]
        self.assertEqual(rest, data)
        self.assertEqual(self.new("ext.test"), [])

    def test_prohibited_pairs_and_sizes_are_refused(self):
        self.start()
        self.allow("5013=1", f"32807={ANY}", "32808=far.test", f"32809={ANY}", "32810=bad@far.test",
                   "32801=1", "32802=1")
        self.restart()
        self.swaks("outsider@ext.test", "bad@far.test", "victim@far.test", body="x" * 3000)
        self.settled()
        self.assertEqual(self.new("far.test"), [])
        m, _ = self.notice("outsider@ext.test")
        text = m.data.decode("latin-1")
        self.assertIn(f"\tbad@far.test ({REFUSED})\r\n", text)
        self.assertIn(f"\tvictim@far.test ({REFUSED})\r\n", text)

    def test_hosts_groups_bounces_and_routes(self):
        self.start()
        self.allow("5013=1", f"32807={ANY}", "32808=far.test", f"32807={ANY}", "32808=other.test")
        self.restart()
        # Two hosts: one copy each, the same text and reverse path.
        self.swaks("outsider@ext.test", "a@far.test", "b@other.test")
        self.settled()
        (far,) = self.new("far.test")
        (other,) = self.new("other.test")
        self.assertEqual(far.data, other.data)
        self.assertEqual((far.sender, other.sender), ("outsider@ext.test", "outsider@ext.test"))
        # 150 recipients: two files of 100 and 50.
        self.seen = {d: len(m.messages()) for d, m in self.mx.items()}
        rcpts = [f"u{i:03d}@far.test" for i in range(150)]
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            s.sendmail("outsider@ext.test", rcpts, b"Subject: many\r\n\r\nmany\r\n")
        self.settled()
        got = self.new("far.test")
        self.assertEqual(sorted(len(m.recipients) for m in got), [50, 100])
        self.assertEqual(sorted(r for m in got for r in m.recipients), rcpts)
        # An allowed bounce keeps its empty reverse path.
        self.seen = {d: len(m.messages()) for d, m in self.mx.items()}
        self.swaks("<>", "victim@far.test")
        self.settled()
        (m,) = self.new("far.test")
        self.assertIn(m.sender, ("", "<>"))  # aiosmtpd keeps the null path as given
        # route.cfg: the literal host, and no MX query for far.test.
        with open(os.path.join(self.gw, "route.cfg"), "w") as f:
            f.write("far.test [198.18.0.3]\n")
        self.restart()
        asked = len(self.dns.queries())
        self.seen = {d: len(m.messages()) for d, m in self.mx.items()}
        self.swaks("outsider@ext.test", "routed@far.test")
        self.settled()
        (m,) = self.new("far.test")
        self.assertEqual(m.recipients, ["routed@far.test"])
        self.assertNotIn(("MX", "far.test"), self.dns.queries()[asked:])

    def test_bare_line_ends_leave_as_crlf(self):
        self.start()
        self.allow("5013=1", f"32807={ANY}", "32808=far.test")
        self.restart()
        self.raw("outsider@ext.test", ["victim@far.test"], b"Subject: lf\n\nline one\n.dot\nline three")
        self.settled()
        (m,) = self.new("far.test")
        body = m.data.partition(b"\r\n\r\n")[2]
        self.assertEqual(body, b"line one\r\n.dot\r\nline three\r\n")
        self.assertNotIn(b"\n", m.data.replace(b"\r\n", b""))

    def test_a_host_that_does_not_fit_gets_no_file(self):
        self.start("/bmf=both")
        self.allow("5013=1", f"32807={ANY}", "32808=*.far.test", f"32807={ANY}", "32808=far.test")
        self.restart("/bmf=both")
        host70 = "h" * 61 + ".far.test"
        self.swaks("outsider@ext.test", f"x@{host70}", "victim@far.test")
        self.settled()
        (m,) = self.new("far.test")
        self.assertEqual(m.recipients, ["victim@far.test"])
        self.assertIn(f"its destination host {host70} is longer than 63 characters", log_of(self.host))
        self.assertTrue(self.problems(), log_of(self.host)[-2500:])
        self.assertIn("A received message", self.admin_report())

    def test_fut_forwards_unknown_users(self):
        self.start("/fut=fwd.test")
        self.swaks("alice@ext.test", "nobody@demo.example", "jsmith@demo.example")
        self.settled()
        (m,) = self.new("fwd.test")
        self.assertEqual((m.sender, m.recipients), ("alice@ext.test", ["nobody@demo.example"]))
        self.assertIn("jsmith", self.cxhost("drain").stdout)
        # 30 Received headers: the forward is refused with 528 in the notice.
        self.seen = {d: len(m.messages()) for d, m in self.mx.items()}
        head = "".join(f"Received: from hop{i}.test by hop{i + 1}.test; Mon, 1 Jan 2024 00:00:00 +0000\r\n"
                       for i in range(30))
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            s.sendmail("alice@ext.test", ["nobody@demo.example"], (head + "Subject: loop\r\n\r\nx\r\n").encode())
        self.settled()
        self.assertEqual(self.new("fwd.test"), [])
        m, _ = self.notice("alice@ext.test")
        self.assertIn(f"\tnobody@demo.example ({LOOP})\r\n", m.data.decode("latin-1"))

    def test_kill_9_loses_no_relay(self):
        self.start()
        self.allow("5013=1", f"32807={ANY}", "32808=far.test")
        self.restart()
        rcpts = [f"k{i:02d}@far.test" for i in range(50)]
        rnd = random.Random(44)
        for i, r in enumerate(rcpts):
            with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
                s.sendmail("outsider@ext.test", [r], f"Subject: k{i}\r\n\r\nkill test {i}\r\n".encode())
            if i % 10 == 9:
                # Killed at a moment of its pass or of its sending, not at one chosen.
                self.tick()
                time.sleep(rnd.uniform(0, 0.4))
                self.proc.send_signal(signal.SIGKILL)
                self.proc.wait()
                self.start()
        self.settled()
        got = {r for m in self.new("far.test") for r in m.recipients}
        self.assertEqual(got, set(rcpts))


if __name__ == "__main__":
    unittest.main()
