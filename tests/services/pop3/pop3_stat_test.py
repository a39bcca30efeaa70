"""The POP3 status letters 'A' to 'L' after a run of real clients: the test
program (the gateway with its status letters written at every tick) serves
POP3 in a private network namespace; python's poplib and raw sockets make
each counted event a known number of times, with failures injected into the
host login and the item read, a class of service refusing one user, and a
reader that resets its connection in the middle of a long message."""
import os
import poplib
import socket
import struct
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from pop3_retrieval_test import PASSWORD, THREE, USER, Gateway, log_of, netns  # noqa: E402

from tolvane_test import BIN  # noqa: E402

PROG = os.path.join(BIN, "services_pop3_gateway_prog")
BIG = 8 * 1024 * 1024  # more than the sockets on both ends hold


class StatusLetters(Gateway):
    def report(self):
        """The last line the program wrote, as {letter: value}."""
        if not os.path.exists(self.report_path):
            return {}
        with open(self.report_path) as f:
            lines = f.read().splitlines()
        return dict((kv.split("=")[0], int(kv.split("=")[1])) for kv in lines[-1].split()) if lines else {}

    def refuse_mmuster(self):
        """A class of service that refuses POP3 to DEMO/PO1/mmuster."""
        self.cxhost("access", "put", "class", "5001=NoPop")
        self.cxhost("access", "put", "membership", "5001=NoPop", "5000=100", "5009=6", "4097=DEMO", "4098=PO1",
                    "4099=mmuster")
        self.cxhost("access", "put", "settings", "5001=NoPop", "4096=Pop3", "32800=1")

    def test_each_letter_counts_its_events(self):
        self.report_path = os.path.join(netns.workdir(), "pop3-report")
        if os.path.exists(self.report_path):
            os.unlink(self.report_path)
        big = ("big item", ("y" * 1000 + "\r\n") * (BIG // 1002), 50)
        self.start(items=THREE + [big], env={"POP3_PROG_REPORT": self.report_path,
                                             "CXENV_FAIL": "QmeLogin:1:0x8206,QmeReadWholeItem:1:0x8206"},
                   program=PROG, before=self.refuse_mmuster)
        want = dict.fromkeys("CDEFGHIJKL", 0)

        # The first host login fails: 'E'.
        p = poplib.POP3("127.0.0.1", 110, timeout=10)
        with self.assertRaises(poplib.error_proto):
            p.user(USER)
        p.quit()
        want["C"] += 1
        want["E"] += 1

        # An unknown name ('H'), a refused one ('H' and 'J'), a wrong password
        # ('I'); the first item read fails ('F'); RETR and TOP each write a
        # message ('D'), the error text too.
        p = poplib.POP3("127.0.0.1", 110, timeout=10)
        for name in ("nobody@demo.example", "DEMO.PO1.mmuster"):
            with self.assertRaises(poplib.error_proto):
                p.user(name)
        self.assertEqual(p.user(USER), b"+OK")
        with self.assertRaises(poplib.error_proto):
            p.pass_("not-the-password")
        self.assertEqual(p.pass_(PASSWORD), b"+OK")
        # No STAT or LIST: they would render every item. Message 1 is the oldest.
        self.assertIn(b"8206", p.retr(1)[1][0])  # the first read: the error text
        self.assertIn(b"Subject: Second item", b"\r\n".join(p.retr(2)[1]))
        self.assertIn(b"Subject: Third item", b"\r\n".join(p.top(3, 0)[1]))
        p.quit()
        want["C"] += 1
        want["H"] += 2
        want["J"] += 1
        want["I"] += 1
        want["F"] += 1
        want["D"] += 3

        # A line of 512 bytes, and a connection dropped without QUIT: read errors ('K').
        s, f = self.raw()
        s.sendall(b"USER " + b"x" * 507 + b"\r\n")
        try:
            f.read()
        except ConnectionResetError:
            pass  # closed with the rest of the line unread
        s, f = self.raw()
        f.close()  # the file holds the socket open
        s.close()
        want["C"] += 2
        want["K"] += 2

        # A reader that resets its connection while the long item goes out: 'L'.
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(10)
        s.connect(("127.0.0.1", 110))
        f = s.makefile("rb")
        f.readline()
        for line in (b"USER " + USER.encode(), b"PASS " + PASSWORD.encode()):
            s.sendall(line + b"\r\n")
            self.assertEqual(f.readline(), b"+OK\r\n")
        s.sendall(b"RETR 4\r\n")  # the newest: the long one
        self.assertTrue(f.readline().startswith(b"+OK"))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        f.close()
        s.close()  # a reset, the message far from sent
        want["C"] += 1
        want["D"] += 1
        want["L"] += 1

        # All sessions over: every session free again, none active.
        want["A"], want["B"] = 10, 0

        def settled():
            self.host.set_clock(self.host.now + 1)  # a tick
            return self.report() == want

        try:
            netns.wait_for(settled, 20, "the letters")
        except AssertionError:
            self.fail(f"{self.report()} != {want}\n{log_of(self.host)[-1500:]}")


if __name__ == "__main__":
    unittest.main(verbosity=1)
