"""The result pass on its other roads: a correlated failure back to the host
sender, a truncated send file, a stop in the middle of a large message and
its retry, notices without MIME or routed by "route.cfg" (see results_test)."""
import os
import re
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "inetconv"))
import netns  # noqa: E402

netns.enter()

from results_gateway import (BIN, MX, SENDER_MX, T0, Gateway, GatewayCase, log_of, notice_of,  # noqa: E402
                             send_file, text_of)


class Roads(GatewayCase):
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
        # The failure text: the refused command joined to the reply.
        self.assertIn(" text 'RCPT TO:<bob@refuse.test>\\xCC550 5.1.1 bob is gone'", status)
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
