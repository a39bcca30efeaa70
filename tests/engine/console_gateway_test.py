"""The console of the running gateway on the demo host, under tmux: the
status screen, the exit question, the settings keys (log level, colours kept
in the set file, statistics reset), browsing and searching the log against
grep -i, a stop by signal that leaves the terminal as it was, and no console
at all when standard input is no terminal. Skipped until the build has the
tolvane program."""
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tmux_pane  # noqa: E402

BIN = os.environ.get("TOLVANE_BIN") or os.path.join(HERE, "..", "..", "build", "bin")
TOLVANE = os.path.join(BIN, "tolvane")
CXHOST = os.path.join(BIN, "cxhost")
STATS_FILES = os.path.join(HERE, "stats_files.py")
SCHEME_ITEM = "8003"


def newest_log(gateway_dir):
    logs = []
    for root, _, files in os.walk(gateway_dir):
        for name in files:
            if re.fullmatch(r"\d{4}log\.[0-9A-Fa-f]{3}", name):
                logs.append(os.path.join(root, name))
    return max(logs, key=os.path.getmtime) if logs else None


def process_file(gateway_dir, name):
    for root, _, files in os.walk(gateway_dir):
        if root.endswith(".prc") and name in files:
            return os.path.join(root, name)
    return None


def stats_tool(command, path):
    out = subprocess.run([sys.executable, STATS_FILES, command, path], capture_output=True, text=True).stdout
    return [line.split() for line in out.splitlines()]


def saved_scheme(gateway_dir):
    path = process_file(gateway_dir, "set")
    if not path:
        return None
    for words in stats_tool("read-set", path):
        if words[:2] == ["item", SCHEME_ITEM]:
            return int.from_bytes(bytes.fromhex(words[3]), "little")
    return None


def stat_fields(gateway_dir):
    path = process_file(gateway_dir, "stat")
    return {w[0]: int(w[1]) for w in stats_tool("read-stat", path) if len(w) == 2} if path else {}


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def until(predicate, timeout=5.0, what="the condition"):
    end = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= end:
            raise AssertionError("%s did not come within %.0f s" % (what, timeout))
        time.sleep(0.05)


class DemoHost(unittest.TestCase):
    def setUp(self):
        self.host = tempfile.mkdtemp(prefix="tolvane-gw-")
        self.addCleanup(shutil.rmtree, self.host, True)
        out = subprocess.run([CXHOST, "init", self.host], capture_output=True, text=True, check=True).stdout
        self.gw = out.strip().split("\n")[-1]
        self.stty = os.path.join(self.host, "stty.txt")
        self.stream = os.path.join(self.host, "terminal.out")


@unittest.skipUnless(os.path.exists(TOLVANE), "the tolvane program is not built yet")
@unittest.skipUnless(tmux_pane.TMUX, "tmux is not installed (scripts/deps.sh installs it)")
class GatewayConsole(DemoHost):
    def start(self, *switches):
        # After the gateway the shell notes the terminal's modes; it prints
        # nothing, so the screen stays as the gateway left it.
        cmd = "sh -c '%s /home=%s %s; stty -a > %s; sleep 30'" % (TOLVANE, self.gw, " ".join(switches), self.stty)
        self.pane = tmux_pane.Pane(cmd, 80, 25)
        self.addCleanup(self.pane.close)
        self.pane.wait_text("F7 exit", timeout=20)
        return self.pane

    def gateway_pid(self):
        shell = self.pane.pane_pid()
        with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
            return int(f.read().split()[0])

    def wait_ended(self):
        until(lambda: os.path.exists(self.stty) and os.path.getsize(self.stty) > 0, 20, "the end of the gateway")

    def assert_terminal_restored(self):
        with open(self.stty) as f:
            modes = f.read().split()
        self.assertIn("icanon", modes)
        self.assertIn("echo", modes)
        self.assertEqual(self.pane.display("#{cursor_flag}"), "1", "the cursor is shown again")

    def test_status_screen_and_exit_question(self):
        p = self.start()
        rows = p.screen()
        self.assertIn("tolvane 1.0 - Internet mail gateway", rows[0])
        self.assertTrue(rows[1].startswith("Gateway: DEMO.TOLVANE"), rows[1])
        self.assertIn("Up 0 days 0 h 0 min", rows[1], "the uptime is there from the first screen")
        self.assertRegex(rows[5], r"Messages\s+0\s+0\s+0\s+0")
        pid = self.gateway_pid()
        p.keys("F7")
        p.wait_text("Stop the gateway? (Y/N)")
        self.assertTrue(p.row(8).startswith("Exit?"), p.row(8))
        p.keys("n")
        p.wait_for(lambda r: "F7 exit" in r[24] and not r[7].startswith("Exit?"))
        self.assertEqual(self.gateway_pid(), pid, "n keeps the same process running")
        p.keys("F7")
        p.wait_text("Stop the gateway? (Y/N)")
        p.keys("y")
        self.wait_ended()
        self.assert_terminal_restored()
        self.assertFalse(any("F7 exit" in r for r in p.screen()), "a normal end clears the screen")
        self.assertGreaterEqual(stat_fields(self.gw).get("c0", 0), 1, "without F8 the start is counted")

    def test_settings_level_colours_and_statistics_reset(self):
        p = self.start("/loglevel=minimal")
        scheme = until(lambda: saved_scheme(self.gw) is not None and [saved_scheme(self.gw)], what="the set file")[0]
        self.assertEqual(p.level_steps(4), ["Normal", "Verbose", "Diagnostic", "Minimal"])
        p.keys("F6")
        until(lambda: saved_scheme(self.gw) == (scheme + 1) % 8, what="the next colour scheme in the set file")
        p.wait_text("F2 log level")
        p.keys("F8")
        p.wait_text("F2 log level")
        p.keys("Escape")
        p.wait_text("F7 exit")
        p.keys("F7", "y")
        self.wait_ended()
        fields = stat_fields(self.gw)
        self.assertEqual(fields.get("c0"), 0, "F8 reset the start count")
        self.assertEqual(saved_scheme(self.gw), (scheme + 1) % 8, "the scheme stays saved at the end")

    def test_browse_and_search_match_grep(self):
        p = self.start()
        log = newest_log(self.gw)
        self.assertIsNotNone(log)
        with open(log, encoding="latin-1") as f:
            text = f.read()
        words = collections.Counter(w.lower() for w in re.findall(r"[A-Za-z]{5,}", text))
        word = next(w for w, n in words.most_common() if n >= 3)
        p.keys("F9")
        p.wait_text("Log: browsing")
        first = text.replace("\r", "").split("\n")[0][:80].rstrip()
        p.keys("Home", "Home", "Up")
        p.wait_for(lambda r: r[12].rstrip() == first)
        p.keys("PgDn")
        p.wait_for(lambda r: r[12].rstrip() != first)
        p.keys("Home", "Home", "Up")
        p.wait_for(lambda r: r[12].rstrip() == first)
        # The window shows the file's own lines (a long text continues on
        # lines of its own), so grep's lines are what the search must find;
        # a forward search passes over the top line, the file's first.
        grep = subprocess.run(["grep", "-n", "-i", word, log], capture_output=True, text=True,
                              errors="replace").stdout
        expected = []
        for hit in grep.splitlines():
            number, line = hit.split(":", 1)
            if number != "1":
                expected.append(line.replace("\r", "")[:60].rstrip())
        self.assertGreaterEqual(len(expected), 2)
        found = []
        for i in range(len(expected)):
            p.keys("F2")
            p.wait_text("Find forward:")
            if i == 0:
                p.keys(word.upper())
            p.keys("Enter")
            rows = p.wait_for(lambda r: "Log: browsing" in r[11])
            found.append(rows[12][:60].rstrip())
        self.assertEqual(found, expected)
        p.keys("Escape", "F7", "y")
        self.wait_ended()

    def test_signal_stop_shows_its_text_and_restores_the_terminal(self):
        p = self.start()
        p.record(self.stream)
        until(lambda: os.path.exists(self.stream), 10, "the recorder")  # its shell opened the file
        os.kill(self.gateway_pid(), signal.SIGTERM)
        self.wait_ended()
        written = read_bytes(self.stream)
        shown = written.find(b"The gateway is stopping:")
        self.assertGreaterEqual(shown, 0, "the signal-stop text was written")
        self.assertGreater(written.rfind(b"\x1b[?25h"), shown, "the cursor came back after the text")
        self.assertTrue(any("The gateway is stopping:" in r for r in p.screen()), "the text stays for the operator")
        self.assert_terminal_restored()


@unittest.skipUnless(os.path.exists(TOLVANE), "the tolvane program is not built yet")
@unittest.skipUnless(tmux_pane.TMUX, "tmux is not installed (scripts/deps.sh installs it)")
class NoConsole(DemoHost):
    """Standard input from /dev/null: no keys can come, so the console is off
    whether standard output is the terminal or a file."""

    def run_gateway(self, output_to_file):
        out = os.path.join(self.host, "stdout.txt")
        redirect = "> %s 2>&1" % out if output_to_file else ""
        cmd = "sh -c '%s /home=%s < /dev/null %s; echo $? > %s; sleep 30'" % (TOLVANE, self.gw, redirect, self.stty)
        pane = tmux_pane.Pane(cmd, 80, 25)
        self.addCleanup(pane.close)
        pane.record(self.stream)
        until(lambda: os.path.exists(self.stream) and newest_log(self.gw) and b"Idle" in read_bytes(newest_log(self.gw))
              or self.ended(), 20, "the gateway at work")
        self.assertFalse(self.ended(), "the gateway runs without a terminal for its keys")
        shell = pane.pane_pid()
        with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
            os.kill(int(f.read().split()[0]), signal.SIGTERM)
        until(self.ended, 10, "the end of the gateway")
        written = read_bytes(self.stream)
        if output_to_file:
            written += read_bytes(out)
        return written

    def ended(self):
        return os.path.exists(self.stty) and os.path.getsize(self.stty) > 0

    def test_no_escape_sequence_and_no_wait(self):
        for to_file in (False, True):
            with self.subTest(output_to_file=to_file):
                if to_file:
                    self.setUp()
                self.assertNotIn(b"\x1b", self.run_gateway(to_file))


if __name__ == "__main__":
    unittest.main(verbosity=2)
