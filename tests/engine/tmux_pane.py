"""A program on a terminal of its own: a private tmux server runs it in a
pane of a given size; tests send keys as a terminal sends them and read the
screen back as the terminal shows it."""
import os
import shutil
import subprocess
import tempfile
import time

TMUX = shutil.which("tmux")


class Pane:
    def __init__(self, command, cols=80, rows=25, env=None):
        self.dir = tempfile.mkdtemp(prefix="tolvane-tty-")
        self.sock = os.path.join(self.dir, "tmux.sock")
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env.pop("TMUX", None)
        self.env = full_env
        self.tmux("new-session", "-d", "-x", str(cols), "-y", str(rows), command)
        self.tmux("set-option", "-g", "remain-on-exit", "on")

    def tmux(self, *args, check=True):
        return subprocess.run([TMUX, "-f", "/dev/null", "-S", self.sock, *args], env=self.env,
                              capture_output=True, text=True, check=check, timeout=20)

    def keys(self, *keys, pause=0.05):
        """Each argument one tmux key name (F7, Home, S-F2, Escape) or literal text."""
        for k in keys:
            self.tmux("send-keys", "-t", "0", k)
            time.sleep(pause)

    def screen(self):
        return self.tmux("capture-pane", "-p", "-t", "0").stdout.split("\n")

    def row(self, r):
        """Row r (1-based) without trailing blanks."""
        rows = self.screen()
        return rows[r - 1].rstrip() if r - 1 < len(rows) else ""

    def wait_for(self, predicate, timeout=5.0):
        """Polls the screen until predicate(rows) holds; the last screen."""
        end = time.monotonic() + timeout
        rows = self.screen()
        while time.monotonic() < end:
            rows = self.screen()
            if predicate(rows):
                return rows
            time.sleep(0.05)
        raise AssertionError("screen did not become as expected:\n" + "\n".join(rows))

    def wait_text(self, text, timeout=5.0):
        return self.wait_for(lambda rows: any(text in r for r in rows), timeout)

    def level_steps(self, count):
        """From the status screen: F10, then F2 count times; the log level
        word the panel shows after each step."""
        self.keys("F10")
        self.wait_text("F2 log level")
        words = []
        for _ in range(count):
            before = self.row(9)
            self.keys("F2")
            words.append(self.wait_for(lambda r: r[8].rstrip() != before)[8][:21].split()[-1])
        return words

    def record(self, path):
        """From now on every byte the program writes to the terminal is
        appended to path, also what a later clear wipes off the screen."""
        self.tmux("pipe-pane", "-o", "-t", "0", "cat >> '%s'" % path)

    def display(self, fmt):
        return self.tmux("display-message", "-p", "-t", "0", fmt).stdout.strip()

    def dead(self):
        return self.display("#{pane_dead}") == "1"

    def wait_dead(self, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.dead():
                return
            time.sleep(0.05)
        raise AssertionError("the program did not end")

    def pane_pid(self):
        return int(self.display("#{pane_pid}"))

    def close(self):
        self.tmux("kill-server", check=False)
        shutil.rmtree(self.dir, ignore_errors=True)
