"""scripts/run.sh, the front door of `make run`: SIGTERM or SIGINT to the
script stops the gateway cleanly with its stop lines written, and no gateway
is left behind holding the instance lock (a second start finds it free). The
demo password drawn by the first run is kept in a mode-0600 file."""
import glob
import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inetconv"))
import tolvane_test as tv  # noqa: E402  wait_for and the log's start and stop lines

BIN = tv.BIN
SOURCE = os.environ.get("TOLVANE_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))
RUN = os.path.join(SOURCE, "scripts", "run.sh")
STARTED = tv.STARTED
STOPPED = tv.STOPPED
wait_for = tv.wait_for


def gateway_children(pid):
    """The script's children that are the gateway (the delivery daemon runs beside it)."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            kids = [int(p) for p in f.read().split()]
    except OSError:
        return []
    found = []
    for kid in kids:
        try:
            with open(f"/proc/{kid}/cmdline", "rb") as f:
                if f.read().split(b"\0")[0].endswith(b"tolvane"):
                    found.append(kid)
        except OSError:
            pass
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except OSError:
        return False


class RunScript(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.demo = os.path.join(self.tmpdir.name, "demo")
        self.out_path = os.path.join(self.tmpdir.name, "out.txt")

    def tearDown(self):
        self.tmpdir.cleanup()

    def log_text(self):
        text = ""
        for name in sorted(glob.glob(os.path.join(self.demo, "gateways", "tolvane", "000.prc", "*log.*"))):
            with open(name, errors="replace") as f:
                text += f.read()
        return text

    def out(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def start(self):
        # POP3 and SMTP on free loopback ports: these runs share the machine's network.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            smtp_port = s.getsockname()[1]
        env = dict(os.environ, TOLVANE_DEMO=self.demo, TOLVANE_BIN=BIN, TZ="UTC", CXENV_TCP_PORT_POP3="0",
                   CXENV_TCP_PORT_SMTP=str(smtp_port), CXENV_TCP_BIND="127.0.0.1")
        env.pop("CXHOST_DEMO_PASSWORD", None)
        with open(self.out_path, "ab") as out:
            proc = subprocess.Popen(["bash", RUN], stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                    env=env, start_new_session=True)
        self.addCleanup(lambda: proc.poll() is None and os.killpg(proc.pid, signal.SIGKILL))
        starts = 0 if not os.path.isdir(self.demo) else self.log_text().count(STARTED)
        self.assertTrue(wait_for(lambda: self.log_text().count(STARTED) > starts or proc.poll() is not None),
                        self.out())
        self.assertIsNone(proc.poll(), self.out())
        gateways = gateway_children(proc.pid)
        self.assertEqual(len(gateways), 1, gateways)
        return proc, gateways[0]

    def test_a_signal_to_the_script_stops_the_gateway_with_its_stop_lines(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name):
                proc, gw = self.start()
                os.kill(proc.pid, sig)
                self.assertEqual(proc.wait(timeout=30), 0, self.out())
                self.assertFalse(alive(gw), "the gateway outlived the script")
                text = self.log_text()
                lines = [line for line in text.splitlines() if line.strip() and not line.startswith("-=-=")]
                self.assertIn(STOPPED, lines[-1], text[-600:])
        # The second start found the lock free: the first gateway had let it go.
        self.assertEqual(self.log_text().count(STARTED), 2)

    def test_the_drawn_demo_password_is_kept_for_its_owner_only(self):
        proc, _ = self.start()
        os.kill(proc.pid, signal.SIGTERM)
        proc.wait(timeout=30)
        path = os.path.join(self.demo, "demo-password")
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        with open(path) as f:
            pw = f.read().strip()
        self.assertIn(f"password of the demo users: {pw} ", self.out())
        self.assertEqual(os.stat(os.path.join(self.demo, "cxdir.txt")).st_mode & 0o777, 0o600)


if __name__ == "__main__":
    unittest.main(verbosity=2)
