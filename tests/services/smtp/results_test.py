"""What the mail exchangers answered reaches the sender: a real `tolvane /smtp`
on a `cxhost init` host under the clock file, in the network test harness,
delivers send files to aiosmtpd exchangers that answer 250, 450 or 550 per
recipient; the result pass then deletes, defers (due times read from the
deferred store with python3 sqlite3) or reports, and the notices that reach
the sender's exchanger (found through dnsmasq) are parsed with python3 email."""
import email
import email.policy
import os
import re
import sqlite3
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "inetconv"))
import netns  # noqa: E402

netns.enter()

from tolvane_test import BIN, T0, TOLVANE, Host  # noqa: E402

LISTENING = "The SMTP daemon listens on port 25."
DOMAIN = "demo.example"  # the demo host's Internet domain
MX = "198.18.0.10"  # the recipients' exchanger
SENDER_MX = "198.18.0.20"  # sender.test's exchanger, where notices arrive
STRICT = email.policy.default.clone(raise_on_defect=True)


def log_of(host):
    return re.sub(r"\n {18}", "", host.log_text())


def send_file(host_line, recipients, sender="alice@sender.test", body_lines=("Hello.",), end=True):
    lines = [host_line, "HELO gw.test", f"MAIL FROM:<{sender}>"]
    lines += [f"RCPT TO:<{r}>" for r in recipients]
    lines += ["DATA", f"From: {sender}", "To: " + ", ".join(recipients), "Subject: test", ""]
    lines += list(body_lines)
    if end:
        lines += [".", "QUIT"]
    return ("\r\n".join(lines) + "\r\n").encode()


def name_created(seconds, serial):
    return f"s{seconds & 0xFFFFFFF:07x}.0{serial % 100:02d}"


class Gateway:
    def __init__(self, case, mime=True):
        self.case = case
        self.tmp = tempfile.mkdtemp(dir=netns.workdir())
        self.host = Host(self.tmp, program=TOLVANE)
        self.home = self.host.gw
        self.serial = 0
        self.proc = None
        self.mime = mime

    def dir(self, sub):
        return os.path.join(self.home, sub)

    def put(self, data, age=60, sub="send", name=None):
        self.serial += 1
        name = name or name_created(self.host.now - age, self.serial)
        path = os.path.join(self.dir(sub), name)
        os.makedirs(self.dir(sub), exist_ok=True)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.rename(path + ".tmp", path)
        return name

    def start(self, *args, env=None):
        if env:
            self.host.env_extra.update(env)
        self.proc = self.host.start("/smtp", "/HN=gw.test", *(["/mime"] if self.mime else []), *args)
        self.case.assertTrue(self.host.wait_started(self.proc), log_of(self.host))
        netns.wait_for(lambda: LISTENING in log_of(self.host), 20, LISTENING)
        return self.proc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.case.assertEqual(self.host.stop(self.proc), 0)

    def files(self, sub):
        d = self.dir(sub)
        return sorted(n for n in os.listdir(d) if os.path.isfile(os.path.join(d, n))) if os.path.isdir(d) else []

    def store(self):
        """(due, name) of every record of the deferred store."""
        path = os.path.join(self.dir("defer"), "work", "cxdfrq.db")
        if not os.path.exists(path):
            return []
        with sqlite3.connect(path) as db:
            rows = db.execute("select due, data from q order by id").fetchall()
        return [(due, bytes(data).split(b"\0")[0].decode()) for due, data in rows]

    def settled(self):
        return not self.files("send") and not self.files("result")


def notice_of(case, message):
    """A notice as python3's parser sees it, with its checks that hold for every notice."""
    case.assertEqual(message.sender, "<>")
    msg = email.message_from_bytes(message.data, policy=STRICT)
    case.assertEqual(msg["From"], f"Mailer-Daemon@{DOMAIN}")
    case.assertEqual(msg["Return-path"], "<>")
    case.assertRegex(msg["Message-Id"], rf"^<s[0-9a-f]{{7}}\.0[0-9a-z]{{2}}@{re.escape(DOMAIN)}>$")
    return msg


def text_of(msg):
    part = next(p for p in msg.walk() if p.get_content_type() == "text/plain")
    return part.get_payload(decode=True).decode("ascii")


class Results(unittest.TestCase):
    def setUp(self):
        self.dns = netns.Dns([("MX", "sender.test", 10, "mx.sender.test"), ("A", "mx.sender.test", SENDER_MX),
                              ("MX", "refuse.test", 10, "mx.refuse.test"), ("A", "mx.refuse.test", MX)],
                             ["sender.test", "refuse.test"])
        self.addCleanup(self.dns.stop)
        self.mx = netns.Mx(MX)
        self.addCleanup(self.mx.stop)
        self.sender_mx = netns.Mx(SENDER_MX)
        self.addCleanup(self.sender_mx.stop)
        self.gw = Gateway(self)
        self.addCleanup(self.gw.stop)

    def notices(self):
        return self.sender_mx.messages()

    def wait(self, what, predicate, seconds=60):
        netns.wait_for(predicate, seconds, what)

    def test_250_450_550_then_the_retry(self):
        self.mx.set_replies({"b2@x.test": "450 4.7.1 greylisted", "b3@x.test": "550 5.1.1 no such user"})
        name = self.gw.put(send_file(f"[{MX}]", ["b1@x.test", "b2@x.test", "b3@x.test"]))
        self.gw.start()
        self.wait("settled with one notice", lambda: self.gw.settled() and self.gw.files("defer") and self.notices())
        (deferred,) = self.gw.files("defer")
        with open(os.path.join(self.gw.dir("defer"), deferred), "rb") as f:
            rcpts = [line for line in f.read().split(b"\r\n") if line.startswith(b"RCPT")]
        self.assertEqual(rcpts, [b"RCPT TO:<b2@x.test>"])
        # The file clock runs on in real time from T0: due 1200 s after the pass.
        ((due, stored),) = self.gw.store()
        self.assertEqual(stored, deferred)
        self.assertTrue(T0 + 1200 <= due < T0 + 1200 + 120, due - T0)
        self.assertEqual([m.recipients for m in self.mx.messages()], [["b1@x.test"]])
        (n,) = self.notices()
        self.assertEqual(n.recipients, ["alice@sender.test"])
        msg = notice_of(self, n)
        self.assertEqual(msg["Subject"], "Delivery report: undeliverable")
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        body = text_of(msg)
        self.assertEqual([line for line in body.splitlines() if line.startswith("\t")],
                         ["\tb3@x.test (550 5.1.1 no such user)"])
        self.assertIn(name, log_of(self.gw.host))
        # Due: the exchanger now takes everyone, and the deferred copy comes once.
        self.mx.set_replies({})
        self.gw.host.set_clock(due + 1)
        self.wait("the deferred recipient delivered",
                  lambda: len(self.mx.messages()) == 2 and self.gw.settled() and not self.gw.files("defer"))
        self.assertEqual([m.recipients for m in self.mx.messages()], [["b1@x.test"], ["b2@x.test"]])
        self.assertIn("is queued again", log_of(self.gw.host))
        self.assertEqual(self.gw.store(), [])
        self.assertEqual(len(self.notices()), 1)

    def test_rows_settled_in_one_pass(self):
        """Each row: a pair the test puts into "result" (or a send file alone)
        with recipients of its own, and the recipient lines of its notice."""
        ok = "250 ok\r\n250 gw\r\n250 ok\r\n"
        rows = [
            ("clean", "", ok + "250 ok\r\n250 ok\r\n250 queued\r\n221 bye\r\n", None),
            ("host unknown", "", "550 Host unknown\n", ["\t{a}", "\t{b}", "\t[198.18.0.99]", "\t550 Host unknown"]),
            ("no result file", "", None, ["\t{a}", "\t{b}"]),
            ("quit lost", "", ok + "250 ok\r\n250 ok\r\n250 queued\r\n420 TCP read error", None),
            ("every rcpt 550, data 554", "", ok + "550 no a\r\n550 no b\r\n554 no valid recipients\r\n221 bye\r\n",
             ["\t{a} (550 no a)", "\t{b} (550 no b)"]),
            ("null sender 550", "<>", ok + "550 no\r\n550 no\r\n554 no valid recipients\r\n221 bye\r\n", None),
            ("bytes outside", "", ok + "250 ok\r\n550 bad \xd0\x00\xff\r\n250 queued\r\n221 bye\r\n",
             ["\t{b} (550 bad ???)"]),
        ]
        for i, (what, sender, result, _) in enumerate(rows):
            pair = [f"r{i}a@x.test", f"r{i}b@x.test"]
            data = send_file("[198.18.0.99]", pair, sender="" if sender else "alice@sender.test")
            name = self.gw.put(data, sub="result")
            if result is not None:
                with open(os.path.join(self.gw.dir("result"), "r" + name[1:]), "wb") as f:
                    f.write(result.encode("latin-1"))
        self.gw.start()
        want = sum(1 for row in rows if row[3])
        self.wait("every row settled", lambda: not self.gw.files("result") and len(self.notices()) == want)
        self.assertEqual(self.gw.files("defer"), [])
        got = {}
        for n in self.notices():
            tabbed = [line for line in text_of(notice_of(self, n)).splitlines() if line.startswith("\t")]
            row = re.match(r"\tr(\d+)[ab]@x.test", tabbed[0])
            self.assertIsNotNone(row, tabbed)
            self.assertNotIn(int(row.group(1)), got)
            got[int(row.group(1))] = tabbed
        for i, (what, _, _, lines) in enumerate(rows):
            with self.subTest(what):
                if lines is None:
                    self.assertNotIn(i, got)
                else:
                    self.assertEqual(got.get(i), [line.format(a=f"r{i}a@x.test", b=f"r{i}b@x.test") for line in lines])

    def test_null_sender_450_is_deferred_and_delivered_later(self):
        self.mx.set_replies({"d1@x.test": "450 4.7.1 greylisted"})
        self.gw.put(send_file(f"[{MX}]", ["d1@x.test"], sender=""))
        self.gw.start()
        self.wait("deferred", lambda: self.gw.settled() and self.gw.files("defer"))
        ((due, _),) = self.gw.store()
        self.mx.set_replies({})
        self.gw.host.set_clock(due + 1)
        self.wait("delivered", lambda: self.mx.messages() and self.gw.settled() and not self.gw.files("defer"))
        self.assertEqual([(m.sender, m.recipients) for m in self.mx.messages()], [("<>", ["d1@x.test"])])
        self.assertEqual(self.notices(), [])


if __name__ == "__main__":
    unittest.main()
