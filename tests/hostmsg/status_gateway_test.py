"""Statuses and deferred users with a running gateway: the test gateway
program on a demo host with the file clock, host messages sent with
`cxhost send`, the statuses taken from the host's input queue with
`cxhost drain`, the held-queue directory and the deferred-delivery store read
back with Python's own sqlite3 and struct."""
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inetconv"))
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes
from msgfile_gateway_test import HeldCase  # noqa: E402  the held-queue helpers

GIVEN_UP = "field 131 type 4: 8388608"


class Statuses(HeldCase):
    def send_to(self, *to):
        r = subprocess.run([tv.CXHOST, "-d", self.h.root, "send", "--from", "jsmith", "--to", *to, "--subject", "s",
                            "--body", "text"], capture_output=True, text=True, env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def drained(self):
        """Takes the host's input queue; the texts of everything filed so far."""
        r = subprocess.run([tv.CXHOST, "-d", self.h.root, "drain"], capture_output=True, text=True, env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        texts = []
        for root, _, files in os.walk(os.path.join(self.h.root, "drain")):
            for f in sorted(files):
                if f.endswith(".txt"):
                    with open(os.path.join(root, f), errors="replace") as t:
                        texts.append(t.read())
        return texts

    def test_a_deferred_user_travels_on_in_a_copy_and_is_handled_once(self):
        self.host("out-defer-second", {"GATEWAY_PROG_DEFER_SECONDS": "600"})
        self.send_to("a@example.com", "b@example.com", "c@example.com")
        self.start()
        self.assertTrue(tv.wait_for(lambda: len(self.report()) == 5 and not self.queued(), 20), self.out())
        user = "user INTERNET TOLVANE %s@example.com deliver 1 type 1"
        self.assertEqual(self.report()[1:], [user % "a", user % "b", "deferred INTERNET TOLVANE b@example.com rc 0",
                                             user % "c"])
        # One copy, its entry without extra data.
        self.assertTrue(tv.wait_for(lambda: len(self.held()) == 1 and len(self.entries()) == 1), self.log())
        self.assertEqual([e[1:] for e in self.entries()], [(242, 0)])
        self.h.set_clock(self.h.now + 601)
        self.assertTrue(tv.wait_for(lambda: len(self.report()) == 9, 20), self.report())
        # The copy comes back with b alone to deliver to; a and c are only
        # listed. Over both passes each is delivered to once (b of the first
        # pass was deferred).
        self.assertEqual(self.report()[6:], [(user % "a").replace("deliver 1", "deliver 0"), user % "b",
                                             (user % "c").replace("deliver 1", "deliver 0")])
        delivered = [r for r in self.report() if r.startswith("user") and "deliver 1" in r]
        self.assertEqual(sorted(delivered[:1] + delivered[2:]), [user % "a", user % "b", user % "c"])
        self.assertTrue(tv.wait_for(lambda: not self.held() and not self.entries()), self.held())
        self.assertFalse(any(GIVEN_UP in t for t in self.drained()))
        self.stop_all()

    def test_the_last_try_tells_the_sender_once(self):
        self.host("out-fail")
        self.send()
        self.start()
        self.assertTrue(tv.wait_for(lambda: len(self.report()) == 2, 20), self.out())
        self.assertTrue(self.advance_until(lambda: self.problems()), self.log())
        self.assertTrue(tv.wait_for(lambda: any(GIVEN_UP in t for t in self.drained()), 10), self.log())
        texts = self.drained()
        self.assertEqual(sum(GIVEN_UP in t for t in texts), 1, texts)
        self.assertTrue(all("item kind 156" in t for t in texts if GIVEN_UP in t), texts)
        self.stop_all()


if __name__ == "__main__":
    unittest.main()
