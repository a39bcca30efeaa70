"""The SMTP daemon as a real gateway process in the network test harness's
namespaces: its start-up failures, its host name in the greeting, the receive
slots and the stop."""
import os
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

from tolvane_test import BIN, Host  # noqa: E402

PROG = os.path.join(BIN, "services_smtp_gateway_prog")
LISTENING = "The SMTP daemon listens on port 25."
GREETING = b"220 gw.test Tolvane 5.2 Ready\r\n"


def log_of(host):
    # Long log lines are wrapped onto indented lines: join them again.
    return re.sub(r"\n {18}", "", host.log_text())


class Daemon(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(dir=netns.workdir())
        self.addCleanup(self.tmp.cleanup)
        self.report = os.path.join(self.tmp.name, "report")
        self.host = Host(self.tmp.name, program=PROG, env_extra={"GATEWAY_PROG_REPORT": self.report})
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()

    def start(self, *args):
        self.seen = log_of(self.host).count(LISTENING)
        p = self.host.start("/smtp", *args)
        self.procs.append(p)
        self.assertTrue(self.host.wait_started(p), log_of(self.host))
        return p

    def wait_listening(self):
        netns.wait_for(lambda: log_of(self.host).count(LISTENING) > self.seen, 10, LISTENING)

    def wait_log(self, text, seconds=10):
        netns.wait_for(lambda: text in log_of(self.host), seconds, text)

    def stats(self):
        if not os.path.exists(self.report):
            return {}
        with open(self.report) as f:
            lines = f.read().splitlines()
        return dict(item.split("=") for item in lines[-1].split()) if lines else {}

    def connect(self):
        c = socket.create_connection((netns.OWN_ADDRESS, 25), 5)
        c.settimeout(5)
        return c

    def test_start_up_failures_are_logged_and_the_gateway_runs_on(self):
        other = tempfile.mkdtemp(dir=self.tmp.name)
        rows = [
            (["/SMTPHOME=" + "/" + "h" * 249], "is not the gateway's home"),
            ([f"/SMTPHOME={other}"], f"The SMTP spool root {other} is not the gateway's home"),
            (["/SD=31", "/RD=34"], "SD and RD together allow more than 64 threads"),
            (["/USEDIALUP"], "Dial-up is switched off"),
        ]
        for args, text in rows:
            with self.subTest(args=args[0][:20]):
                p = self.start(*args)
                self.wait_log(text)
                self.assertIsNone(p.poll())
                self.assertEqual(self.host.stop(p), 0)
                self.assertNotIn(LISTENING, log_of(self.host))
        # The same home by another name is the home.
        link = os.path.join(self.tmp.name, "same")
        os.symlink(self.host.gw, link)
        p = self.start(f"/SMTPHOME={link}")
        self.wait_listening()
        self.assertEqual(self.host.stop(p), 0)

    def test_a_port_in_use_gives_its_entry(self):
        ls = socket.socket()
        ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        ls.bind(("0.0.0.0", 25))
        ls.listen(1)
        with ls:
            p = self.start()
            self.wait_log("The SMTP daemon cannot listen on port 25")
            self.assertIsNone(p.poll())
            self.assertEqual(self.host.stop(p), 0)

    def test_a_read_only_home_gives_its_entry(self):
        # A home whose spool tree exists, bind-mounted read-only (in this
        # test's own mount namespace).
        home = os.path.join(self.tmp.name, "spool")
        for sub in ("result", "send", "receive", "defer/work"):
            os.makedirs(os.path.join(home, sub))
        subprocess.run(["mount", "--bind", home, home], check=True)
        try:
            subprocess.run(["mount", "-o", "remount,ro,bind", home], check=True)
            p = self.start(f"/dhome={home}")
            self.wait_log(f"The SMTP spool directories in {home} cannot be written")
            self.assertIsNone(p.poll())
            self.assertEqual(self.host.stop(p), 0)
        finally:
            subprocess.run(["umount", "-l", home], check=False)

    def test_a_receive_file_left_half_written_is_removed_at_start(self):
        receive = os.path.join(self.host.gw, "receive")
        os.makedirs(receive, exist_ok=True)
        for name, text in (("x1234abcd.001", b"MAIL FROM:<a@b.test>\r\n"), ("1234abcd.002", b"complete")):
            with open(os.path.join(receive, name), "wb") as f:
                f.write(text)
        self.start()
        self.wait_listening()
        # The complete one is the inbound pass's; the other never got a 250.
        self.assertEqual(sorted(os.listdir(receive)), ["1234abcd.002"])

    def test_the_greeting_names_the_official_host_name(self):
        for hostname, hosts, name in [
            ("gwhost", [("198.18.0.1", "gw.example.test", "gwhost")], "gw.example.test"),
            ("nowhere", [], "demo.example"),
        ]:
            with self.subTest(hostname=hostname):
                socket.sethostname(hostname)
                netns.hosts(hosts)
                p = self.start()
                self.wait_listening()
                with self.connect() as c:
                    self.assertEqual(c.makefile("rb").readline(), f"220 {name} Tolvane 5.2 Ready\r\n".encode())
                self.assertEqual(self.host.stop(p), 0)
        netns.hosts([])

    def test_receive_slots_and_the_stop(self):
        p = self.start("/SD=2", "/RD=4", "/HN=gw.test")
        self.wait_listening()
        clients = [self.connect() for _ in range(6)]
        greeted = []
        for c in clients[:5]:
            greeted.append(c.makefile("rb").readline())
        self.assertEqual(greeted, [GREETING] * 5)
        sixth = clients[5]
        sixth.settimeout(0.7)
        with self.assertRaises(socket.timeout):
            sixth.recv(100)
        netns.wait_for(lambda: self.stats().get("3") == "5" and self.stats().get("1") == "0", 5, "5 receivers")
        clients[0].close()
        sixth.settimeout(5)
        self.assertEqual(sixth.makefile("rb").readline(), GREETING)
        for c in clients[1:]:
            c.close()
        netns.wait_for(lambda: self.stats().get("3") == "0", 5, "no receivers")
        held = [self.connect() for _ in range(3)]
        for c in held:
            c.makefile("rb").readline()
        t = time.monotonic()
        open(os.path.join(self.host.proc_dir, "shutdown"), "w").close()
        self.host.set_clock(self.host.now + 15)
        self.assertEqual(p.wait(timeout=10), 0)
        self.assertLess(time.monotonic() - t, 2.5)
        for c in held:
            c.close()
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection((netns.OWN_ADDRESS, 25), 2)
        self.assertNotIn("did not end within 60 seconds", log_of(self.host))


if __name__ == "__main__":
    unittest.main()
