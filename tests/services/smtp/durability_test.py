"""kill -9 of a receiving gateway under load loses no message that got its
"250 Ok": smtp-source and python senders load the server, the process is
killed at a random moment and started again, three times; then every
acknowledged message is found whole in a receive file, and no receive file
under its final name lacks its last line."""
import os
import random
import re
import signal
import smtplib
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

from tolvane_test import BIN, Host  # noqa: E402

PROG = os.path.join(BIN, "services_smtp_gateway_prog")
LISTENING = "The SMTP daemon listens on port 25."
TRAILER = re.compile(rb"trailer (\S+)\r\n$")
ROUNDS = 3
SENDERS = 6


class RealClockHost(Host):
    def env(self):
        env = super().env()
        env.pop("CXENV_CLOCK_FILE", None)
        return env


class Senders:
    """Python senders that record the id of every message that got its 250."""

    def __init__(self):
        self.acked = set()
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = [threading.Thread(target=self.run, args=(n,)) for n in range(SENDERS)]

    def run(self, n):
        i = 0
        while not self.stop.is_set():
            try:
                with smtplib.SMTP("127.0.0.1", 25, timeout=5) as s:
                    s.helo("load.test")
                    while not self.stop.is_set():
                        i += 1
                        mid = f"{os.getpid()}.{n}.{i}.{time.monotonic_ns()}"
                        body = (f"Message-Id: <{mid}@load.test>\r\nSubject: load\r\n\r\n" + "x" * (i % 3000) +
                                f"\r\ntrailer {mid}\r\n")
                        s.sendmail("a@load.test", ["b@gw.test"], body.encode())
                        with self.lock:
                            self.acked.add(mid)
            except (OSError, smtplib.SMTPException):
                time.sleep(0.05)  # the gateway is gone for now: try again

    def start(self):
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join()


class Durability(unittest.TestCase):
    def test_kill_under_load_loses_no_acknowledged_message(self):
        rng = random.Random(int(time.time()))
        with tempfile.TemporaryDirectory(dir=netns.workdir()) as tmp:
            host = RealClockHost(tmp, program=PROG)
            receive = os.path.join(host.gw, "receive")
            acked = set()
            for _ in range(ROUNDS):
                seen = host.log_text().count(LISTENING)
                p = host.start("/smtp", "/RD=30", "/SD=1", "/HN=gw.test")
                netns.wait_for(lambda: host.log_text().count(LISTENING) > seen, 15, LISTENING)
                source = subprocess.Popen(["smtp-source", "-s", "10", "-m", "100000", "-l", "2048", "-f", "s@load.test",
                                           "-t", "b@gw.test", "127.0.0.1:25"], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                senders = Senders()
                senders.start()
                time.sleep(rng.uniform(0.8, 2.5))
                p.send_signal(signal.SIGKILL)
                p.wait()
                senders.finish()
                source.kill()
                source.wait()
                acked |= senders.acked
            self.assertGreater(len(acked), 20)
            stored = set()
            for name in os.listdir(receive):
                if name.startswith("x"):
                    continue  # half-written when the process died: never acknowledged
                with open(os.path.join(receive, name), "rb") as f:
                    data = f.read()
                if not data.startswith(b"mail FROM:<a@load.test>\r\n"):
                    continue  # smtp-source's messages carry no trailer
                m = TRAILER.search(data)
                self.assertIsNotNone(m, f"{name} lacks its last line")
                self.assertIn(f"Message-Id: <{m.group(1).decode()}@load.test>".encode(), data)
                stored.add(m.group(1).decode())
            self.assertEqual(acked - stored, set())


if __name__ == "__main__":
    unittest.main()
