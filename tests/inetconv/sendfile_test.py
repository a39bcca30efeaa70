"""Send files written by real processes: every completion is on disk before
and after its rename (strace), a writer killed at any moment never leaves a
broken complete file, eight threads in one clock second get distinct names
and share directory syncs, and a send file spoken line by line to a real SMTP
receiver (aiosmtpd) delivers exactly the text that was written."""
import os
import sys

try:
    import aiosmtpd  # noqa: F401
except ImportError:  # the system interpreter carries the distribution's packages
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != "/usr/bin/python3":
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from aiosmtpd.controller import Controller

BIN = os.environ.get("TOLVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
PROG = os.path.join(BIN, "inetconv_sendfile_prog")
NAME = re.compile(r"^[xs][0-9a-f]{7}\.[02-9][0-9a-z]{2}$")
TAIL = b"\r\n.\r\nQUIT\r\n"


def make_home(root):
    for d in ("send", "result", "defer"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    return root


def run_prog(home, *args, strace_to=None):
    cmd = [PROG, home, *args]
    env = dict(os.environ)
    if strace_to:
        cmd = ["strace", "-f", "-y", "-o", strace_to, "-e", "trace=fsync,fdatasync,rename,renameat2"] + cmd
        # The leak checker of a sanitized build cannot run under ptrace.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    out = subprocess.run(cmd, capture_output=True, check=True, timeout=240, env=env).stdout.decode()
    return [line.split()[1:] for line in out.splitlines() if line.startswith("FILE ")]


def strace_events(path):
    """(pid, call, text) in completion order; unfinished calls join their resumption."""
    pending, events = {}, []
    call = re.compile(r"^(\d+)\s+(.*)$")
    with open(path) as f:
        for line in f:
            m = call.match(line.rstrip("\n"))
            if not m:
                continue
            pid, rest = m.group(1), m.group(2)
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest
                events.append((pid, "start", rest))
                continue
            if rest.startswith("<..."):
                events.append((pid, "done", pending.pop(pid, "") + rest))
                continue
            events.append((pid, "start", rest))
            events.append((pid, "done", rest))
    return events


class DurableCompletion(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="sendfile-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = make_home(self.tmp)

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_eight_threads_in_one_second_sync_every_file_before_and_after_its_rename(self):
        trace = os.path.join(self.tmp, "trace.txt")
        files = run_prog(self.home, "threads", "8", "150", strace_to=trace)
        self.assertEqual(len(files), 1200)
        identities = [i for i, _ in files]
        self.assertEqual(len(set(identities)), 1200)
        send = os.path.join(self.home, "send")
        names = sorted(os.listdir(send))
        self.assertEqual(len(names), 1200)
        for n in names:
            self.assertRegex(n, NAME)
            self.assertTrue(n.startswith("s"), n)
            with open(os.path.join(send, n), "rb") as f:
                self.assertTrue(f.read().endswith(TAIL), n)

        events = strace_events(trace)
        synced_data, renamed_at, dir_sync_starts = set(), {}, []
        for i, (pid, kind, text) in enumerate(events):
            if kind == "done" and text.startswith(("fdatasync(", "fsync(")):
                m = re.search(r"<([^>]*/send/x[^>]*)>", text)
                if m:
                    synced_data.add(os.path.basename(m.group(1)))
            if kind == "start" and text.startswith("fsync(") and re.search(r"/send>", text):
                dir_sync_starts.append(i)
            if kind == "done" and text.startswith("renameat2("):
                m = re.search(r'"[^"]*/send/(x[^"]*)", .*"[^"]*/send/(s[^"]*)".*= 0', text)
                if m:
                    self.assertIn(m.group(1), synced_data, "renamed before its data were synced")
                    renamed_at[m.group(2)] = i
        self.assertEqual(sorted(renamed_at), names)
        last_sync = max(dir_sync_starts)
        for name, at in renamed_at.items():
            self.assertLess(at, last_sync, f"no directory sync after the rename of {name}")
        self.assertLess(len(dir_sync_starts), 1200)  # shared by writers finishing together

    def test_a_writer_killed_at_any_moment_leaves_no_broken_complete_file(self):
        rng = random.Random(33)
        for _ in range(50):
            proc = subprocess.Popen([PROG, self.home, "loop"], stdout=subprocess.DEVNULL)
            time.sleep(rng.uniform(0.005, 0.06))
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=30)
        send = os.path.join(self.home, "send")
        complete = [n for n in os.listdir(send) if n.startswith("s")]
        self.assertTrue(complete)
        for n in os.listdir(send):
            self.assertRegex(n, NAME)
        for n in complete:
            with open(os.path.join(send, n), "rb") as f:
                data = f.read()
            self.assertTrue(data.startswith(b"mx.example\r\nHELO ") and data.endswith(TAIL), n)


class Handler:
    def __init__(self):
        self.envelopes = []

    async def handle_DATA(self, server, session, envelope):
        self.envelopes.append(envelope)
        return "250 OK"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def replay(path, port):
    """Speaks the file's dialogue line by line, checking each reply."""
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")
    assert lines[-1] == b""
    lines = lines[1:-1]  # the destination host is for the client, not the server
    sock = socket.create_connection(("127.0.0.1", port), timeout=20)
    reader = sock.makefile("rb")

    def reply():
        while True:
            line = reader.readline()
            if line[3:4] != b"-":
                return int(line[:3])

    expected = {b"HELO": 250, b"MAIL": 250, b"RCPT": 250, b"DATA": 354, b"QUIT": 221}
    assert reply() == 220
    codes = []
    in_text = False
    for line in lines:
        sock.sendall(line + b"\r\n")
        if in_text:
            if line == b".":
                in_text = False
                codes.append((line, reply(), 250))
            continue
        codes.append((line, reply(), expected[line[:4]]))
        if line == b"DATA":
            in_text = True
    sock.close()
    return codes


class ReplayToARealReceiver(unittest.TestCase):
    def test_the_receiver_gets_the_written_text_without_the_dot_stuffing(self):
        tmp = tempfile.mkdtemp(prefix="sendfile-")
        self.addCleanup(shutil.rmtree, tmp, True)
        home = make_home(tmp)
        text = (b"From: a@demo.example\r\nTo: b@mx.example\r\nSubject: dots\r\n\r\n"
                b".starts with a dot\r\n..two dots\r\n.\r\nmiddle . dot\r\n" + (b".dots" * 14 + b"\r\n") * 150 + b"last line")
        text_path = os.path.join(tmp, "text")
        with open(text_path, "wb") as f:
            f.write(text)
        (name, identity), = run_prog(home, "one", "127.0.0.1", "a@demo.example", text_path,
                                     "b@mx.example", "c@mx.example")
        self.assertEqual(identity, "s" + name[1:])
        handler = Handler()
        port = free_port()
        ctl = Controller(handler, hostname="127.0.0.1", port=port)
        ctl.start()
        self.addCleanup(ctl.stop)
        for line, got, want in replay(os.path.join(home, "send", identity), port):
            self.assertEqual(got, want, line)
        self.assertEqual(len(handler.envelopes), 1)
        env = handler.envelopes[0]
        self.assertEqual(env.mail_from, "a@demo.example")
        self.assertEqual(env.rcpt_tos, ["b@mx.example", "c@mx.example"])
        self.assertEqual(env.original_content, text + b"\r\n")


if __name__ == "__main__":
    unittest.main()
