"""kill -9 of a gateway while it delivers, defers and reports: 100 send files
with recipients the exchanger answers 250, 450 and 550, the gateway killed
at 10 random moments and started again, then the clock moved past every
retry with the exchanger taking the greylisted. No 250 or 450 recipient goes
without its message, no 550 recipient without a notice, and nothing is left
in "send", "result" or "defer" but unfinished writes of a kill."""
import os
import random
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "inetconv"))
import netns  # noqa: E402

netns.enter()

from results_gateway import MX, SENDER_MX, Gateway, send_file  # noqa: E402

MESSAGES = 100
KILLS = 10


def left_over(gw, sub):
    """Files of a directory other than a kill's unfinished writes (a hidden
    temporary of the file layer, an "x" send file the start-up sweep takes
    after an hour)."""
    return [n for n in gw.files(sub) if not n.startswith(".cxtmp.") and not (sub == "send" and n.startswith("x"))]


class Soak(unittest.TestCase):
    def test_kills_lose_nothing(self):
        rng = random.Random(43)
        with netns.Dns([("MX", "sender.test", 10, "mx.sender.test"), ("A", "mx.sender.test", SENDER_MX)],
                       ["sender.test"]), netns.Mx(MX) as mx, netns.Mx(SENDER_MX) as sender_mx:
            replies = {}
            for i in range(MESSAGES):
                replies[f"grey{i}@x.test"] = "450 4.7.1 later"
                replies[f"bad{i}@x.test"] = "550 5.1.1 no such user"
            mx.set_replies(replies)
            gw = Gateway(self)
            self.addCleanup(gw.stop)
            for i in range(MESSAGES):
                gw.put(send_file(f"[{MX}]", [f"ok{i}@x.test", f"grey{i}@x.test", f"bad{i}@x.test"]))
            gw.start("/SD=4")
            for _ in range(KILLS):
                time.sleep(rng.uniform(0.05, 1.0))
                gw.proc.kill()
                gw.proc.wait()
                gw.start("/SD=4")
            netns.wait_for(lambda: not left_over(gw, "send") and not left_over(gw, "result"), 120, "first round settled")
            # Now the exchanger takes the greylisted; the refused stay refused.
            mx.set_replies({k: v for k, v in replies.items() if k.startswith("bad")})

            def moved_on():
                gw.host.set_clock(gw.host.now + 60)
                return not left_over(gw, "defer") and not left_over(gw, "send") and not left_over(gw, "result")

            netns.wait_for(moved_on, 240, "every deferral delivered")
            gw.stop()
            delivered = {r for m in mx.messages() for r in m.recipients}
            for i in range(MESSAGES):
                self.assertIn(f"ok{i}@x.test", delivered)
                self.assertIn(f"grey{i}@x.test", delivered)
            self.assertFalse({r for r in delivered if r.startswith("bad")})
            reported = b"".join(n.data for n in sender_mx.messages())
            for i in range(MESSAGES):
                self.assertIn(f"\tbad{i}@x.test (550 5.1.1 no such user)".encode(), reported)
            for sub in ("send", "result", "defer"):
                self.assertEqual(left_over(gw, sub), [], sub)


if __name__ == "__main__":
    unittest.main()
