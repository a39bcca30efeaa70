"""Reading host mail through `tolvane /pop3` in a private network namespace,
port 110, over items filed with `cxhost store put` under the clock file:
python's poplib (listing, retrieval, TOP, UIDL, deletion and the option
letters after the name, read back with `cxhost store list`), the refusals,
failures injected into the store, curl's pop3:// and fetchmail with its
UIDL list."""
import email
import email.policy
import os
import poplib
import re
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

from tolvane_test import CXHOST, T0, Host  # noqa: E402

LISTENING = "The POP3 server is listening for clients."
USER = "DEMO.PO1.jsmith"
PASSWORD = "demo-pass"
STRICT = email.policy.default.clone(raise_on_defect=True)
DAY = 86400
BAD_NUMBER = b"-ERR Invalid Message Number"


def log_of(host):
    return re.sub(r"\n {18}", "", host.log_text())


class Gateway(unittest.TestCase):
    def start(self, *args, env=None, items=(), edits=None, program=None, before=None):
        """A fresh host (directory edits applied) with the items (subject,
        body, seconds back) put for jsmith, then `before` run, and the gateway
        (or another program) serving POP3 on it."""
        self.tmp = tempfile.TemporaryDirectory(dir=netns.workdir())
        self.addCleanup(self.tmp.cleanup)
        self.host = Host(self.tmp.name, directory_edits=edits, env_extra=env or {},
                         **({"program": program} if program else {}))
        self.host.starts = 0
        for item in items:
            self.put(*item)
        if before:
            before()
        self.proc = self.host.start("/pop3", *args)
        self.addCleanup(self.kill)
        netns.wait_for(lambda: LISTENING in log_of(self.host) or self.proc.poll() is not None, 15, LISTENING)
        self.assertIsNone(self.proc.poll(), log_of(self.host))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def cxhost(self, *args):
        env = {k: v for k, v in self.host.env().items() if k != "CXENV_FAIL"}
        r = subprocess.run([CXHOST, "-d", self.host.root, *args], capture_output=True, text=True, env=env,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def put(self, subject, body, back=60, *rcpts):
        """An in-box item; its recipients (--to/--cc ...) or else the owner."""
        path = os.path.join(self.tmp.name, "body.txt")
        with open(path, "w", encoding="utf-8") as f:
            f.write(body)
        self.cxhost("store", "put", "DEMO", "PO1", "jsmith", "--from", "DEMO/PO1/mmuster", *rcpts, "--subject",
                    subject, "--body-file", path, "--date", str(T0 - back))

    def listing(self, *more):
        """(record number, field 740 bits) of each item `cxhost store list` shows
        in the in-box (an item in the trash is listed there with a "*")."""
        out = self.cxhost("store", "list", "DEMO", "PO1", "jsmith", *more)
        rows = re.finditer(r"^([0-9A-F]{8}) .* 740=([0-9A-F]{8})/\d+ flags=\S+ folders=(\S+)", out, re.M)
        return [(int(m[1], 16), int(m[2], 16)) for m in rows if more or "*" not in m[3]]

    def pop(self, name=USER):
        p = poplib.POP3("127.0.0.1", 110, timeout=10)
        self.addCleanup(p.close)
        self.assertEqual(p.user(name), b"+OK")
        self.assertEqual(p.pass_(PASSWORD), b"+OK")
        return p

    def raw(self):
        s = socket.create_connection(("127.0.0.1", 110), 10)
        s.settimeout(10)
        self.addCleanup(s.close)
        f = s.makefile("rb")
        self.assertEqual(f.readline(), b"+OK Corvex POP3 server ready\r\n")
        return s, f

    @staticmethod
    def ask(s, f, line):
        s.sendall(line + b"\r\n")
        return f.readline()

    @staticmethod
    def until_dot(f):
        lines = []
        while (line := f.readline()) not in (b".\r\n", b""):
            lines.append(line)
        return lines


RCPTS = ("--to", "jsmith@demo.example", "--cc", "mmuster@demo.example")
THREE = [("First item", "one line\r\n", 300, *RCPTS),
         ("Second item", "line a\r\n.\r\n.x\r\nline d\r\n", 200, *RCPTS),
         ("Third item", "third body\r\n", 100, *RCPTS)]


class Retrieval(Gateway):
    def test_the_poplib_table(self):
        self.start(items=THREE)
        records = sorted(r for r, _ in self.listing())
        self.assertEqual(len(records), 3)
        p = self.pop()
        self.assertEqual(p.getwelcome(), b"+OK Corvex POP3 server ready")
        count, octets = p.stat()
        reply, scan, _ = p.list()
        self.assertEqual(reply, b"+OK scan listing follows")
        sizes = {int(n): int(s) for n, s in (line.split() for line in scan)}
        self.assertEqual((count, octets), (3, sum(sizes.values())))
        self.assertEqual(p.list(2), b"+OK 2 %d" % sizes[2])
        self.assertEqual(p._longcmd("LIST 0")[1], scan)  # 0 is no number: the whole listing
        with self.assertRaises(poplib.error_proto) as e:
            p.list(9)
        self.assertEqual(e.exception.args[0], BAD_NUMBER)
        reply, uidl, _ = p.uidl()
        self.assertEqual(reply, b"+OK unique-id listing follows")
        ids = {int(n): u.decode() for n, u in (line.split() for line in uidl)}
        # Message 1 is the oldest item; the id is the record number in hexadecimal.
        self.assertEqual(sorted(int(u, 16) for u in ids.values()), records)
        self.assertEqual(p.uidl(1), b"+OK 1 " + ids[1].encode())
        texts = {}
        for n in (1, 2, 3):
            reply, lines, got = p.retr(n)
            self.assertEqual(reply, b"+OK")
            texts[n] = b"\r\n".join(lines) + b"\r\n"
            self.assertEqual(got, sizes[n])
            self.assertEqual(len(texts[n]), sizes[n])
            msg = email.message_from_bytes(texts[n], policy=STRICT)
            self.assertEqual(msg.defects, [])
            self.assertEqual(msg["Subject"], THREE[n - 1][0])
            self.assertEqual(msg["Message-Id"], "<%08X@%s>" % (int(ids[n], 16), msg["Message-Id"].split("@")[1][:-1]))
            self.assertRegex(msg["From"], r"mmuster")
            self.assertEqual(msg["To"], "jsmith@demo.example")
            self.assertEqual(msg["Cc"], "mmuster@demo.example")
            self.assertEqual(msg["Date"].datetime.timestamp(), T0 - THREE[n - 1][2])
        self.assertIn(b"\r\n.\r\n.x\r\n", texts[2])  # poplib took the stuffing off
        head = texts[1].split(b"\r\n\r\n")[0]
        reply, top0, _ = p.top(1, 0)
        self.assertEqual(b"\r\n".join(top0) + b"\r\n", head + b"\r\n\r\n")
        _, top2, _ = p.top(2, 2)
        self.assertEqual(top2[-3:], [b"", b"line a", b"."])
        self.assertEqual(p.dele(3), b"+OK")
        for n in (b"0", b"-1", b"4", b"3", b"99999999999999999999"):
            with self.subTest(retr=n), self.assertRaises(poplib.error_proto) as e:
                p._shortcmd("RETR " + n.decode())
            self.assertEqual(e.exception.args[0], BAD_NUMBER)
        self.assertEqual(p.stat(), (2, sizes[1] + sizes[2]))
        self.assertEqual(p.rset(), b"+OK")
        self.assertEqual(p.noop(), b"+OK")
        self.assertEqual(p.stat()[0], 3)
        self.assertEqual(p.quit(), b"+OK Corvex POP3 server signing off")
        # A second session: the same ids, the same bytes.
        q = self.pop()
        self.assertEqual(q.uidl()[1], uidl)
        self.assertEqual(b"\r\n".join(q.retr(2)[1]) + b"\r\n", texts[2])
        q.quit()
        # On the wire the dot lines are stuffed.
        s, f = self.raw()
        self.assertEqual(self.ask(s, f, b"USER " + USER.encode()), b"+OK\r\n")
        self.assertEqual(self.ask(s, f, PASSWORD.encode()), b"-ERR Unknown Command\r\n")
        self.assertEqual(self.ask(s, f, b"PASS " + PASSWORD.encode()), b"+OK\r\n")
        for line in (b"USER " + USER.encode(), b"APOP x y", b"CAPA", b"AUTH PLAIN"):
            self.assertEqual(self.ask(s, f, line), b"-ERR Unknown Command\r\n", line)
        self.assertEqual(self.ask(s, f, b"RETR 2"), b"+OK\r\n")
        self.assertIn(b"\r\n..\r\n..x\r\n", b"".join(self.until_dot(f)))
        self.assertEqual(self.ask(s, f, b"QUIT"), b"+OK Corvex POP3 server signing off\r\n")
        log = log_of(self.host)
        self.assertNotIn(PASSWORD, log)

    def work_files(self):
        """Renderings left in the gateway's directories: "x" + 7 hex digits + ".0" + 2."""
        found = []
        for top, _, names in os.walk(self.host.gw):
            found += [os.path.join(top, n) for n in names if re.fullmatch(r"x[0-9a-f]{7}\.0[0-9a-z]{2}", n)]
        return found

    def test_renderings_in_memory_in_a_work_file_and_without_mime(self):
        long_body = "".join(f"line {n:05d} of a long item\r\n" for n in range(800))  # about 22 KB
        self.start(items=[("Short", "short body\r\n", 300), ("Long", long_body, 200),
                          ("Latin", "caf\u00e9 cr\u00e8me\r\n", 100)])
        p = self.pop()
        lines = p.retr(1)[1]  # the short one: never on disk
        self.assertEqual(self.work_files(), [])
        self.assertIn(b"short body", lines)
        # The owner as the recipient of an item filed without any.
        self.assertRegex(email.message_from_bytes(b"\r\n".join(lines))["To"], r"jsmith@")
        text = b"\r\n".join(p.retr(2)[1]) + b"\r\n"
        self.assertGreater(len(text), 8192)
        files = self.work_files()
        self.assertEqual(len(files), 1)
        with open(files[0], "rb") as f:
            self.assertEqual(f.read(), text)
        msg = email.message_from_bytes(text, policy=STRICT)
        self.assertEqual(msg.get_content().replace("\r\n", "\n"), long_body.replace("\r\n", "\n"))
        latin = email.message_from_bytes(b"\r\n".join(p.retr(3)[1]), policy=STRICT)
        self.assertEqual(latin.get_content_charset(), "iso-8859-1")
        self.assertEqual(latin.get_content().strip(), "caf\u00e9 cr\u00e8me")
        p.quit()
        netns.wait_for(lambda: self.work_files() == [], 5, "the work file removed at the end")
        plain = self.pop(USER + ":N")
        head = b"\r\n".join(plain.top(2, 0)[1])
        self.assertNotIn(b"Content-", head)
        self.assertNotIn(b"Mime-Version", head)
        plain.quit()

    def test_updates_reach_the_store_only_at_quit(self):
        self.start(items=THREE)
        before = self.listing()
        # QUIT in AUTHORIZATION and a connection dropped after DELE change nothing.
        s, f = self.raw()
        self.assertEqual(self.ask(s, f, b"USER " + USER.encode()), b"+OK\r\n")
        self.assertEqual(self.ask(s, f, b"QUIT"), b"+OK Corvex POP3 server signing off\r\n")
        p = poplib.POP3("127.0.0.1", 110, timeout=10)
        p.user(USER + ":D")
        p.pass_(PASSWORD)
        self.assertEqual(p.dele(1), b"+OK")
        p.sock.close()
        self.assertEqual(self.pop().stat()[0], 3)
        self.assertEqual(self.listing(), before)
        # Mark-only (the default) hides the item from this bit, in field 740.
        p = self.pop(USER + ":V3")
        oldest = int(p.uidl(1).split()[2], 16)
        p.dele(1)
        self.assertEqual(p.quit(), b"+OK Corvex POP3 server signing off")
        self.assertEqual(self.pop(USER + ":V3").stat()[0], 2)
        self.assertEqual(self.pop(USER + ":V=-3").stat()[0], 2)
        self.assertEqual(self.pop(USER + ":V2").stat()[0], 3)
        self.assertEqual(dict(self.listing())[oldest] & 0xF, 1 << 3)
        # D: into the trash; P: gone.
        p = self.pop(USER + ":D")
        second = int(p.uidl(2).split()[2], 16)
        p.dele(2)
        p.quit()
        self.assertNotIn(second, dict(self.listing()))
        self.assertIn(second, dict(self.listing("--trash")))
        p = self.pop(USER + ":P")
        count = p.stat()[0]
        last = int(p.uidl(count).split()[2], 16)
        p.dele(count)
        p.quit()
        self.assertNotIn(last, dict(self.listing()))
        self.assertNotIn(last, dict(self.listing("--trash")))
        # S: one octet for a mailbox with messages, none for an empty one.
        self.assertEqual(self.pop(USER + ":S").stat(), (1, 1))

    def test_the_day_window_and_the_limit(self):
        items = [(f"Day {d}", f"body {d}\r\n", d * DAY - 3600) for d in range(1, 11)]
        self.start(items=items)
        p = self.pop(USER + ":DL5T7")
        self.assertEqual(p.stat()[0], 5)
        subjects = [email.message_from_bytes(b"\r\n".join(p.top(n, 0)[1]))["Subject"] for n in range(1, 6)]
        self.assertEqual(subjects, [f"Day {d}" for d in range(5, 0, -1)])
        p.quit()
        self.assertEqual(self.pop(USER + ":T7").stat()[0], 7)
        self.assertEqual(self.pop(USER + ":T300L3").stat()[0], 3)

    def test_a_hundred_and_one_items_list_a_hundred(self):
        self.start(items=[(f"Item {n}", "x\r\n", 10 + n) for n in range(101)])
        for letters in (":S", ":L0S", ":L2000S"):
            with self.subTest(letters=letters):
                self.assertEqual(self.pop(USER + letters).stat(), (100, 1))

    def test_a_slow_reader_gets_all_while_another_session_goes_on(self):
        big = "".join(f"{n:07d} a line of the large item, read slowly by its client\r\n" for n in range(50000))
        self.start(items=[("Large", big, 300), ("Small", "small body\r\n", 200)])
        self.assertGreater(len(big), 3 * 1024 * 1024 - 400000)
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16384)
        s.settimeout(30)
        s.connect(("127.0.0.1", 110))
        self.addCleanup(s.close)
        f = s.makefile("rb", buffering=0)
        self.assertEqual(f.readline(), b"+OK Corvex POP3 server ready\r\n")
        s.sendall(b"USER " + USER.encode() + b"\r\nPASS " + PASSWORD.encode() + b"\r\nRETR 1\r\n")
        got, quick = bytearray(), []
        started = time.monotonic()
        other = self.pop()
        while not got.endswith(b"\r\n.\r\n"):
            chunk = s.recv(20000)
            self.assertTrue(chunk, "the session ended before the message did")
            got += chunk
            time.sleep(0.1)  # about 200 KB/s
            if len(quick) < 20:
                t = time.monotonic()
                other.retr(2)
                quick.append(time.monotonic() - t)
        self.assertGreater(time.monotonic() - started, 5)  # it was slow
        self.assertLess(max(quick), 1.0)  # the other session was not held up
        text = bytes(got).split(b"+OK\r\n", 3)[3]
        self.assertEqual(text.count(b" a line of the large item"), 50000)
        s.sendall(b"QUIT\r\n")
        other.quit()

    def test_an_empty_mailbox(self):
        self.start()
        p = self.pop(USER + ":S")
        self.assertEqual(p.stat(), (0, 0))
        self.assertEqual(p.list()[1], [])
        p.quit()


class Failures(Gateway):
    def test_an_unreadable_item_is_sent_as_the_error_text_and_kept(self):
        self.start(env={"CXENV_FAIL": "QmeReadWholeItem:1:0x8206"}, items=THREE[:1])
        before = self.listing()
        p = self.pop(USER + ":D")
        reply, lines, _ = p.retr(1)
        self.assertEqual(reply, b"+OK")
        self.assertEqual(len(lines), 1)
        self.assertIn(b"8206", lines[0])
        p.dele(1)
        self.assertEqual(p.quit(), b"+OK Corvex POP3 server signing off")
        self.assertEqual(self.listing(), before)  # still in the in-box, field 740 as it was

    def test_a_failing_calendar_read_refuses_the_login(self):
        self.start(env={"CXENV_FAIL": "QmfReadCalendar:1:0x8206"}, items=THREE[:1])
        p = poplib.POP3("127.0.0.1", 110, timeout=10)
        p.user(USER)
        with self.assertRaises(poplib.error_proto) as e:
            p.pass_(PASSWORD)
        self.assertEqual(e.exception.args[0], b"-ERR Corvex Login Failed")
        self.assertEqual(p.pass_(PASSWORD), b"+OK")  # still in AUTHORIZATION; the next read works
        p.quit()

    def test_a_failing_removal_is_reported_and_the_items_stay(self):
        self.start(env={"CXENV_FAIL": "QmeItemRemoveFldr:1:0x8206"}, items=THREE[:2])
        before = self.listing()
        p = self.pop(USER + ":D")
        p.dele(1)
        p.dele(2)
        with self.assertRaises(poplib.error_proto) as e:
            p.quit()
        self.assertEqual(e.exception.args[0], b"-ERR some deleted messages not removed")
        self.assertEqual(self.listing(), before)

    def test_a_failing_host_login(self):
        self.start(env={"CXENV_FAIL": "QmeLogin:1:0x8206"}, items=THREE[:1])
        p = poplib.POP3("127.0.0.1", 110, timeout=10)
        with self.assertRaises(poplib.error_proto) as e:
            p.user(USER)
        self.assertEqual(e.exception.args[0], b"-ERR Corvex Login Failed")
        with self.assertRaises(poplib.error_proto) as e:
            p.pass_(PASSWORD)
        self.assertEqual(e.exception.args[0], b"-ERR USER must be presented first")
        p.quit()
        self.assertIn("cannot log in to the host message store (code 8206)", log_of(self.host))


class Accounting(Gateway):
    def test_one_line_per_user_name_with_the_messages_retrieved(self):
        self.start(items=THREE, edits=[("50123=0", "50123=1")])
        p = poplib.POP3("127.0.0.1", 110, timeout=10)
        self.assertEqual(p.user("DEMO.PO1.mmuster"), b"+OK")  # accepted, then left for another name
        with self.assertRaises(poplib.error_proto):
            p.user("nobody-here")  # not accepted: no line
        self.assertEqual(p.user(USER), b"+OK")
        self.assertEqual(p.pass_(PASSWORD), b"+OK")
        sizes = [p.retr(n)[2] for n in (1, 2)]
        p.top(3, 0)  # not a whole message
        p.quit()
        acct = os.path.join(self.host.proc_dir, "acct")
        def text():
            if not os.path.exists(acct):
                return b""
            with open(acct, "rb") as f:
                return f.read()

        netns.wait_for(lambda: text().count(b"\r\n") == 2, 10, "two lines")
        lines = [line.split(b",") for line in text().split(b"\r\n")[:-1]]
        self.assertEqual([len(line) for line in lines], [21, 21])
        first, second = lines
        self.assertEqual((first[0], first[6:9], first[14]), (b"O", [b"DEMO", b"PO1", b"mmuster"], b"Pop3 Summary"))
        self.assertEqual(first[16:19], [b"1", b"0", b"0"])  # one, no message, no byte
        self.assertEqual((second[6:9], second[14]), ([b"DEMO", b"PO1", b"jsmith"], b"Pop3 Summary"))
        # Two messages retrieved whole and their rendered sizes; TOP counts nothing.
        self.assertEqual(second[16:19], [b"1", b"2", str(sum(sizes)).encode()])
        self.assertEqual(first[1], b"01/05/26")  # the login day, GMT


class Clients(Gateway):
    def curl(self, *args, check=True):
        r = subprocess.run(["curl", "-sS", "--max-time", "20", *args], capture_output=True, timeout=30)
        if check:
            self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_curl(self):
        self.start(items=THREE)
        base = f"pop3://{USER}:{PASSWORD}@127.0.0.1/"
        p = self.pop()
        scan = p.list()[1]
        wanted = b"\r\n".join(p.retr(1)[1]) + b"\r\n"
        uidl = p.uidl()[1]
        top = p.top(1, 0)[1]
        p.quit()
        self.assertEqual(self.curl(base).stdout, b"".join(line + b"\r\n" for line in scan))
        self.assertEqual(self.curl(base + "1").stdout, wanted)
        self.assertEqual(self.curl("-X", "UIDL", base).stdout, b"".join(line + b"\r\n" for line in uidl))
        self.assertEqual(self.curl("-X", "TOP 1 0", base).stdout, b"".join(line + b"\r\n" for line in top))
        r = self.curl(f"pop3://{USER}:wrong@127.0.0.1/", check=False)
        self.assertEqual(r.returncode, 67, r.stderr)  # login denied

    def test_fetchmail_keeps_its_uidl_list(self):
        self.start(items=THREE)
        out = os.path.join(self.tmp.name, "fetched")
        os.mkdir(out)
        rc = os.path.join(self.tmp.name, "fetchmailrc")
        ids = os.path.join(self.tmp.name, "fetchids")
        mda = os.path.join(self.tmp.name, "mda.sh")
        with open(mda, "w") as f:
            f.write(f'#!/bin/sh\nexec cat > "$(mktemp {out}/m.XXXXXX)"\n')
        os.chmod(mda, 0o755)
        with open(rc, "w") as f:
            f.write(f'poll 127.0.0.1 protocol pop3 port 110 uidl no dns\n'
                    f'  user "{USER}" password "{PASSWORD}" is "{os.environ.get("USER", "root")}" here\n'
                    f'  sslproto "" mda "{mda}"\n')
        os.chmod(rc, 0o600)

        def run(*more):
            env = dict(os.environ, HOME=self.tmp.name, FETCHMAILHOME=self.tmp.name)
            r = subprocess.run(["fetchmail", "-f", rc, "-i", ids, "--nosyslog", "--norewrite", *more],
                               capture_output=True, text=True, env=env, timeout=60)
            self.assertIn(r.returncode, (0, 1), r.stdout + r.stderr)  # 1: no new mail
            return sorted(os.listdir(out))

        def bodies():
            got = []
            for n in sorted(os.listdir(out)):
                with open(os.path.join(out, n), "rb") as f:
                    got.append(email.message_from_bytes(f.read())["Subject"])
            return sorted(got)

        self.assertEqual(len(run("--keep")), 3)
        self.assertEqual(bodies(), sorted(item[0] for item in THREE))
        self.assertEqual(len(run("--keep")), 3)  # the UIDL list says all were seen
        self.put("Fourth item", "four\r\n", 50)
        self.assertEqual(len(run("--keep")), 4)
        self.assertEqual(bodies(), sorted([item[0] for item in THREE] + ["Fourth item"]))
        os.remove(ids)
        run("--nokeep")
        self.assertEqual(self.pop().stat()[0], 0)  # marked in the default mode


if __name__ == "__main__":
    unittest.main()
