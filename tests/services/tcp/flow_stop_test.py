"""The TCP listener service under load and while stopping: 16 MiB to a slow
reader, a reader that stops, peer resets, the stop with a blocked reader and
writer, a stop right after the start, and 200 clients against a limit of 10
(the probe of listener_test.py, on 127.0.0.1)."""
import hashlib
import os
import re
import signal
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from listener_test import SIGNAL_STOP, MiB, ProbeCase, echo_once, pattern, tv  # noqa: E402  the probe


class Flow(ProbeCase):
    def test_sixteen_mib_to_a_slow_reader_arrive_whole(self):
        total = 16 * MiB
        p = self.probe(mode=f"write:{total}", env={"CXENV_TCP_IDLE_MAX": "3"})
        p.wait_port()
        s = self.client(p)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 256 * 1024)
        digest = hashlib.sha256()
        got = 0
        s.settimeout(10)
        # About 1 MiB a second, in ten slices; the writer waits when blocked.
        while got < total:
            slice_end = time.monotonic() + 0.1
            want = min(MiB // 10, total - got)
            while want > 0:
                piece = s.recv(min(want, 65536))
                if not piece:
                    break
                digest.update(piece)
                got += len(piece)
                want -= len(piece)
            if not piece:
                break
            time.sleep(max(0.0, slice_end - time.monotonic()))
        self.assertEqual(got, total)
        expected = hashlib.sha256()
        for start in range(0, total, MiB):
            expected.update(pattern(start, MiB))
        self.assertEqual(digest.hexdigest(), expected.hexdigest())
        self.assertTrue(tv.wait_for(lambda: p.handlers()), p.lines())
        self.assertRegex(p.handlers()[0], rf" write rc 0000 bytes {total}$")
        self.assert_clean_end(p)

    def test_a_client_that_stops_reading_is_cut_after_the_idle_limit(self):
        p = self.probe(mode=f"write:{64 * MiB}", env={"CXENV_TCP_IDLE_MAX": "2"})
        p.wait_port()
        s = self.client(p)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        s.recv(1000)
        stopped = time.monotonic()
        self.assertTrue(tv.wait_for(lambda: p.handlers(), 8), p.lines())
        self.assertTrue(1.5 <= time.monotonic() - stopped <= 5, time.monotonic() - stopped)
        m = re.search(r" write rc E103 bytes (\d+)$", p.handlers()[0])
        self.assertTrue(m, p.handlers())
        self.assertLess(int(m.group(1)), 64 * MiB)
        self.assert_clean_end(p)

    def test_a_peer_reset_ends_the_dialogue_and_sigpipe_does_not_end_the_probe(self):
        p = self.probe(mode=f"write:{64 * MiB}")
        p.wait_port()
        for _ in range(3):
            s = p.connect()
            s.recv(1000)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()  # a reset, with the writer in full flow
        self.assertTrue(tv.wait_for(lambda: len(p.handlers()) == 3), p.lines())
        for h in p.handlers():
            self.assertRegex(h, r" write rc E102 ")
        self.assertIsNone(p.proc.poll())
        self.assert_clean_end(p)


class Stop(ProbeCase):
    def test_stop_with_a_reader_and_a_blocked_writer(self):
        p = self.probe(mx=4)
        port = p.wait_port()
        reader = self.client(p)
        self.assertEqual(echo_once(reader), b"ping\n")
        writer = self.client(p)
        writer.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        writer.sendall(b"write 67108864\n")
        writer.recv(1000)
        time.sleep(1.2)  # the writer is blocked by now
        sent = time.monotonic()
        p.proc.send_signal(signal.SIGTERM)
        self.assertTrue(tv.wait_for(lambda: len(p.handlers()) == 2, 5), p.lines())
        self.assertLess(time.monotonic() - sent, 2.5)
        rcs = sorted(re.search(r" rc (\w+) ", h).group(1) for h in p.handlers())
        self.assertEqual(rcs, ["E104", "E104"], p.handlers())
        self.assertEqual(p.stop(), SIGNAL_STOP)
        self.assertRegex(p.end_line(), r"^end active 0 running 0 ")
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", port), timeout=2).close()

    def test_a_stop_right_after_the_start_waits_for_the_listener(self):
        # The stop arrives while the listener still sleeps before it binds.
        p = self.probe()
        self.assertTrue(p.wait_line("start "))
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.stop(), SIGNAL_STOP)
        self.assertRegex(p.end_line(), r"^end active 0 running 0 ")


class Burst(ProbeCase):
    def test_two_hundred_clients_against_ten(self):
        p = self.probe(mx=10, accept=1)
        p.wait_port()
        done = []
        lock = threading.Lock()

        def one(i):
            try:
                # More clients than the listen backlog: a dropped SYN is sent
                # again after 1, 3, 7 and 15 s, so a loaded machine needs the
                # longer wait.
                s = p.connect(timeout=40)
                s.settimeout(20)
                if i % 2:
                    ok = echo_once(s, b"hi\n", 20) == b"hi\n"
                else:
                    ok = True  # drops at once
                s.close()
            except OSError as e:
                ok = f"client {i}: {e!r}"
            with lock:
                done.append(ok)
        threads = [threading.Thread(target=one, args=(i,)) for i in range(200)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(90)
        self.assertEqual(len(done), 200)
        self.assertEqual([ok for ok in done if ok is not True], [])
        self.assertTrue(tv.wait_for(lambda: len(p.handlers()) == 200, 30), len(p.handlers()))
        self.assert_clean_end(p)
        fds = int(re.search(r"fds (\d+)$", p.end_line()).group(1))
        self.assertEqual(fds, p.fds_listening - 1)  # all but the closed listener
        log = p.log()
        self.assertEqual(log.count(" connected."), 200)
        self.assertEqual(log.count(" disconnected."), 200)


if __name__ == "__main__":
    unittest.main()
