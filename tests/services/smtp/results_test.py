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
import subprocess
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
        self.gw.start("/mudas=1")
        want = sum(1 for row in rows if row[3])
        self.wait("every row settled", lambda: not self.gw.files("result") and len(self.notices()) == want)
        self.assertEqual(self.gw.files("defer"), [])
        got = {}
        for n in self.notices():
            msg = notice_of(self, n)
            self.assertEqual(msg.get_content_type(), "multipart/mixed")
            text, returned = [p for p in msg.iter_parts()]
            self.assertEqual((text.get_content_type(), text.get_content_charset()), ("text/plain", "us-ascii"))
            self.assertEqual(text["Content-Transfer-Encoding"], "quoted-printable")
            self.assertEqual(returned.get_content_type(), "message/rfc822")
            self.assertEqual(returned.get_payload()[0]["Subject"], "test")
            tabbed = [line for line in text_of(msg).splitlines() if line.startswith("\t")]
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

    def test_ages_by_the_name(self):
        # The file clock runs on in real time until the pass: "young" is
        # 3570 s old at the start (the exact bounds are tested in process).
        self.mx.set_replies({f"{k}@x.test": "450 4.7.1 later" for k in ("young", "hour", "old")})
        names = {k: self.gw.put(send_file(f"[{MX}]", [f"{k}@x.test"]), age=age)
                 for k, age in (("young", 3570), ("hour", 3600), ("old", 345601))}
        self.gw.start()
        self.wait("settled", lambda: self.gw.settled() and len(self.gw.store()) == 2 and self.notices())
        due = {name: d for d, name in self.gw.store()}
        self.assertEqual(sorted(due), sorted([names["young"], names["hour"]]))
        self.assertTrue(0 <= due[names["young"]] - (T0 + 1200) < 120, due)
        self.assertTrue(0 <= due[names["hour"]] - (T0 + 14400) < 120, due)
        (n,) = self.notices()
        tabbed = [line for line in text_of(notice_of(self, n)).splitlines() if line.startswith("\t")]
        self.assertEqual(tabbed, ["\told@x.test (450 4.7.1 later)"])

    def test_a_correlated_message_comes_back_as_a_host_status(self):
        self.mx.set_replies({"bob@refuse.test": "550 5.1.1 bob is gone"})
        env = self.gw.host.env()
        r = subprocess.run([os.path.join(BIN, "cxhost"), "-d", self.gw.host.root, "send", "--from", "jsmith", "--to",
                            "bob@refuse.test", "--subject", "Hi", "--body", "Hello"], capture_output=True, text=True,
                           env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.gw.start()
        failed = "field 131 type 4: 134217728"
        texts = []

        def drained():
            subprocess.run([os.path.join(BIN, "cxhost"), "-d", self.gw.host.root, "drain"], capture_output=True,
                           env=env)
            texts.clear()
            for root, _, files in os.walk(os.path.join(self.gw.host.root, "drain")):
                for f in sorted(files):
                    if f.endswith(".txt"):
                        with open(os.path.join(root, f), errors="replace") as t:
                            texts.append(t.read())
            return any(failed in t for t in texts)

        self.wait("the host status", lambda: self.gw.settled() and drained(), 90)
        (status,) = [t for t in texts if failed in t]
        self.assertIn('field 128 type 7: ""bob@refuse.test""', status)
        self.assertEqual(self.notices(), [])
        self.assertEqual(self.mx.messages(), [])

    def test_a_truncated_send_file_goes_to_the_problem_files(self):
        data = send_file("[198.18.0.99]", ["t@x.test"], end=False)
        name = self.gw.put(data, sub="result")
        with open(os.path.join(self.gw.dir("result"), "r" + name[1:]), "wb") as f:
            f.write(b"250 ok\r\n250 gw\r\n250 ok\r\n250 ok\r\n")
        self.gw.start()
        problems = os.path.join(self.gw.home, "cxprob")

        def kept():
            return [os.path.join(d, n) for d, _, fs in os.walk(problems) for n in fs]

        self.wait("the problem file", lambda: not self.gw.files("result") and kept())
        with open(kept()[0], "rb") as f:
            self.assertEqual(f.read(), data)
        self.assertEqual(self.notices(), [])
        self.assertEqual(self.gw.files("defer"), [])

    def test_a_stop_during_a_large_message_then_the_retry(self):
        steps = [("send", "220 odd\r\n"), ("line",), ("send", "250 gw\r\n"), ("line",), ("send", "250 ok\r\n"),
                 ("line",), ("send", "250 ok\r\n"), ("line",), ("send", "354 go\r\n"), ("hold", 60)]
        big = ["x" * 76] * (20 * 1024 * 1024 // 78)
        address = "198.18.0.60"
        with netns.Scripted(address, steps) as server:
            name = self.gw.put(send_file(f"[{address}]", ["big@x.test"], body_lines=big))
            self.gw.start()
            netns.wait_for(lambda: server.received() and b"DATA\r\n" in server.received()[0], 30, "DATA sent")
            self.gw.stop()
        with open(os.path.join(self.gw.dir("result"), "r" + name[1:]), "rb") as f:
            self.assertTrue(f.read().endswith(b"420 TCP write error"))
        with netns.Mx(address) as mx:
            self.gw.start()
            self.wait("deferred", lambda: self.gw.settled() and self.gw.files("defer"))
            ((due, stored),) = self.gw.store()
            self.assertEqual(stored, name)
            self.gw.host.set_clock(due + 1)
            self.wait("delivered", lambda: mx.messages() and self.gw.settled() and not self.gw.files("defer"), 90)
            (m,) = mx.messages()
            self.assertEqual(m.recipients, ["big@x.test"])
            self.assertEqual(m.data.count(b"x" * 76 + b"\r\n"), len(big))
        self.assertEqual(self.notices(), [])


class NoticeForms(unittest.TestCase):
    """Notices without MIME and with a returned message, and one whose
    sender's domain is routed by "route.cfg"."""

    def test_plain_notice_with_the_message_cut_and_a_routed_one(self):
        with netns.Dns([("MX", "sender.test", 10, "mx.sender.test"), ("A", "mx.sender.test", SENDER_MX)],
                       ["sender.test"]), netns.Mx(SENDER_MX) as sender_mx, netns.Mx("198.18.0.30") as routed_mx:
            gw = Gateway(self, mime=False)
            self.addCleanup(gw.stop)
            with open(os.path.join(gw.home, "route.cfg"), "w") as f:
                f.write("routed.test [198.18.0.30]\n")
            lines = [f"line {i:03d} " + "x" * 40 for i in range(100)]
            plain = gw.put(send_file("[198.18.0.99]", ["p@x.test"], body_lines=lines), sub="result")
            with open(os.path.join(gw.dir("result"), "r" + plain[1:]), "wb") as f:
                f.write(b"550 Host unknown\n")
            routed = gw.put(send_file("[198.18.0.99]", ["q@x.test"], sender="bob@routed.test"), sub="result")
            with open(os.path.join(gw.dir("result"), "r" + routed[1:]), "wb") as f:
                f.write(b"550 Host unknown\n")
            gw.start("/mudas=1")
            self.wait_for = netns.wait_for
            netns.wait_for(lambda: sender_mx.messages() and routed_mx.messages() and gw.settled(), 60, "two notices")
            (n,) = sender_mx.messages()
            msg = notice_of(self, n)
            self.assertIsNone(msg["Mime-Version"])
            head, _, body = n.data.partition(b"\r\n\r\n")
            self.assertIn(b"Subject: Delivery report: undeliverable", head)
            self.assertTrue(body.startswith(b"This report comes from the mail gateway."), body[:80])
            self.assertIn(b"\r\n\tp@x.test\r\n", body)
            # The returned message: its header and whole lines up to the one that reaches 1024 bytes.
            returned = body[body.index(b"Subject: test\r\n"):]
            copied = [line for line in returned.split(b"\r\n") if line.startswith(b"line ")]
            header = len(b"From: alice@sender.test\r\nTo: p@x.test\r\nSubject: test\r\n\r\n")
            want = next(k for k in range(1, 101) if header + sum(len(x) + 2 for x in lines[:k]) >= 1024)
            self.assertEqual(len(copied), want)
            (r,) = routed_mx.messages()
            self.assertEqual(r.recipients, ["bob@routed.test"])
            self.assertIn(b"\tq@x.test", r.data)


if __name__ == "__main__":
    unittest.main()
