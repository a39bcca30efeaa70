"""The tolvane program as a process on a demo host made by `cxhost init`:
start-up files and entries, the configuration summary, the option help and
option errors, the instance lock, the host queue check, the ways it stops,
and the day end under the stand-in's clock file (no real minute is waited)."""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BIN = os.environ.get("TOLVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
TOLVANE = os.path.join(BIN, "tolvane")
CXHOST = os.path.join(BIN, "cxhost")
HERE = os.path.dirname(os.path.abspath(__file__))
# 2026-01-05 10:00:00 UTC: the clock every gateway here starts on.
T0 = 1767607200
DAY_END_LINE = "Day-end work begins."
STARTED = "The gateway has started."
STOPPED = "The gateway has stopped."


def wait_for(pred, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(0.02)
    return pred()


class Host:
    """A demo host in a temporary directory and the gateway processes on it."""

    def __init__(self, tmp, directory_edits=None, program=TOLVANE, env_extra=None):
        self.tmp = tmp
        self.program = program
        self.env_extra = env_extra or {}
        self.root = os.path.join(tmp, "host")
        env = dict(os.environ, CXHOST_DEMO_PASSWORD="demo-pass")
        out = subprocess.run([CXHOST, "init", self.root], capture_output=True, text=True, env=env, check=True)
        self.gw = out.stdout.strip().splitlines()[-1]
        self.proc_dir = os.path.join(self.gw, "000.prc")
        self.clock = os.path.join(tmp, "clock")
        self.set_clock(T0)
        if directory_edits:
            path = os.path.join(self.root, "cxdir.txt")
            with open(path) as f:
                text = f.read()
            for old, new in directory_edits:
                text = text.replace(old, new)
            with open(path, "w") as f:
                f.write(text)

    def set_clock(self, seconds):
        self.now = seconds
        with open(self.clock + ".new", "w") as f:
            f.write(f"{seconds}\n")
        os.replace(self.clock + ".new", self.clock)

    def env(self):
        return dict(os.environ, TZ="UTC", CXENV_CLOCK_FILE=self.clock, TMPDIR=self.tmp, **self.env_extra)

    def start(self, *args):
        self.starts = self.log_text().count("Options:")
        argv = [self.program, f"/home={self.gw}", *args]
        with open(os.path.join(self.tmp, "out.txt"), "ab") as out:
            return subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    env=self.env())

    def run(self, *args, home=True, timeout=20):
        argv = [self.program, *([f"/home={self.gw}"] if home else []), *args]
        return subprocess.run(argv, capture_output=True, text=True, env=self.env(), timeout=timeout,
                              stdin=subprocess.DEVNULL)

    def logs(self):
        if not os.path.isdir(self.proc_dir):
            return []
        return sorted(n for n in os.listdir(self.proc_dir) if "log." in n)

    def log_text(self):
        text = ""
        for name in self.logs():
            with open(os.path.join(self.proc_dir, name), errors="replace") as f:
                text += f.read()
        return text

    def wait_started(self, proc):
        ok = wait_for(lambda: self.log_text().count("Options:") > self.starts or proc.poll() is not None)
        return ok and proc.poll() is None

    def wait_starts(self, starts, limit=20):
        """Waits for the log's count of starts while moving the clock file on:
        the wait before a restart follows it, so no real seconds pass."""
        def moved_on():
            self.set_clock(self.now + 1)
            return self.log_text().count(STARTED) == starts
        return wait_for(moved_on, limit)

    def stop(self, proc):
        open(os.path.join(self.proc_dir, "shutdown"), "w").close()
        # An idle gateway looks at the file when its idle sleep ends.
        self.set_clock(self.now + 15)
        return proc.wait(timeout=20)


# Date, time and thread number in front of every log line.
LINE_HEAD = re.compile(r"^\S+ \S+ +\d+  ")
WRAPPED = re.compile(r"^ {18}\S")


def summary(text, root):
    """The configuration summary of a log text, without date, time and thread,
    with the log's wrapped lines joined again."""
    lines = []
    options = False
    for line in text.splitlines():
        if line.startswith("-=-="):
            options = False
            continue
        line = LINE_HEAD.sub("", line)
        if lines and (WRAPPED.match(line) or options):
            lines[-1] += line.strip()
            continue
        options = "Options:" in line
        lines.append(line)
    start = next(i for i, line in enumerate(lines) if "Gateway configuration:" in line)
    end = next(i for i in range(start, len(lines)) if "Options:" in lines[i])
    return "\n".join(line.replace(root, "$HOST") for line in lines[start:end + 1]) + "\n"


class Running(unittest.TestCase):
    """One gateway started once: its files, its log and its summary."""

    @classmethod
    def setUpClass(cls):
        cls.tmpdir = tempfile.TemporaryDirectory()
        cls.host = Host(cls.tmpdir.name)
        cls.proc = cls.host.start("/upw=very-secret")
        assert cls.host.wait_started(cls.proc), open(os.path.join(cls.tmpdir.name, "out.txt")).read()
        # The first tick writes the pulse file, a little after the last start entry.
        assert wait_for(lambda: os.path.exists(os.path.join(cls.host.proc_dir, "pulse.tmp")))

    @classmethod
    def tearDownClass(cls):
        if cls.proc.poll() is None:
            cls.proc.kill()
            cls.proc.wait()
        cls.tmpdir.cleanup()

    def test_process_directory(self):
        for name in ("proc", "stat", "set", "pulse.tmp", "cmd", "cxwork"):
            self.assertTrue(os.path.exists(os.path.join(self.host.proc_dir, name)), name)
        for name in ("cxprob", "cxhold/qfiles", "cxchars"):
            self.assertTrue(os.path.isdir(os.path.join(self.host.gw, name)), name)

    def test_pulse_file_layout_and_minute_rewrite(self):
        path = os.path.join(self.host.proc_dir, "pulse.tmp")
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(len(data), 38)
        self.assertEqual(data[:4], b"\xffQMC")
        self.assertEqual(struct.unpack_from("<I", data, 4)[0], 26)
        self.assertEqual(tuple(data[8:12]), (20, 19, 4, 1))
        self.assertEqual(data[12:26], bytes(14))
        self.assertEqual(struct.unpack_from("<ii", data, 26), (-1, -1))
        before = os.stat(path).st_ino
        # One minute later under the clock file: the file is replaced, and
        # the host link seen up by the first outbound take.
        self.host.set_clock(T0 + 61)
        self.assertTrue(wait_for(lambda: os.stat(path).st_ino != before))
        with open(path, "rb") as f:
            data = f.read()
        self.assertEqual(struct.unpack_from("<H", data, 34)[0], 1)

    def test_log_has_start_entries_and_the_summary_matches(self):
        text = self.host.log_text()
        self.assertIn(STARTED, text)
        self.assertEqual(self.host.logs(), ["0105log.001"])
        got = summary(text, self.host.root)
        with open(os.path.join(HERE, "data", "config_summary.ref")) as f:
            ref = f.read()
        self.assertEqual(got, ref)
        self.assertNotIn("very-secret", text)

    def test_second_instance_is_locked_out(self):
        t = time.monotonic()
        r = self.host.run()
        self.assertNotEqual(r.returncode, 0)
        self.assertLess(time.monotonic() - t, 5)
        self.assertIn("A gateway with process id 000 is already running", r.stdout + r.stderr)


class HostCase(unittest.TestCase):
    """A fresh demo host per test, with the class's directory edits."""

    edits = ()

    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.host = Host(self.tmpdir.name, directory_edits=list(self.edits))

    def tearDown(self):
        self.tmpdir.cleanup()


class Options(HostCase):
    def test_help_prints_the_option_help_without_an_error_line(self):
        r = self.host.run("/help", home=False)
        out = r.stdout + r.stderr
        self.assertIn("/loglevel", out)
        self.assertIn("/smtp", out)  # the program's own lines come after the engine's
        self.assertNotIn("a switch has a value that is not valid", out)

    def test_bad_option_values_exit_with_their_entry(self):
        cases = [("/loglevel=bogus", 'The loglevel switch value "bogus"'),
                 ("/logdays=0", 'The logdays switch value "0"'),
                 ("/col=9", 'The color switch value "9"')]
        for arg, entry in cases:
            with self.subTest(arg=arg):
                r = self.host.run(arg)
                self.assertNotEqual(r.returncode, 0)
                self.assertIn(entry, r.stdout + r.stderr)
                self.assertIn("a switch has a value that is not valid", r.stdout + r.stderr)

    def test_missing_host_queue_stops_the_start(self):
        os.rename(os.path.join(self.host.gw, "qmcsout"), os.path.join(self.host.gw, "elsewhere"))
        r = self.host.run()
        self.assertEqual(r.returncode, 0x2C)  # CXE_TRANSPORT_SESSION_ERROR
        out = r.stdout + r.stderr
        self.assertIn("output queue directory of the gateway is missing", out)
        self.assertIn("installed in the host system", out)
        self.assertFalse(os.path.exists(os.path.join(self.host.proc_dir, "proc")))


class Stopping(HostCase):
    """Each of these ways to stop ends the gateway for good, even with a
    restart wanted in the configuration."""

    edits = [("50057=0", "50057=1")]

    def test_shutdown_file_stops_and_is_deleted_and_proc_goes(self):
        p = self.host.start()
        self.assertTrue(self.host.wait_started(p))
        self.assertEqual(self.host.stop(p), 0)
        self.assertFalse(os.path.exists(os.path.join(self.host.proc_dir, "shutdown")))
        self.assertFalse(os.path.exists(os.path.join(self.host.proc_dir, "proc")))
        text = self.host.log_text()
        self.assertIn("The shutdown file was found", text)
        self.assertIn(STOPPED, text)

    def test_single_pass_exits_zero(self):
        r = self.host.run("/single")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.host.log_text().count(STARTED), 1)  # no restart

    def test_signals_stop_without_restart(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(sig=sig):
                p = self.host.start()
                self.assertTrue(self.host.wait_started(p))
                starts = self.host.log_text().count(STARTED)
                p.send_signal(sig)
                self.assertEqual(p.wait(timeout=20), 0x52)  # CXE_STOP_SIGNAL
                self.assertEqual(self.host.log_text().count(STARTED), starts)
                self.assertIn(STOPPED, self.host.log_text().split(STARTED)[-1])

    def test_killed_gateway_leaves_proc_and_the_next_takes_over(self):
        p = self.host.start()
        self.assertTrue(self.host.wait_started(p))
        p.kill()
        p.wait()
        self.assertTrue(os.path.exists(os.path.join(self.host.proc_dir, "proc")))
        q = self.host.start()
        self.assertTrue(wait_for(lambda: self.host.log_text().count(STARTED) == 2))
        self.assertIsNone(q.poll())
        self.assertEqual(self.host.stop(q), 0)
        self.assertFalse(os.path.exists(os.path.join(self.host.proc_dir, "proc")))


class StatFile(HostCase):
    def test_a_stat_file_that_will_not_open_is_logged_once_and_tried_again(self):
        self.assertEqual(self.host.run("/single").returncode, 0)
        stat = os.path.join(self.host.proc_dir, "stat")
        pulse = os.path.join(self.host.proc_dir, "pulse.tmp")
        os.remove(stat)
        os.mkdir(stat)  # a directory in its place: every open fails
        os.remove(pulse)  # the first one seen is then this gateway's
        p = self.host.start()
        try:
            self.assertTrue(self.host.wait_started(p))
            # Each minute rewrites the pulse file once (a new inode); the stat
            # step of that tick has run once the next minute's pulse is written.
            for _ in range(3):
                self.assertTrue(wait_for(lambda: os.path.exists(pulse)))
                before = os.stat(pulse).st_ino
                self.host.set_clock(self.host.now + 61)
                self.assertTrue(wait_for(lambda: os.stat(pulse).st_ino != before))
            self.assertIsNone(p.poll(), "the failed open ended the gateway")
            text = re.sub(r"\n {18}", "", self.host.log_text())  # wrapped lines joined
            self.assertEqual(text.count(f"The stat file {stat} cannot be opened"), 1, text)
            os.rmdir(stat)
            self.host.set_clock(self.host.now + 15)
            self.assertTrue(wait_for(lambda: os.path.isfile(stat) and os.path.getsize(stat) == 104))
            self.assertEqual(self.host.stop(p), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()


class DayEnd(HostCase):
    def test_day_end_runs_once_and_reads_the_maintenance_output_to_its_end(self):
        marker = os.path.join(self.tmpdir.name, "maint-done")
        # Far more output than a pipe holds: closing early would kill it.
        with open(os.path.join(self.host.gw, "CXMAINT.BAT"), "w") as f:
            f.write(f'i=0\nwhile [ $i -lt 30000 ]; do echo "maintenance line $i"; i=$((i+1)); done\n'
                    f'touch "{marker}"\n')
        self.host.set_clock(T0 + 13 * 3600 + 3590)  # 23:59:50
        p = self.host.start("/loglevel=verbose")  # the day-end lines are information
        self.assertTrue(self.host.wait_started(p))
        self.host.set_clock(T0 + 14 * 3600 + 5)  # the next day, 00:00:05
        self.assertTrue(wait_for(lambda: "Day-end work is done." in self.host.log_text(), 30))
        self.assertTrue(os.path.exists(marker))
        text = self.host.log_text()
        self.assertEqual(text.count(DAY_END_LINE), 1)
        self.assertIn("A new day has begun", text)
        self.assertEqual(len(self.host.logs()), 2)  # the log rolled over at midnight
        self.assertEqual(self.host.stop(p), 0)
        # A restart later on the same day does not run it again.
        self.host.set_clock(T0 + 14 * 3600 + 600)
        r = self.host.run("/single", "/loglevel=verbose")
        self.assertEqual(r.returncode, 0)
        self.assertEqual(self.host.log_text().count(STARTED), 2)
        self.assertEqual(self.host.log_text().count(DAY_END_LINE), 1)


if __name__ == "__main__":
    unittest.main(verbosity=1)
