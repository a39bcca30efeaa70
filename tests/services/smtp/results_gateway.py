"""The gateway of the result-pass tests: a real `tolvane /smtp` on a `cxhost
init` host under the clock file, with its spool, its deferred store and the
notices its senders receive. Imported after netns.enter()."""
import email
import email.policy
import os
import re
import sqlite3
import tempfile
import unittest

import netns
from tolvane_test import BIN, T0, TOLVANE, Host  # noqa: F401  BIN and T0 for the tests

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


class GatewayCase(unittest.TestCase):
    """A gateway per test with the recipients' exchanger, the sender's
    exchanger that receives the notices, and the DNS that names both."""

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
