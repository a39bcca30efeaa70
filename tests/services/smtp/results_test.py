"""What the mail exchangers answered reaches the sender: a real `tolvane /smtp`
on a `cxhost init` host under the clock file, in the network test harness,
delivers send files to aiosmtpd exchangers that answer 250, 450 or 550 per
recipient; the result pass then deletes, defers (due times read from the
deferred store with python3 sqlite3) or reports, and the notices that reach
the sender's exchanger (found through dnsmasq) are parsed with python3 email."""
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


class Results(GatewayCase):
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



if __name__ == "__main__":
    unittest.main()
