"""The POP3 server as a real gateway process (`tolvane /pop3`) in a private
network namespace, port 110, spoken to by python's poplib and raw sockets:
the greeting, the refusals of the login dialogue, a demo user's login and
STAT over items filed with `cxhost store put`, commands of the wrong
state, an overlong line, what the log keeps of secrets, the session limit
and the stop."""
import os
import poplib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "inetconv"))
import netns  # noqa: E402

netns.enter()

from tolvane_test import CXHOST, Host  # noqa: E402

LISTENING = "The POP3 server is listening for clients."


def log_of(host):
    return re.sub(r"\n {18}", "", host.log_text())


class Server(unittest.TestCase):
    def start(self, *args, env=None):
        self.tmp = tempfile.TemporaryDirectory(dir=netns.workdir())
        self.addCleanup(self.tmp.cleanup)
        self.host = Host(self.tmp.name, env_extra=env or {})
        self.host.starts = 0
        self.proc = self.host.start("/pop3", *args)
        self.addCleanup(self.kill)
        netns.wait_for(lambda: LISTENING in log_of(self.host), 15, LISTENING)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def raw(self):
        s = socket.create_connection(("127.0.0.1", 110), 5)
        s.settimeout(5)
        self.addCleanup(s.close)
        f = s.makefile("rb")
        self.assertEqual(f.readline(), b"+OK Corvex POP3 server ready\r\n")
        return s, f

    def ask(self, s, f, line):
        s.sendall(line + b"\r\n")
        return f.readline()

    def test_the_login_dialogue_and_its_refusals(self):
        self.start()
        s, f = self.raw()
        rows = [
            # line, reply
            (b"PASS secret", b"-ERR USER must be presented first\r\n"),
            (b"APOP jsmith 0123456789abcdef", b"-ERR Unknown Command\r\n"),
            (b"CAPA", b"-ERR Unknown Command\r\n"),
            (b"AUTH PLAIN AGpzbWl0aABzZWNyZXQ=", b"-ERR Unknown Command\r\n"),
            (b"STAT", b"-ERR Unknown Command\r\n"),
            (b"RETR 1", b"-ERR Unknown Command\r\n"),
            # The name maps to the host user, who logs in to the post office's store.
            (b"USER DEMO.PO1.jsmith", b"+OK\r\n"),
            (b"PASS:secret", b"-ERR Unknown Command\r\n"),  # the word is "PASS:secret"
            (b"pass secret", b"-ERR Invalid Password\r\n"),
            (b"user x:V3", b"-ERR user not found\r\n"),
            (b"pass secret", b"-ERR USER must be presented first\r\n"),
            (b"NOOP", b"-ERR Unknown Command\r\n"),
        ]
        for line, reply in rows:
            with self.subTest(line=line):
                self.assertEqual(self.ask(s, f, line), reply)
        self.assertEqual(self.ask(s, f, b"QUIT"), b"+OK Corvex POP3 server signing off\r\n")
        self.assertEqual(f.readline(), b"")
        netns.wait_for(lambda: "disconnected" in log_of(self.host), 5, "disconnect")
        log = log_of(self.host)
        for secret in ("secret", "AGpzbWl0aABzZWNyZXQ", "PASS:", "0123456789abcdef"):
            self.assertNotIn(secret, log)
        self.assertIn("POP3 command: USER DEMO.PO1.jsmith", log)
        self.assertIn("POP3 command: AUTH", log)
        self.assertIn("POP3 command: PASS (not shown)", log)

    def test_poplib_sees_the_greeting_the_refusal_and_the_login(self):
        self.start()
        p = poplib.POP3("127.0.0.1", 110, timeout=5)
        self.assertEqual(p.getwelcome(), b"+OK Corvex POP3 server ready")
        self.assertEqual(p.user("DEMO.PO1.jsmith"), b"+OK")
        with self.assertRaises(poplib.error_proto):
            p.pass_("not-the-password")
        self.assertEqual(p.pass_("demo-pass"), b"+OK")  # a wrong password refuses nothing more
        self.assertEqual(p.quit(), b"+OK Corvex POP3 server signing off")

    def test_a_demo_user_logs_in_and_sees_the_mailbox(self):
        self.start()
        for n in range(3):
            r = subprocess.run([CXHOST, "-d", self.host.root, "store", "put", "DEMO", "PO1", "jsmith", "--from",
                                "DEMO/PO1/mmuster", "--subject", f"Item {n}", "--body", "x" * (10 + n)],
                               capture_output=True, text=True, env=self.host.env(), timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
        p = poplib.POP3("127.0.0.1", 110, timeout=5)
        self.assertEqual(p.user("DEMO.PO1.jsmith"), b"+OK")
        self.assertEqual(p.pass_("demo-pass"), b"+OK")  # TRANSACTION from here
        count, octets = p.stat()
        sizes = [int(line.split()[1]) for line in p.list()[1]]
        self.assertEqual(count, 3)
        self.assertEqual(octets, sum(sizes))
        self.assertTrue(all(size > 0 for size in sizes))
        self.assertEqual(p.quit(), b"+OK Corvex POP3 server signing off")

    def test_a_line_of_512_bytes_ends_the_session(self):
        self.start()
        s, f = self.raw()
        s.sendall(b"USER " + b"x" * 507 + b"\r\n")
        try:
            self.assertEqual(f.readline(), b"")  # closed without a reply
        except ConnectionResetError:
            pass  # closed with the rest of the line unread
        s2, f2 = self.raw()
        # 509 + CR LF fits; a name that long is no address of this system
        self.assertEqual(self.ask(s2, f2, b"USER " + b"y" * 504), b"-ERR the address does not belong to this system\r\n")

    def test_the_session_limit_and_the_stop(self):
        self.start("/PT=2")
        a = self.raw()
        b = self.raw()
        c = socket.create_connection(("127.0.0.1", 110), 5)
        self.addCleanup(c.close)
        c.settimeout(1.5)
        with self.assertRaises(socket.timeout):
            c.recv(100)
        self.ask(*a, b"QUIT")
        c.settimeout(5)
        self.assertEqual(c.recv(100), b"+OK Corvex POP3 server ready\r\n")
        # The stop ends both open sessions and closes the port.
        went = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(timeout=20)
        self.assertLess(time.monotonic() - went, 10)
        self.assertEqual(b[1].read(), b"")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", 110), 2).close()

    def test_an_idle_session_is_ended(self):
        self.start(env={"CXENV_TCP_IDLE_MAX": "2"})
        s, f = self.raw()
        went = time.monotonic()
        s.settimeout(10)
        self.assertEqual(f.readline(), b"")
        self.assertTrue(1.5 <= time.monotonic() - went <= 5)


if __name__ == "__main__":
    unittest.main()
