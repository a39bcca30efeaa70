"""The status screen and the console keys on a real terminal: console-probe
runs the screens and the key dispatcher in a tmux pane; the keys are the
escape sequences a terminal sends. Also the plain mode: standard input from
/dev/null and output to a pipe get no escape sequence and never wait."""
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tmux_pane  # noqa: E402

BIN = os.environ.get("TOLVANE_BIN") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")
PROBE = os.path.join(BIN, "console-probe")


def result(path):
    with open(path) as f:
        return dict(kv.split("=") for kv in f.read().split())


def top_line(pane):
    """Number of the log line on the log window's top row (row 13)."""
    m = re.search(r"line (\d{3})", pane.row(13))
    return int(m.group(1)) if m else -1


@unittest.skipUnless(tmux_pane.TMUX, "tmux is not installed (scripts/deps.sh installs it)")
class ProbeOnATerminal(unittest.TestCase):
    def start(self, cols=80, rows=25, wrap=None):
        self.pane = None
        dirname = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tolvane-probe-%d-%d" % (os.getpid(), time.time_ns()))
        os.makedirs(dirname)
        self.addCleanup(shutil.rmtree, dirname, True)
        self.log = os.path.join(dirname, "probe.log")
        self.res = os.path.join(dirname, "probe.res")
        cmd = "%s %s %s" % (PROBE, self.log, self.res)
        self.pane = tmux_pane.Pane(wrap(cmd, dirname) if wrap else cmd, cols, rows)
        self.addCleanup(self.pane.close)
        self.pane.wait_text("F7 exit")
        return self.pane

    def finish(self):
        self.pane.keys("F7", "y")
        self.pane.wait_dead()
        return result(self.res)

    def test_status_screen_and_the_exit_question(self):
        p = self.start()
        rows = p.screen()
        self.assertIn("tolvane 1.0 - Internet mail gateway", rows[0])
        self.assertTrue(rows[1].startswith("Gateway: corp.hq"), rows[1])
        self.assertIn("Up 0 days 0 h 0 min", rows[1])
        self.assertRegex(rows[5], r"Messages\s+42\s+0\s+17\s+0")
        self.assertEqual(rows[7][:21].strip(), "Ready")
        p.keys("F7")
        p.wait_text("Stop the gateway? (Y/N)")
        self.assertTrue(p.row(8).startswith("Exit? "), p.row(8))
        p.keys("n")
        p.wait_for(lambda r: r[7].startswith("Ready") and "F7 exit" in r[24])
        self.assertFalse(p.dead(), "n keeps the gateway running")
        self.assertEqual(self.finish()["stop"], "5851")

    def test_settings_step_the_log_level_and_the_colours(self):
        p = self.start()
        words = p.level_steps(4)
        self.assertEqual(words, ["Normal", "Verbose", "Diagnostic", "Minimal"])
        p.keys("F6", "Escape")
        p.wait_text("F7 exit")
        r = self.finish()
        self.assertEqual((r["level"], r["trace"], r["scheme"], r["mode"]), ("4", "0", "1", "0"))

    def test_page_keys_and_search_find_what_grep_finds(self):
        p = self.start()
        p.keys("F9")
        p.wait_text("Log: browsing")
        end = top_line(p)
        p.keys("Home", "Home", "Up")
        p.wait_for(lambda r: "line 000" in r[12])
        p.keys("PgDn")
        p.wait_for(lambda r: "line 011" in r[12])
        p.keys("Home", "Up")
        p.wait_for(lambda r: "line 000" in r[12])
        p.keys("Home", "Home", "Down")
        p.wait_for(lambda r: ("line %03d" % end) in r[12])
        p.keys("Home", "Home", "Up")
        p.wait_for(lambda r: "line 000" in r[12])

        grep = subprocess.run(["grep", "-i", "error", self.log], capture_output=True, text=True).stdout
        expected = [int(m) for m in re.findall(r"line (\d{3})", grep)]
        self.assertGreaterEqual(len(expected), 4)
        found = []
        for i, want in enumerate(expected):
            p.keys("F2")
            if i == 0:
                p.wait_text("Find forward:")
                p.keys("e", "R", "r", "O", "r")
            p.keys("Enter")
            p.wait_for(lambda r: re.search(r"line (\d{3})", r[12]) and top_line(p) != (found[-1] if found else 0))
            found.append(top_line(p))
        self.assertEqual(found, expected)
        p.keys("S-F2")
        p.wait_text("Find backward: eRrOr")
        p.keys("Enter")
        p.wait_for(lambda r: ("line %03d" % expected[-2]) in r[12])
        p.keys("Escape")
        p.wait_text("F7 exit")
        self.finish()

    def test_a_new_window_size_moves_the_key_rows(self):
        p = self.start()
        shown = [r for r in p.screen()[12:23] if "line" in r]
        self.assertTrue(shown, "the log pane shows lines before the resize")
        p.tmux("resize-window", "-t", "0", "-x", "100", "-y", "40")
        rows = p.wait_for(lambda r: len(r) >= 40 and "F7 exit" in r[39])
        self.assertFalse(any("F7 exit" in r for r in rows[:39]), "one key row, at the new bottom")
        # The pane is painted again from what it showed, not left blank.
        p.wait_for(lambda r: shown[-1].strip() in [x.strip() for x in r[12:38]])
        p.tmux("resize-window", "-t", "0", "-x", "80", "-y", "20")
        p.wait_for(lambda r: "F7 exit" in r[19] and shown[-1].strip() in [x.strip() for x in r[12:18]])
        self.finish()

    def test_below_the_smallest_size_one_notice_stands_alone(self):
        p = self.start()
        p.tmux("resize-window", "-t", "0", "-x", "36", "-y", "12")
        rows = p.wait_for(lambda r: "too small" in r[0])
        self.assertFalse(any(x.strip() for x in rows[1:]), rows)
        p.tmux("resize-window", "-t", "0", "-x", "80", "-y", "24")
        p.wait_for(lambda r: "F7 exit" in r[23] and "tolvane" in r[0])
        self.finish()

    def test_ctrl_z_gives_the_terminal_back_and_fg_repaints(self):
        # A shell with job control (and no line editor of its own, so the
        # terminal's modes are what the probe left) runs the probe.
        dirname = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tolvane-tstp-%d-%d" % (os.getpid(), time.time_ns()))
        os.makedirs(dirname)
        self.addCleanup(shutil.rmtree, dirname, True)
        self.res = os.path.join(dirname, "probe.res")
        p = self.pane = tmux_pane.Pane("env PS1='$ ' bash --norc --noprofile --noediting -i", 80, 25)
        self.addCleanup(p.close)
        tty = p.display("#{pane_tty}")

        def modes():
            return subprocess.run(["stty", "-a", "-F", tty], capture_output=True, text=True).stdout.split()

        p.wait_text("$")
        p.tmux("send-keys", "-t", "0", "%s %s/probe.log %s" % (PROBE, dirname, self.res), "Enter")
        p.wait_text("F7 exit")
        self.assertIn("-icanon", modes())
        p.keys("C-z")
        p.wait_text("Stopped")
        self.assertIn("icanon", modes(), "line mode while stopped")
        self.assertIn("echo", modes())
        self.assertEqual(p.display("#{cursor_flag}"), "1", "the cursor shows while stopped")
        p.tmux("send-keys", "-t", "0", "clear", "Enter")
        p.wait_for(lambda r: not any("F7 exit" in x for x in r))
        p.tmux("send-keys", "-t", "0", "fg", "Enter")
        p.wait_for(lambda r: "F7 exit" in r[24] and "tolvane" in r[0])
        self.assertIn("-icanon", modes(), "key mode again")
        self.assertEqual(p.display("#{cursor_flag}"), "0")
        p.keys("F7", "y")
        end = time.monotonic() + 10
        while not os.path.exists(self.res) and time.monotonic() < end:
            time.sleep(0.05)
        self.assertEqual(result(self.res)["stop"], "5851")

    def test_a_signal_shows_the_stop_text_and_restores_the_terminal(self):
        def wrap(cmd, dirname):
            return "sh -c '%s; stty -a > %s/stty.txt; sleep 30'" % (cmd, dirname)

        p = self.start(wrap=wrap)
        stty_file = os.path.join(os.path.dirname(self.log), "stty.txt")
        shell = p.pane_pid()
        with open("/proc/%d/task/%d/children" % (shell, shell)) as f:
            probe = int(f.read().split()[0])
        os.kill(probe, signal.SIGTERM)
        p.wait_text("The gateway is stopping:")
        self.assertIn("F7 exit", p.row(25), "the key rows stay")
        def stty_modes():
            # stty writes its report once the gateway has ended
            if not os.path.exists(stty_file):
                return None
            with open(stty_file) as f:
                words = f.read().split()
            return words if "icanon" in words or "-icanon" in words else None

        end = time.monotonic() + 20
        modes = stty_modes()
        while modes is None and time.monotonic() < end:
            time.sleep(0.05)
            modes = stty_modes()
        self.assertIsNotNone(modes, "stty reported the modes")
        self.assertIn("icanon", modes)
        self.assertIn("echo", modes)
        self.assertEqual(p.display("#{cursor_flag}"), "1", "the cursor shows again")
        self.assertFalse(any("Gateway:" in r for r in p.screen()), "the screen was cleared")
        self.assertEqual(result(self.res)["stop"], "5852")


class ProbeWithoutATerminal(unittest.TestCase):
    def test_no_escape_sequence_and_no_wait(self):
        dirname = os.path.join(os.environ.get("TMPDIR", "/tmp"), "tolvane-plain-%d" % os.getpid())
        os.makedirs(dirname, exist_ok=True)
        self.addCleanup(shutil.rmtree, dirname, True)
        res = os.path.join(dirname, "probe.res")
        started = time.monotonic()
        run = subprocess.run([PROBE, os.path.join(dirname, "probe.log"), res, "300"], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=20)
        took = time.monotonic() - started
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn(b"\x1b", run.stdout)
        self.assertLess(took, 5.0)
        self.assertEqual(result(res)["stop"], "5854")


if __name__ == "__main__":
    unittest.main(verbosity=2)
