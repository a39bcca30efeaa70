"""The TCP listener service as a whole process: tcp-echo-probe on a demo host,
real client sockets on 127.0.0.1 (the probe binds port 0 there). The limit,
the idle cut, reads, bind failure and a connection thread that cannot start;
flow_stop_test.py holds flow control, the stop and a burst of clients."""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "inetconv"))
import tolvane_test as tv  # noqa: E402  the demo host

PROBE = os.path.join(tv.BIN, "tcp-echo-probe")
NAME = "tcpprobe"  # named by no services list: the default port (0) is taken
MiB = 1 << 20
SIGNAL_STOP = 82  # the exit status of a gateway stopped by SIGTERM


def pattern(start, n):
    return bytes(((i * 31 + (i >> 16)) & 0xFF) for i in range(start, start + n))


class Probe:
    """One probe process: its output lines, its log and its clients."""

    def __init__(self, tmp, mx=2, idle=600, accept=5, mode="echo", env=None, name=NAME, port=0):
        self.tmp = tmp
        host = tv.Host(tmp)
        self.gw = host.gw
        self.proc_dir = host.proc_dir
        self.out_path = os.path.join(tmp, "probe.out")
        e = dict(os.environ, TZ="UTC", TMPDIR=tmp, CXENV_TCP_BIND="127.0.0.1")
        e.pop("CXENV_CLOCK_FILE", None)
        e.update(env or {})
        e = {k: v for k, v in e.items() if v is not None}  # None: the entry left out
        self.out = open(self.out_path, "wb")
        argv = [PROBE, name, str(port), str(mx), str(idle), str(accept), mode, f"/home={self.gw}"]
        self.proc = subprocess.Popen(argv, stdout=self.out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     env=e)
        self.port = None

    def lines(self):
        with open(self.out_path, errors="replace") as f:
            return [ln[len("probe: "):] for ln in f.read().splitlines() if ln.startswith("probe: ")]

    def wait_line(self, prefix, limit=10.0):
        found = []

        def seen():
            found[:] = [ln for ln in self.lines() if ln.startswith(prefix)]
            return bool(found) or self.proc.poll() is not None
        tv.wait_for(seen, limit)
        return found

    def wait_port(self):
        got = self.wait_line("port ")
        if not got:
            raise AssertionError("no listener: " + open(self.out_path, errors="replace").read())
        m = re.match(r"port (\d+) fds (\d+)", got[0])
        self.port, self.fds_listening = int(m.group(1)), int(m.group(2))
        return self.port

    def connect(self, timeout=10):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=timeout)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    def log(self):
        text = ""
        for n in sorted(os.listdir(self.proc_dir)) if os.path.isdir(self.proc_dir) else []:
            if "log." in n:
                with open(os.path.join(self.proc_dir, n), errors="replace") as f:
                    text += f.read()
        return re.sub(r"\n {18}", "", text)  # wrapped lines joined again

    def handlers(self):
        return [ln for ln in self.lines() if ln.startswith("handler ")]

    def stop(self, limit=20):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        rc = self.proc.wait(timeout=limit)
        self.out.close()
        return rc

    def end_line(self):
        got = [ln for ln in self.lines() if ln.startswith("end ")]
        return got[-1] if got else ""

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.out.closed:
            self.out.close()


def echo_once(s, data=b"ping\n", limit=5.0):
    s.settimeout(limit)
    s.sendall(data)
    got = b""
    while len(got) < len(data):
        piece = s.recv(4096)
        if not piece:
            break
        got += piece
    return got


class ProbeCase(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.probes = []
        self.socks = []

    def tearDown(self):
        for s in self.socks:
            s.close()
        for p in self.probes:
            p.kill()
        self.tmpdir.cleanup()

    def probe(self, **kw):
        p = Probe(self.tmpdir.name, **kw)
        self.probes.append(p)
        return p

    def client(self, p):
        s = p.connect()
        self.socks.append(s)
        return s

    def assert_clean_end(self, p):
        self.assertEqual(p.stop(), SIGNAL_STOP)
        self.assertRegex(p.end_line(), r"^end active 0 running 0 ")
        # Under `make tsan` the probe is the TSan build: a race report fails the case.
        with open(p.out_path, errors="replace") as f:
            self.assertNotIn("ThreadSanitizer", f.read())


class Limit(ProbeCase):
    def test_third_client_waits_in_the_backlog_until_one_of_two_goes(self):
        p = self.probe(mx=2)
        p.wait_port()
        a, b = self.client(p), self.client(p)
        self.assertEqual(echo_once(a), b"ping\n")
        self.assertEqual(echo_once(b), b"ping\n")
        c = self.client(p)  # the connect completes: the system's backlog holds it
        c.sendall(b"third\n")
        c.settimeout(1.5)
        with self.assertRaises(socket.timeout):
            c.recv(10)
        a.close()
        went = time.monotonic()
        c.settimeout(5)
        self.assertEqual(c.recv(10), b"third\n")
        self.assertLess(time.monotonic() - went, 2.0)
        b.close()
        c.close()
        self.assertTrue(tv.wait_for(lambda: len(p.handlers()) == 3))
        self.assert_clean_end(p)
        log = p.log()
        self.assertEqual(len(re.findall(r"POP3 client 127\.0\.0\.1:\d+ connected\.", log)), 3, log)
        self.assertEqual(len(re.findall(r"POP3 client 127\.0\.0\.1:\d+ disconnected\.", log)), 3, log)
        for port in set(re.findall(r"client 127\.0\.0\.1:(\d+) connected", log)):
            self.assertIn(f"client 127.0.0.1:{port} disconnected.", log)

    def test_a_handler_that_returns_at_once_still_logs_both_lines(self):
        p = self.probe(mode="return")
        p.wait_port()
        s = self.client(p)
        s.settimeout(5)
        self.assertEqual(s.recv(10), b"")  # closed by the connection thread
        port = s.getsockname()[1]
        self.assertTrue(tv.wait_for(lambda: f"127.0.0.1:{port} disconnected." in p.log()), p.log())
        self.assertIn(f"POP3 client 127.0.0.1:{port} connected.", p.log())
        self.assert_clean_end(p)


class Idle(ProbeCase):
    def test_a_silent_client_is_cut_after_the_idle_limit_a_slow_one_is_not(self):
        p = self.probe(env={"CXENV_TCP_IDLE_MAX": "2"}, mx=4)
        p.wait_port()
        # Timed from before the connect: the server's idle clock starts at
        # its accept, which a time taken after the connect can miss by a hair.
        started = time.monotonic()
        silent = self.client(p)
        slow = self.client(p)
        cut_after = []

        def watch():
            silent.settimeout(10)
            try:
                silent.recv(10)
            except OSError:
                pass
            cut_after.append(time.monotonic() - started)
        w = threading.Thread(target=watch)
        w.start()
        # One byte a second for 6 s; the echo handler waits for the line end.
        for _ in range(6):
            slow.sendall(b"x")
            time.sleep(1)
        slow.sendall(b"\n")
        self.assertEqual(echo_once(slow, b""), b"")
        slow.settimeout(5)
        self.assertEqual(slow.recv(10), b"xxxxxx\n")
        w.join()
        self.assertTrue(2.0 <= cut_after[0] <= 4.5, cut_after)
        self.assertTrue(any(" rc E103 " in h for h in p.handlers()), p.handlers())
        self.assertEqual(sum(" rc E103 " in h for h in p.handlers()), 1, p.handlers())
        self.assertIn(f"127.0.0.1:{silent.getsockname()[1]} disconnected.", p.log())
        self.assert_clean_end(p)


class Reads(ProbeCase):
    def test_one_byte_is_a_read_and_a_close_in_the_middle_of_a_line_is_e102(self):
        p = self.probe()
        p.wait_port()
        s = self.client(p)
        s.sendall(b"a")
        time.sleep(0.3)
        s.sendall(b"bc\n")
        self.assertEqual(echo_once(s, b""), b"")
        s.settimeout(5)
        self.assertEqual(s.recv(10), b"abc\n")
        s.sendall(b"half a line")
        time.sleep(0.2)
        s.close()
        self.assertTrue(tv.wait_for(lambda: p.handlers()), p.lines())
        self.assertRegex(p.handlers()[0], r" echo rc E102 bytes 15$")
        self.assert_clean_end(p)


class Failures(ProbeCase):
    def test_a_held_port_is_logged_with_name_port_and_code_and_the_stop_is_clean(self):
        held = socket.socket()
        held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        held.bind(("127.0.0.1", 0))
        held.listen(1)
        self.socks.append(held)
        port = held.getsockname()[1]
        p = self.probe(port=port)
        self.assertTrue(tv.wait_for(lambda: "cannot listen" in p.log(), 10), p.log())
        self.assertRegex(p.log(), rf"  The {NAME} service cannot listen on port {port} \(code E105\)")
        self.assertNotIn("listening for clients", p.log())
        self.assert_clean_end(p)

    def test_a_connection_thread_that_cannot_start(self):
        p = self.probe(env={"TCP_PROBE_FAIL": "KcxThrdCreate:1:0x8101"})
        p.wait_port()
        s = self.client(p)
        s.settimeout(5)
        self.assertEqual(s.recv(10), b"")
        self.assertTrue(tv.wait_for(lambda: "thread could not be started (8101)" in p.log()), p.log())
        # The next client is served: the count was given back.
        t = self.client(p)
        self.assertEqual(echo_once(t), b"ping\n")
        t.close()
        self.assertTrue(tv.wait_for(lambda: len(p.handlers()) == 1))
        self.assert_clean_end(p)


if __name__ == "__main__":
    unittest.main()
