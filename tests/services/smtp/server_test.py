"""The SMTP server of a real gateway process in the network test harness's
namespaces, against python's smtplib and raw sockets: the dialogue's
replies, the receive files byte for byte with their trace lines, their
names, and the message ends that must not end a message."""
import email.message
import email.policy
import email.utils
import glob
import os
import re
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "inetconv"))
import netns  # noqa: E402

netns.enter()

from tolvane_test import BIN, CXHOST, Host  # noqa: E402

PROG = os.path.join(BIN, "services_smtp_gateway_prog")
LISTENING = "The SMTP daemon listens on port 25."
HN = "gw.test"
NAME = re.compile(r"^[0-9a-f]{8}\.[0-9a-f]{3}$")
DATE_LINE = re.compile(rb"(\tby gw\.test; )([^\r]*)(\r\n)")


class RealClockHost(Host):
    """Names come from the clock: under a frozen clock file every name would
    fall into one second."""

    def env(self):
        env = super().env()
        env.pop("CXENV_CLOCK_FILE", None)
        return env


def masked(data):
    return DATE_LINE.sub(rb"\1DATE\3", data)


class Client:
    """A raw SMTP client: one line out, one reply line in."""

    def __init__(self, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", 25), 10, source_address=(source, 0))
        self.file = self.sock.makefile("rb")
        self.greeting = self.file.readline()

    def send(self, data):
        self.sock.sendall(data)

    def cmd(self, line):
        self.send(line)
        return self.file.readline().decode()

    def close(self):
        self.file.close()
        self.sock.close()


class Server(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(dir=netns.workdir())
        netns.hosts([("127.0.0.3", "peer3.test")])
        cls.host = RealClockHost(cls.tmp.name, program=PROG)
        cls.receive = os.path.join(cls.host.gw, "receive")
        cls.proc = cls.host.start("/smtp", f"/HN={HN}")
        netns.wait_for(lambda: LISTENING in cls.host.log_text(), 10, LISTENING)

    @classmethod
    def tearDownClass(cls):
        cls.host.stop(cls.proc)
        cls.tmp.cleanup()

    def files(self):
        return sorted(n for n in os.listdir(self.receive) if not n.startswith("x"))

    def new_files(self, before):
        return [n for n in self.files() if n not in before]

    def read(self, name):
        with open(os.path.join(self.receive, name), "rb") as f:
            return f.read()

    def clear(self):
        for n in os.listdir(self.receive):
            os.unlink(os.path.join(self.receive, n))

    def test_a_dialogue_table(self):
        c = Client()
        self.assertEqual(c.greeting, f"220 {HN} Tolvane 5.2 Ready\r\n".encode())
        rows = [
            (b"EHLO client.test\r\n", "500 Syntax error"),
            (b"helo client.test\r\n", f"250 {HN} Ok"),
            (b"MAIL TO:<a@b>\r\n", "501 Syntax error in arguments"),
            (b"RCPT TO:<a@b>\r\n", "503 Bad command sequence"),
            (b"MAIL FROM:<a@b>\r\n", "250 Ok"),
            (b"DATA\r\n", "503 Bad command sequence"),
            (b"RCPT FROM:<a@b>\r\n", "501 Syntax error in arguments"),
            (b"VRFY someone\r\n", "252 Cannot VRFY non-local user"),
            (b"NOOP\r\n", "250 Ok"),
            (b"RSET\r\n", "250 Ok"),
            (b"XYZZY\r\n", "500 Syntax error"),
            (b"MAIL FROM:" + b"a" * 590 + b"\r\n", "500 Syntax error"),
            (b"NOOP\r\n", "250 Ok"),
            (b"X" * 2000 + b"\r\n", "500 Syntax error"),
            (b"noop\r\n", "250 Ok"),
            # A CR inside an envelope line would end it early for the reader of the file.
            (b"MAIL FROM:<a@b>\rRCPT TO:<c@d>\r\n", "501 Syntax error in arguments"),
            (b"mail from:<a@b>\r\n", "250 Ok"),
            (b"QUIT\r\n", f"221 {HN} Closing transmission channel"),
        ]
        for line, want in rows:
            with self.subTest(line=line[:30]):
                self.assertEqual(c.cmd(line), want + "\r\n")
        c.close()
        # smtplib's own view of a few of them.
        with smtplib.SMTP("127.0.0.1", 25, timeout=10) as s:
            self.assertEqual(s.docmd("EHLO x"), (500, b"Syntax error"))
            self.assertEqual(s.docmd("MAILX FROM:<a@b>")[0], 501)
            self.assertEqual(s.docmd("VRFY x"), (252, b"Cannot VRFY non-local user"))

    def test_a0_receive_file_of_an_smtplib_message(self):
        # Runs first: its file is the first of the process.
        self.clear()
        m = email.message.EmailMessage(policy=email.policy.SMTP)
        m["From"] = "a@client.test"
        m["To"] = "b@gw.test"
        m["Subject"] = "dots"
        m.set_content("first\n..a\n.b\n.\n" + "x" * 1500 + "\nlast\n", cte="8bit")
        body = m.as_bytes()
        with smtplib.SMTP("127.0.0.1", 25, timeout=10, source_address=("127.0.0.2", 0)) as s:
            s.helo("client.test")
            t = time.time()
            self.assertEqual(s.sendmail("a@client.test", ["b@gw.test", "c@gw.test"], body), {})
        names = self.files()
        self.assertEqual(len(names), 1)
        got = self.read(names[0])
        want = (b"mail FROM:<a@client.test>\r\nrcpt TO:<b@gw.test>\r\nrcpt TO:<c@gw.test>\r\n"
                b"Received: from client.test\r\n\t([127.0.0.2])\r\n\tby gw.test; DATE\r\n" + body)
        self.assertEqual(masked(got), want)
        self.assertNotIn(b"\r\nDATA\r\n", got)
        self.assertFalse(got.endswith(b".\r\n"))
        date = DATE_LINE.search(got).group(2).decode()
        self.assertLess(abs(email.utils.parsedate_to_datetime(date).timestamp() - t), 2)
        # The name: the clock's seconds, least significant digit first, and the counter.
        self.assertRegex(names[0], NAME)
        self.assertTrue(names[0].endswith(".000"), names[0])
        seconds = int(names[0][7::-1], 16)
        self.assertLess(abs(seconds - t), 3)

    def test_trace_lines(self):
        rows = [
            ("127.0.0.3", "other.test", b"Received: from other.test\r\n\t(peer3.test [127.0.0.3])\r\n\tby gw.test; DATE\r\n"),
            ("127.0.0.3", "PEER3.test", b"Received: from PEER3.test\r\n\tby gw.test; DATE\r\n"),
            ("127.0.0.3", None, b"Received: from peer3.test\r\n\t(peer3.test [127.0.0.3])\r\n\tby gw.test; DATE\r\n"
                                b"X-Authentication-Warning: gw.test: peer3.test\r\n"
                                b"\t[127.0.0.3] didn't use HELO protocol\r\n"),
            ("127.0.0.4", None, b"Received: from [127.0.0.4]\r\n\tby gw.test; DATE\r\n"
                                b"X-Authentication-Warning: gw.test: \r\n"
                                b"\t[127.0.0.4] didn't use HELO protocol\r\n"),
            # A control character ends the HELO name.
            ("127.0.0.4", "cut.test\x01rest", b"Received: from cut.test\r\n\t([127.0.0.4])\r\n\tby gw.test; DATE\r\n"),
        ]
        for source, helo, trace in rows:
            with self.subTest(source=source, helo=helo):
                self.clear()
                c = Client(source)
                if helo:
                    self.assertEqual(c.cmd(b"HELO " + helo.encode() + b"\r\n"), f"250 {HN} Ok\r\n")
                self.assertEqual(c.cmd(b"MAIL FROM:<a@b>\r\n"), "250 Ok\r\n")
                self.assertEqual(c.cmd(b"RCPT TO:<c@d>\r\n"), "250 Ok\r\n")
                self.assertTrue(c.cmd(b"DATA\r\n").startswith("354 "))
                self.assertEqual(c.cmd(b"Subject: t\r\n\r\nbody\r\n.\r\n"), "250 Ok\r\n")
                c.close()
                (name,) = self.files()
                self.assertEqual(masked(self.read(name)),
                                 b"MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n" + trace + b"Subject: t\r\n\r\nbody\r\n")

    def test_names_per_message_and_none_for_an_abandoned_transaction(self):
        self.clear()
        c = Client()
        for i in range(2):
            self.assertEqual(c.cmd(b"MAIL FROM:<a@b>\r\n"), "250 Ok\r\n")
            self.assertEqual(c.cmd(b"RCPT TO:<c@d>\r\n"), "250 Ok\r\n")
            c.cmd(b"DATA\r\n")
            self.assertEqual(c.cmd(b"m%d\r\n.\r\n" % i), "250 Ok\r\n")
        c.cmd(b"MAIL FROM:<a@b>\r\n")
        c.cmd(b"RCPT TO:<c@d>\r\n")
        c.cmd(b"QUIT\r\n")
        c.close()
        time.sleep(0.3)
        names = self.files()
        self.assertEqual(len(names), 2)
        self.assertEqual(len(set(names)), 2)
        self.assertEqual([self.read(n).split(b"\r\n")[-2] for n in names], [b"m0", b"m1"])
        self.assertEqual(sorted(os.listdir(self.receive)), names)  # no "x" file left

    def test_message_lines_that_do_not_end_the_message(self):
        self.clear()
        c = Client()
        c.cmd(b"MAIL FROM:<a@b>\r\n")
        c.cmd(b"RCPT TO:<c@d>\r\n")
        self.assertTrue(c.cmd(b"DATA\r\n").startswith("354 "))
        body = (b"line\n.\nMAIL FROM:<x@evil>\r\nRCPT TO:<y@evil>\r\nDATA\r\nA\r\n.\nB\n.\r\nC\r\n"
                b"bare\nends\n..dot\r\n.plain\r\n")
        c.send(body + b".\r\n")
        self.assertEqual(c.file.readline(), b"250 Ok\r\n")
        self.assertEqual(c.cmd(b"QUIT\r\n"), f"221 {HN} Closing transmission channel\r\n")
        c.close()
        (name,) = self.files()
        got = self.read(name)
        stored = body.replace(b"..dot", b".dot")
        self.assertTrue(got.endswith(b"didn't use HELO protocol\r\n" + stored) or got.endswith(b"Ready") or
                        got.endswith(stored), got)
        self.assertEqual(got.count(b"MAIL FROM:"), 2)  # the envelope's and the content's


class EndToEnd(unittest.TestCase):
    """swaks and smtplib to the gateway, the receive file to an inbound
    worker, the host message drained from the host's queue; "receive" is
    empty again."""

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(dir=netns.workdir())
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.host = Host(self.tmp, program=PROG, env_extra={"GATEWAY_PROG_INBOUND": "1"})
        self.receive = os.path.join(self.host.gw, "receive")
        self.problems = os.path.join(self.host.gw, "cxprob")
        p = self.host.start("/smtp", f"/HN={HN}")
        self.addCleanup(self.host.stop, p)
        netns.wait_for(lambda: LISTENING in self.host.log_text(), 10, LISTENING)

    def problem_files(self):
        return set(os.listdir(self.problems)) if os.path.isdir(self.problems) else set()

    def next_minute(self):
        # The clock file stands still: the inbound pass waits for its next minute.
        self.host.set_clock(self.host.now + 61)

    def test_a_received_file_reaches_an_inbound_worker(self):
        r = subprocess.run(["swaks", "--protocol", "SMTP", "--server", "127.0.0.1", "--from", "a@client.test",
                            "--to", "b@gw.test", "--body", "end to end"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        (name,) = os.listdir(self.receive)
        with open(os.path.join(self.receive, name), "rb") as f:
            received = f.read()
        self.assertIn(b"end to end", received)
        # Converted: the file leaves "receive" once a worker took it.
        def taken():
            self.next_minute()
            return not os.listdir(self.receive)

        netns.wait_for(taken, 20, "the file taken")
        self.assertIn(f"The received file {name} is being converted.", self.host.log_text())

    def drained(self):
        """The drained texts of jsmith, once the worker converted the file."""
        def taken():
            self.next_minute()
            return not os.listdir(self.receive)

        netns.wait_for(taken, 20, "the file taken")
        r = subprocess.run([CXHOST, "-d", self.host.root, "drain"], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        texts = []
        for path in sorted(glob.glob(os.path.join(self.host.root, "drain", "*", "*.txt"))):
            with open(path, errors="replace") as f:
                texts.append((path, f.read()))
        return texts

    def test_swaks_with_an_attachment_reaches_the_host_user(self):
        att = os.path.join(self.tmp, "data.bin")
        with open(att, "wb") as f:
            f.write(bytes(range(256)) * 4)
        r = subprocess.run(["swaks", "--protocol", "SMTP", "--server", "127.0.0.1", "--from", "bo@other.example",
                            "--to", "jsmith@demo.example", "--header", "Subject: with a file",
                            "--body", "the body text", "--attach-type", "application/octet-stream",
                            "--attach", "@" + att], capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        ((path, text),) = self.drained()
        self.assertIn("jsmith", path)
        self.assertIn("with a file", text)
        self.assertIn("the body text", text)
        self.assertIn("bo@other.example", text)
        self.assertIn("data.bin", text)

    def test_smtplib_message_reaches_the_host_user(self):
        m = email.message.EmailMessage()
        m["From"] = "Bo <bo@other.example>"
        m["To"] = "jsmith@demo.example"
        m["Subject"] = "plain latin"
        m["Date"] = email.utils.formatdate(1767607200)
        m.set_content("caf\u00e9 au lait\n", charset="iso-8859-1", cte="quoted-printable")
        with smtplib.SMTP("127.0.0.1", 25, timeout=10) as s:
            s.send_message(m)
        ((path, text),) = self.drained()
        self.assertIn("plain latin", text)
        self.assertIn("caf\u00e9 au lait", text)

    def test_a_corpus_of_messages_reaches_the_host_user(self):
        def plain(charset, text):
            m = email.message.EmailMessage()
            m["From"] = "bo@other.example"
            m["To"] = "jsmith@demo.example"
            m["Subject"] = charset
            m.set_content(text, charset=charset)
            return m.as_bytes()

        def nested():
            inner = email.message.EmailMessage()
            inner["Subject"] = "inner"
            inner.set_content("inner text\n")
            m = email.message.EmailMessage()
            m["From"] = "bo@other.example"
            m["Subject"] = "nested"
            m.set_content("outer text\n")
            m.add_attachment(inner)
            return m.as_bytes()

        uu = subprocess.run(["uuencode", "x.txt"], input=b"hello\n", capture_output=True, check=True).stdout
        rows = [
            # (message, texts the drained message holds)
            (plain("koi8-r", "\u043f\u0440\u0438\u0432\u0435\u0442\n"), ["\u043f\u0440\u0438\u0432\u0435\u0442"]),
            (plain("utf-8", "na\u00efve\n"), ["INTERNET.MSG"]),
            (nested(), ["outer text", "field 42003", "inner text"]),
            (b"From: bo@other.example\r\nSubject: uu\r\n\r\nfirst\r\n\r\n" + uu.replace(b"\n", b"\r\n") +
             b"\r\nsecond\r\n", ["first", "second", "name 'x.txt' data 6 bytes"]),
        ]
        seen = set()
        for message, wants in rows:
            with self.subTest(message[:60]):
                with smtplib.SMTP("127.0.0.1", 25, timeout=10) as s:
                    s.sendmail("bo@other.example", ["jsmith@demo.example"], message)
                new = [(p, t) for p, t in self.drained() if p not in seen]
                seen.update(p for p, _ in new)
                self.assertEqual(len(new), 1)
                for want in wants:
                    self.assertIn(want, new[0][1])

    def test_an_unknown_user_gets_a_notice_and_the_file_goes_to_the_administrators(self):
        with smtplib.SMTP("127.0.0.1", 25, timeout=10) as s:
            s.sendmail("bo@other.example", ["nobody@demo.example"], b"Subject: lost\r\n\r\nlost\r\n")
        (name,) = os.listdir(self.receive)
        with open(os.path.join(self.receive, name), "rb") as f:
            received = f.read()
        before = self.problem_files()

        def reported():
            self.next_minute()
            return not os.listdir(self.receive) and self.problem_files() - before

        (copy,) = netns.wait_for(reported, 20, "the problem file")
        with open(os.path.join(self.problems, copy), "rb") as f:
            self.assertEqual(f.read(), received)
        # The notice's send file, in "send" or, once tried, in "result" and
        # then, the sender's domain having no mail exchanger, in "defer".
        def notice_files():
            found = {}
            for d in ("result", "send", "defer"):
                where = os.path.join(self.host.gw, d)
                for n in os.listdir(where) if os.path.isdir(where) else []:
                    if n.startswith("s"):
                        try:
                            with open(os.path.join(where, n), "rb") as f:
                                found[n] = f.read()
                        except FileNotFoundError:
                            pass  # moved on between the listing and the read
            return found

        found = netns.wait_for(notice_files, 10, "the notice")
        self.assertEqual(len(found), 1, "one notice to the sender")
        (notice,) = found.values()
        self.assertIn(b"nobody@demo.example", notice)
        self.assertIn(b"bo@other.example", notice)

    def test_a_file_handed_on_but_not_deleted_is_not_handed_on_again(self):
        with smtplib.SMTP("127.0.0.1", 25, timeout=10) as s:
            s.sendmail("a@client.test", ["b@gw.test"], b"Subject: stuck\r\n\r\nstuck\r\n")
        (name,) = os.listdir(self.receive)
        # Nothing in "receive" can be removed now.
        subprocess.run(["chattr", "+i", self.receive], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-i", self.receive], check=True)

        def entry():
            self.next_minute()
            return "cannot be opened or removed" in self.host.log_text()

        netns.wait_for(entry, 20, "the entry")
        for _ in range(4):
            self.next_minute()
            time.sleep(0.3)
        self.assertEqual(self.host.log_text().count(f"The received file {name} is being converted."), 1)
        self.assertEqual(os.listdir(self.receive), [name])

if __name__ == "__main__":
    unittest.main()
