"""The console of the running gateway on the demo host, under tmux: the
status screen, the exit question, the settings keys (log level, colours kept
in the set file), browsing and searching the log against grep -i, and a stop
by signal that leaves the terminal as it was. Skipped until the build has
the tolvane program."""
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tmux_pane  # noqa: E402

BIN = os.environ.get("TOLVANE_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")
TOLVANE = os.path.join(BIN, "tolvane")
CXHOST = os.path.join(BIN, "cxhost")
STAMP = re.compile(r"^\d\d-\d\d-\d\d \d\d:\d\d:\d\d ")


def newest_log(gateway_dir):
    logs = []
    for root, _, files in os.walk(gateway_dir):
        for name in files:
            if re.fullmatch(r"\d{4}log\.[0-9A-Fa-f]{3}", name):
                logs.append(os.path.join(root, name))
    return max(logs, key=os.path.getmtime) if logs else None


def set_file(gateway_dir):
    for root, _, files in os.walk(gateway_dir):
        if root.endswith(".prc") and "set" in files:
            return os.path.join(root, "set")
    return None


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@unittest.skipUnless(os.path.exists(TOLVANE), "the tolvane program is not built yet")
@unittest.skipUnless(tmux_pane.TMUX, "tmux is not installed (scripts/deps.sh installs it)")
class GatewayConsole(unittest.TestCase):
    def setUp(self):
        self.host = tempfile.mkdtemp(prefix="tolvane-gw-")
        self.addCleanup(shutil.rmtree, self.host, True)
        out = subprocess.run([CXHOST, "init", self.host], capture_output=True, text=True, check=True).stdout
        self.gw = out.strip().split("\n")[-1]
        self.stty = os.path.join(self.host, "stty.txt")

    def start(self):
        cmd = "sh -c '%s /home=%s; stty -a > %s; sleep 30'" % (TOLVANE, self.gw, self.stty)
        self.pane = tmux_pane.Pane(cmd, 80, 25)
        self.addCleanup(self.pane.close)
        self.pane.wait_text("F7 exit", timeout=20)
        return self.pane

    def gateway_pid(self):
        shell = self.pane.pane_pid()
        with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
            return int(f.read().split()[0])

    def wait_ended(self):
        end = time.monotonic() + 30
        while not os.path.exists(self.stty) and time.monotonic() < end:
            time.sleep(0.1)
        time.sleep(0.2)
        self.assertTrue(os.path.exists(self.stty), "the gateway did not end")

    def test_status_screen_and_exit_question(self):
        p = self.start()
        rows = p.screen()
        self.assertTrue(rows[1].startswith("Gateway: "), rows[1])
        self.assertIn("Up 0 days", rows[1])
        self.assertIn("Messages", rows[5])
        pid = self.gateway_pid()
        p.keys("F7")
        p.wait_text("Stop the gateway? (Y/N)")
        p.keys("n")
        p.wait_for(lambda r: "F7 exit" in r[24] and not r[7].startswith("Exit?"))
        self.assertEqual(self.gateway_pid(), pid, "n keeps the same process running")
        p.keys("F7")
        p.wait_text("Stop the gateway? (Y/N)")
        p.keys("y")
        self.wait_ended()

    def test_settings_log_level_and_colours_saved(self):
        p = self.start()
        set_path = set_file(self.gw)
        before = read_bytes(set_path) if set_path else b""
        words = p.level_steps(4)
        self.assertEqual(words[2], "Diagnostic", "the third step is level 0")
        p.keys("F6")
        time.sleep(0.5)
        set_path = set_file(self.gw)
        self.assertIsNotNone(set_path, "the set file exists")
        self.assertNotEqual(read_bytes(set_path), before, "F6 saved the set file")
        p.keys("Escape", "F7", "y")
        self.wait_ended()

    def test_browse_and_search_match_grep(self):
        p = self.start()
        log = newest_log(self.gw)
        self.assertIsNotNone(log)
        with open(log, encoding="latin-1") as f:
            text = f.read()
        words = collections.Counter(w.lower() for w in re.findall(r"[A-Za-z]{5,}", text))
        word = next(w for w, n in words.most_common() if n >= 2)
        p.keys("F9")
        p.wait_text("Log: browsing")
        p.keys("Home", "Home", "Up")
        first = p.row(13)
        p.keys("PgDn")
        p.wait_for(lambda r: r[12].rstrip() != first)
        p.keys("Home", "Home", "Up")
        p.wait_for(lambda r: r[12].rstrip() == first)
        grep = subprocess.run(["grep", "-i", word, log], capture_output=True, text=True, errors="replace").stdout
        expected = [line[:60] for line in grep.replace("\r", "").split("\n") if STAMP.match(line)]
        expected = [e for e in expected if e[:60] != first[:60]]  # a forward search passes over the top line
        found = []
        for i in range(len(expected)):
            p.keys("F2")
            if i == 0:
                p.wait_text("Find forward:")
                p.keys(word.upper())
            old = p.row(13)
            p.keys("Enter")
            p.wait_for(lambda r: r[12].rstrip() != old or i > 0 and expected[i] == expected[i - 1])
            found.append(p.row(13)[:60])
        self.assertEqual(found, expected)
        p.keys("Escape", "F7", "y")
        self.wait_ended()

    def test_signal_stop_restores_the_terminal(self):
        p = self.start()
        os.kill(self.gateway_pid(), signal.SIGTERM)
        seen = False
        end = time.monotonic() + 20
        while time.monotonic() < end and not os.path.exists(self.stty):
            if any("The gateway is stopping:" in r for r in p.screen()):
                seen = True
                break
            time.sleep(0.02)
        self.assertTrue(seen, "the signal-stop text was shown")
        self.wait_ended()
        with open(self.stty) as f:
            modes = f.read().split()
        self.assertIn("icanon", modes)
        self.assertIn("echo", modes)
        self.assertEqual(p.display("#{cursor_flag}"), "1")


if __name__ == "__main__":
    unittest.main(verbosity=2)
