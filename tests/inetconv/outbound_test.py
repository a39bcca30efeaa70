"""Outbound conversion end to end: host messages sent with `cxhost send` on a
`cxhost init` host, taken by `tolvane /single /smtp`, and every file that
appears in "send" read back by python3's own email parser with defects
raised, its dialogue checked line by line and spoken to a real SMTP receiver
(aiosmtpd)."""
import os
import sys

try:
    import aiosmtpd  # noqa: F401
except ImportError:  # the system interpreter carries the distribution's packages
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

import email
import email.header
import email.policy
import email.utils
import re
import sqlite3
import subprocess
import tempfile
import unittest

from aiosmtpd.controller import Controller

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes
from sendfile_test import Handler, free_port, replay  # noqa: E402  the send-file replayer

# A gateway built with the thread sanitizer (`make tsan`) runs about 15 times slower.
with open(tv.TOLVANE, "rb") as _f:
    THREAD_SANITIZED = b"libtsan.so" in _f.read()
NAME = re.compile(r"^s[0-9a-f]{7}\.0[0-9a-z]{2}$")
STRICT = email.policy.default.clone(raise_on_defect=True)


class SendFile:
    """One send file taken apart: its dialogue lines and its message."""

    def __init__(self, test, path):
        self.name = os.path.basename(path)
        with open(path, "rb") as f:
            raw = f.read()
        test.assertRegex(self.name, NAME)
        test.assertEqual(raw.count(b"\n"), raw.count(b"\r\n"), "LF only within CR LF")
        test.assertEqual(raw.count(b"\r"), raw.count(b"\r\n"), "CR only within CR LF")
        lines = raw.split(b"\r\n")
        test.assertEqual(lines[-1], b"")
        lines = lines[:-1]
        for line in lines:
            test.assertLessEqual(len(line), 998)
        self.host = lines[0].decode()
        test.assertLessEqual(len(self.host), 63)
        test.assertEqual(lines[1], b"HELO demo.example")
        self.mail = lines[2].decode()
        at = 3
        self.rcpts = []
        while lines[at].startswith(b"RCPT TO:<"):
            self.rcpts.append(lines[at][9:-1].decode())
            at += 1
        test.assertEqual(lines[at], b"DATA")
        test.assertEqual(lines[-2:], [b".", b"QUIT"])
        body = lines[at + 1:-2]
        for line in body:
            test.assertNotEqual(line, b".", "only the end of the data is a lone dot")
        self.text = b"\r\n".join(line[1:] if line.startswith(b".") else line for line in body) + b"\r\n"
        self.msg = email.message_from_bytes(self.text, policy=STRICT)
        for part in self.msg.walk():
            test.assertEqual(part.defects, [], self.name)
        test.assertEqual(self.msg["Message-Id"], f"<{self.name}@demo.example>")
        test.assertIsNotNone(email.utils.parsedate_to_datetime(self.msg["Date"]))

    def addresses(self, header):
        value = self.msg.get(header)
        return [a.addr_spec for a in value.addresses] if value else []

    def subject(self):
        return str(email.header.make_header(email.header.decode_header(self.msg["Subject"])))


class Outbound(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmpdir.cleanup)
        self.h = tv.Host(self.tmpdir.name, env_extra={"CXENV_TCP_PORT_SMTP": "0", "CXENV_TCP_BIND": "127.0.0.1"})
        self.send_dir = os.path.join(self.h.gw, "send")

    def send(self, to, cc=(), subject="Hello", body="text", extra=()):
        args = [tv.CXHOST, "-d", self.h.root, "send", "--from", "jsmith", "--to", *to]
        if cc:
            args += ["--cc", *cc]
        r = subprocess.run(args + ["--subject", subject, "--body", body, *extra], capture_output=True, text=True,
                           env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def convert(self, *options):
        r = self.h.run("/single", *options, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        names = sorted(n for n in os.listdir(self.send_dir))
        return [SendFile(self, os.path.join(self.send_dir, n)) for n in names]

    def test_groups_by_destination_with_complete_mime_messages(self):
        subject = "Grüße aus Köln ½"
        body = ".\nfirst line was a dot\n.QUIT\nGrüße\n"
        self.send(["bob@one.example", "dave@two.example"], cc=["carol@one.example"], subject=subject, body=body)
        files = self.convert("/smtp", "/mime")
        self.assertEqual(len(files), 2, [f.name for f in files])
        by_host = {f.host: f for f in files}
        self.assertEqual(sorted(by_host), ["one.example", "two.example"])
        self.assertEqual(sorted(by_host["one.example"].rcpts), ["bob@one.example", "carol@one.example"])
        self.assertEqual(by_host["two.example"].rcpts, ["dave@two.example"])
        for f in files:
            self.assertEqual(f.mail, "MAIL FROM:<jsmith@demo.example>")
            self.assertEqual(f.addresses("From"), ["jsmith@demo.example"])
            self.assertEqual(sorted(f.addresses("To")), ["bob@one.example", "dave@two.example"])
            self.assertEqual(f.addresses("Cc"), ["carol@one.example"])
            self.assertEqual(f.subject(), subject)
            self.assertEqual(f.msg["Mime-Version"], "1.0")
            self.assertEqual(f.msg.get_content_type(), "text/plain")
            self.assertEqual(f.msg.get_content_charset(), "iso-8859-1")
            self.assertEqual(f.msg["Content-Transfer-Encoding"], "quoted-printable")
            self.assertEqual(f.msg.get_payload(decode=True), body.replace("\n", "\r\n").encode("latin-1"))
        # Spoken to a real receiver, the dot lines arrive intact in one transaction.
        handler = Handler()
        port = free_port()
        ctl = Controller(handler, hostname="127.0.0.1", port=port)
        ctl.start()
        self.addCleanup(ctl.stop)
        for line, got, want in replay(os.path.join(self.send_dir, by_host["one.example"].name), port):
            self.assertEqual(got, want, line)
        self.assertEqual(len(handler.envelopes), 1)
        got = email.message_from_bytes(handler.envelopes[0].content, policy=STRICT)
        self.assertEqual(got.get_payload(decode=True).split(b"\r\n")[:3], [b".", b"first line was a dot", b".QUIT"])

    def test_every_sent_recipient_gets_its_accounting_line(self):
        root = os.path.join(self.tmpdir.name, "acct")
        os.makedirs(root)
        self.h = tv.Host(root, directory_edits=[(" 50123=0 ", " 50123=1 ")], env_extra=dict(self.h.env_extra))
        self.send_dir = os.path.join(self.h.gw, "send")
        self.send(["bob@one.example", "dave@two.example"], cc=["carol@one.example"], subject="Costs, Q3")
        files = self.convert("/smtp", "/mime", "/nasoq")  # the file stays past the end of the run
        with open(os.path.join(self.h.proc_dir, "acct"), "rb") as f:
            lines = f.read().split(b"\r\n")
        self.assertEqual(lines[-1], b"")
        rows = [line.decode().split(",") for line in lines[:-1]]
        by_address = {row[15]: row for row in rows}
        self.assertEqual(sorted(by_address), ["bob@one.example", "carol@one.example", "dave@two.example"])
        sizes = {f.name: os.path.getsize(os.path.join(self.send_dir, f.name)) for f in files}
        for f in files:
            for rcpt in f.rcpts:
                row = by_address[rcpt]
                self.assertEqual(len(row), 21, row)
                self.assertEqual(row[0], "O")
                self.assertEqual(row[8], "jsmith")
                self.assertEqual(row[10], "Costs  Q3")  # a comma would start a column of its own
                self.assertEqual(row[13:17], [f.name, "MIME", rcpt, "1"])
                self.assertEqual(int(row[18]), sizes[f.name])

    def test_mostly_eight_bit_body_goes_out_in_base64(self):
        body = "äöüßéèàç çéà ok"
        self.send(["bob@one.example"], body=body)
        (f,) = self.convert("/smtp", "/mime")
        self.assertEqual(f.msg["Content-Transfer-Encoding"], "base64")
        self.assertEqual(f.msg.get_content_charset(), "iso-8859-1")
        self.assertEqual(f.msg.get_payload(decode=True).rstrip(b"\r\n"), body.encode("latin-1"))

    def test_without_mime_no_content_headers_and_wrapped_lines(self):
        body = " ".join(["word%02d" % i for i in range(40)]) + "\n" + "x" * 60
        self.send(["bob@one.example"], body=body)
        (f,) = self.convert("/smtp", "/wrap=40")
        for h in f.msg.keys():
            self.assertFalse(h.lower().startswith(("content-", "mime-")), h)
        lines = f.msg.get_payload().rstrip("\r\n").split("\r\n")
        self.assertEqual(" ".join(lines[:-1]), body.split("\n")[0])
        self.assertEqual(lines[-1], "x" * 60)  # a longer word is not cut
        for line in lines[:-1]:
            self.assertLessEqual(len(line), 40, line)

    def test_a_deliverable_address_given_twice_is_one_recipient(self):
        self.send(["bob@one.example"], cc=["bob@one.example"])
        (f,) = self.convert("/smtp", "/mime")
        self.assertEqual(f.rcpts, ["bob@one.example"])
        self.assertEqual(f.addresses("To") + f.addresses("Cc"), ["bob@one.example"])

    def test_150_recipients_at_one_host_are_files_of_100_and_50(self):
        rcpts = ["u%03d@one.example" % i for i in range(150)]
        self.send(rcpts[:120], cc=rcpts[120:])
        files = self.convert("/smtp", "/mime")
        self.assertEqual(sorted(len(f.rcpts) for f in files), [50, 100])
        for f in files:
            self.assertEqual(sorted(f.addresses("To") + f.addresses("Cc")), sorted(f.rcpts))
        self.assertEqual(sorted(r for f in files for r in f.rcpts), sorted(rcpts))

    def statuses(self):
        """(user or "destination", [status words]) of every status message the
        host's drain files."""
        r = subprocess.run([tv.CXHOST, "-d", self.h.root, "drain"], capture_output=True, text=True, env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        found = []
        for root, _, names in os.walk(os.path.join(self.h.root, "drain")):
            for n in names:
                with open(os.path.join(root, n), errors="replace") as f:
                    text = f.read()
                user = re.search(r'field 128 type 7: ""(.*)""', text)
                found.append((user.group(1) if user else "destination", re.findall(r"field 131 type 4: (\d+)", text)))
        return found

    @unittest.skipIf(THREAD_SANITIZED, "under the thread sanitizer the conversion outlasts the single pass's "
                     "60-second wait for its worker")
    def test_2500_recipients_are_written_at_the_flush_after_2001_and_at_the_end(self):
        # 2500 host statuses and their drain, each synced: on a tmpfs when there is one.
        shm = tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
        self.addCleanup(shm.cleanup)
        self.h = tv.Host(shm.name, env_extra=dict(self.h.env_extra))
        self.send_dir = os.path.join(self.h.gw, "send")
        rcpts = ["u%04d@one.example" % i for i in range(2500)]
        self.send(rcpts[:2000], cc=rcpts[2000:])
        files = self.convert("/smtp", "/mime")
        self.assertEqual(len(files), 26)
        # 2001 in files of 100 and one of 1; the other 499 in 100s and one of 99.
        self.assertEqual(sorted(len(f.rcpts) for f in files), [1, 99] + [100] * 24)
        (single,) = [f for f in files if len(f.rcpts) == 1]
        self.assertEqual(single.rcpts, [rcpts[2000]])
        self.assertEqual(sorted(r for f in files for r in f.rcpts), rcpts)
        for f in files:
            self.assertEqual(sorted(f.addresses("To") + f.addresses("Cc")), sorted(f.rcpts), f.name)
        statuses = self.statuses()
        self.assertEqual(len(statuses), 2500)
        self.assertEqual({(who, tuple(words)) for who, words in statuses}, {("destination", ("4202496",))})

    def test_a_recipient_of_a_listed_domain_gets_a_file_of_its_own_with_the_lists_choice(self):
        """Rows: the domain in "fd822" with MIME on (its file is plain and comes
        first), and in "fdmime" with MIME off (its file alone is MIME)."""
        # A second domain the host routes through the gateway.
        link = ('record 201 50035="INTERNET" 50161=4',
                'record 201 50035="PLAINNET" 50161=4\n'
                'record 227 50162="PLAINNET" 50035="DEMO" 50121=3 50062="TOLVANE"\n'
                'record 201 50035="INTERNET" 50161=4')
        rows = [("fd822", ["/mime", "/fd822=PLAINNET.OLDPO"], False, ["three.example", "one.example", "two.example"]),
                ("fdmime", ["/fdmime=PLAINNET.OLDPO"], True, ["one.example", "two.example", "three.example"])]
        for label, options, listed_mime, hosts in rows:
            with self.subTest(label):
                root = os.path.join(self.tmpdir.name, label)
                os.makedirs(root)
                self.h = tv.Host(root, directory_edits=[link], env_extra=dict(self.h.env_extra))
                self.send_dir = os.path.join(self.h.gw, "send")
                self.send(["bob@one.example", "dave@two.example", "PLAINNET/OLDPO/erin@three.example"],
                          cc=["carol@one.example"], subject="Plain and MIME", body="Grüße\n")
                files = self.convert("/smtp", *options)
                self.assertEqual([f.host for f in files], hosts)
                by_host = {f.host: f for f in files}
                self.assertEqual(by_host["three.example"].rcpts, ["erin@three.example"])
                self.assertEqual(sorted(by_host["one.example"].rcpts), ["bob@one.example", "carol@one.example"])
                self.assertEqual(by_host["two.example"].rcpts, ["dave@two.example"])
                for f in files:
                    self.assertEqual(f.subject(), "Plain and MIME")
                    self.assertEqual(sorted(f.addresses("To")), ["bob@one.example", "dave@two.example",
                                                                 "erin@three.example"])
                    if (f.host == "three.example") == listed_mime:
                        self.assertEqual(f.msg["Mime-Version"], "1.0", f.host)
                        self.assertEqual(f.msg.get_payload(decode=True), "Grüße\r\n".encode("latin-1"))
                    else:
                        for h in f.msg.keys():
                            self.assertFalse(h.lower().startswith(("content-", "mime-")), (f.host, h))
                        self.assertEqual(f.text.split(b"\r\n\r\n", 1)[1], "Grüße\r\n".encode("latin-1"))

    def test_a_failed_third_file_sends_nothing_and_the_retry_sends_each_recipient_once(self):
        rcpts = ["a@one.example", "b@two.example", "c@three.example"]
        # Where the third send file is created, counted on a twin host.
        os.makedirs(os.path.join(self.tmpdir.name, "twin"))
        twin = tv.Host(os.path.join(self.tmpdir.name, "twin"), env_extra=dict(self.h.env_extra))
        trace = os.path.join(self.tmpdir.name, "trace")
        r = subprocess.run([tv.CXHOST, "-d", twin.root, "send", "--from", "jsmith", "--to", *rcpts, "--subject", "S",
                            "--body", "x"], capture_output=True, text=True, env=twin.env())
        self.assertEqual(r.returncode, 0, r.stderr)
        twin.env_extra["CXENV_TRACE"] = trace
        twin.run("/single", "/smtp", "/mime", timeout=60)
        with open(trace, errors="replace") as f:
            opens = [line for line in f if line.startswith("QmioOpen ")]
        creates = [i + 1 for i, line in enumerate(opens) if "/send/x" in line]
        self.assertEqual(len(creates), 3)
        n = creates[2]
        self.h.env_extra["CXENV_FAIL"] = ",".join(f"QmioOpen:{k}:0x8203" for k in range(n, n + 9))
        self.send(rcpts, subject="S", body="x")
        self.assertEqual(self.convert("/smtp", "/mime"), [])
        store = os.path.join(self.h.gw, "cxcorr.db")
        with sqlite3.connect(store) as db:
            self.assertEqual(db.execute("select count(*) from rec").fetchone()[0], 0)
        held = os.listdir(os.path.join(self.h.gw, "cxhold", "qfiles"))
        self.assertEqual(len(held), 1)
        del self.h.env_extra["CXENV_FAIL"]
        self.h.set_clock(self.h.now + 120)
        files = self.convert("/smtp", "/mime")
        self.assertEqual(sorted(r for f in files for r in f.rcpts), rcpts)
        # The foreign ids the correlation now holds are those of the files.
        with sqlite3.connect(store) as db:
            keys = {bytes(k) if isinstance(k, (bytes, memoryview)) else str(k).encode()
                    for (k,) in db.execute("select key from ix")}
        for f in files:
            self.assertTrue(any(f.name.encode() in k for k in keys), (f.name, keys))

    def test_smtp_off_writes_no_file_and_every_status_says_not_sent(self):
        self.send(["bob@one.example", "dave@two.example"])
        self.assertEqual(self.convert("/mime"), [])
        # One status for each user and one for each of its destinations.
        self.assertEqual(sorted(self.statuses()), [("bob@one.example", ["134217728"]),
                                                   ("dave@two.example", ["134217728"]),
                                                   ("destination", ["134217728"]), ("destination", ["134217728"])])


if __name__ == "__main__":
    unittest.main()
