"""Host messages taken, deferred, held and given up by a running gateway: the
test gateway program on a demo host with the file clock, host messages sent
with `cxhost send`, the held-queue directory and the deferred-delivery store
read back with Python's own sqlite3 and struct."""
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inetconv"))
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes

PROG = os.path.join(tv.BIN, "engine_gateway_prog")
TAKE_COUNT = 17
USE_COUNT = 18
LAST_TRY = "tried for the last time"
UNREADABLE = "could not be read or checked"
PUT_UNREADABLE = "deferred-delivery queue cannot be read"


class HeldCase(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.report_path = os.path.join(self.tmp, "report")
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.tmpdir.cleanup()

    def host(self, slots, env_extra=None):
        env = {"GATEWAY_PROG_SLOTS": slots, "GATEWAY_PROG_REPORT": self.report_path, **(env_extra or {})}
        self.h = tv.Host(self.tmp, program=PROG, env_extra=env)
        self.qfiles = os.path.join(self.h.gw, "cxhold", "qfiles")
        self.store = os.path.join(self.h.gw, "cxhold", "cxdfrq.db")
        self.cxprob = os.path.join(self.h.gw, "cxprob")
        self.outq = os.path.join(self.h.gw, "qmcsout")
        return self.h

    def start(self, *args):
        p = self.h.start(*args)
        self.procs.append(p)
        self.assertTrue(self.h.wait_started(p), self.out())
        return p

    def send(self, *extra, to="bob@example.com"):
        r = subprocess.run([tv.CXHOST, "-d", self.h.root, "send", "--from", "jsmith", "--to", to, "--subject", "s",
                            "--body", "text", *extra], capture_output=True, text=True, env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout.split()[-1]

    def report(self):
        if not os.path.exists(self.report_path):
            return []
        with open(self.report_path) as f:
            return f.read().splitlines()

    def out(self):
        path = os.path.join(self.tmp, "out.txt")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def log(self):
        return re.sub(r"\n {18}", "", self.h.log_text())

    def held(self):
        return sorted(os.listdir(self.qfiles)) if os.path.isdir(self.qfiles) else []

    def queued(self):
        found = []
        for root, _, files in os.walk(self.outq):
            found += [os.path.join(root, f) for f in files if f.endswith(".tm")]
        return found

    def problems(self):
        return sorted(n for n in os.listdir(self.cxprob) if n.startswith("BAD")) if os.path.isdir(self.cxprob) else []

    def entries(self):
        """(due, length, extra length word) of every stored entry."""
        if not os.path.exists(self.store):
            return []
        c = sqlite3.connect(self.store, timeout=10)
        try:
            rows = c.execute("SELECT due, data FROM q ORDER BY id").fetchall()
        finally:
            c.close()
        return [(due, len(data), struct.unpack_from("<H", data, 240)[0]) for due, data in rows]

    def take_count(self, name):
        with open(os.path.join(self.qfiles, name), "rb") as f:
            return f.read()[TAKE_COUNT]

    def advance_until(self, pred, step=61, limit=20.0):
        """Moves the clock on in steps until pred() holds (released entries
        come back 60 s later)."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            if pred():
                return True
            self.h.set_clock(self.h.now + step)
            time.sleep(0.3)
        return pred()

    def stop_all(self):
        for p in self.procs:
            open(os.path.join(self.h.proc_dir if p is self.procs[0] else self.h.proc_dir, "shutdown"), "w").close()
        for p in self.procs:
            self.h.set_clock(self.h.now + 15)
            self.assertEqual(p.wait(timeout=20), 0, self.out())


class Taking(HeldCase):
    def test_each_sent_message_is_reported_once_and_leaves_the_queue(self):
        self.host("out-report")
        for _ in range(3):
            self.send()
        self.start()
        self.assertTrue(tv.wait_for(lambda: len(self.report()) == 3 and not self.queued(), 20), self.report())
        self.stop_all()
        ids = [line.split()[1] for line in self.report()]
        self.assertEqual(len(set(ids)), 3)
        self.assertTrue(all(line.endswith("class 0 hold 0") for line in self.report()), self.report())
        self.assertEqual(self.held(), [])

    def test_delivery_time_an_hour_ahead_waits_in_the_held_queue(self):
        self.host("out-report")
        self.send("--deliver-at", str(tv.T0 + 3600))
        self.start()
        self.assertTrue(tv.wait_for(lambda: len(self.held()) == 1 and not self.queued(), 20), self.out())
        self.assertTrue(tv.wait_for(lambda: len(self.entries()) == 1))
        self.assertEqual(self.take_count(self.held()[0]), 0)
        self.assertEqual(self.entries(), [(tv.T0 + 3600, 243, 0)])
        self.h.set_clock(tv.T0 + 1800)
        time.sleep(0.5)
        self.assertEqual(self.report(), [])
        self.h.set_clock(tv.T0 + 3601)
        self.assertTrue(tv.wait_for(lambda: len(self.report()) == 1, 20), self.out())
        self.assertTrue(self.report()[0].endswith("hold 1"), self.report())
        self.assertTrue(tv.wait_for(lambda: not self.held() and not self.entries()), (self.held(), self.entries()))
        self.stop_all()

    def test_a_failing_conversion_is_retried_from_the_held_queue_and_given_up_on_the_third_take(self):
        self.host("out-fail")
        self.send()
        self.start()
        self.assertTrue(tv.wait_for(lambda: len(self.report()) == 2, 20), self.out())
        self.assertTrue(tv.wait_for(lambda: self.held() and self.take_count(self.held()[0]) == 1))
        name = self.held()[0]
        self.assertTrue(self.advance_until(lambda: len(self.report()) == 3), self.report())
        self.assertTrue(tv.wait_for(lambda: self.take_count(name) == 2))
        time.sleep(0.3)  # the worker's release of the entry
        with open(os.path.join(self.qfiles, name), "rb") as f:
            before = bytearray(f.read())
        self.assertTrue(self.advance_until(lambda: self.problems()), self.log())
        self.assertEqual(len(self.report()), 3, self.report())  # the last try is not converted
        self.assertEqual([r.split()[-1] for r in self.report()], ["0", "1", "1"])
        before[TAKE_COUNT] = 3
        with open(os.path.join(self.cxprob, self.problems()[0]), "rb") as f:
            self.assertEqual(f.read(), bytes(before))
        self.assertTrue(tv.wait_for(lambda: not self.held() and not self.entries()))
        self.assertIn(LAST_TRY, self.log())
        self.stop_all()

    def test_a_fourth_take_is_given_up_by_the_take_and_the_next_entry_follows(self):
        self.host("out-defer", {"GATEWAY_PROG_DEFER_SECONDS": "600"})
        self.send()
        self.send()
        self.start()
        self.assertTrue(tv.wait_for(lambda: len(self.held()) == 2 and len(self.entries()) == 2, 20), self.out())
        first = sorted(self.held())[0]
        path = os.path.join(self.qfiles, first)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[TAKE_COUNT] = 3
        with open(path, "wb") as f:
            f.write(data)
        self.h.set_clock(self.h.now + 601)
        self.assertTrue(tv.wait_for(lambda: self.problems() and len(self.report()) == 1, 20), self.report())
        with open(os.path.join(self.cxprob, self.problems()[0]), "rb") as f:
            got = f.read()
        data[TAKE_COUNT] = 4
        self.assertEqual(got, bytes(data))
        self.assertTrue(tv.wait_for(lambda: not self.held() and not self.entries()))
        self.assertIn(LAST_TRY, self.log())
        self.stop_all()

    def test_a_queue_file_past_its_last_try_is_given_up(self):
        self.host("out-report")
        path = self.send()
        with open(path, "r+b") as f:
            f.seek(USE_COUNT)
            f.write(struct.pack("<H", 3))  # the take raises it to 4
        self.start()
        self.assertTrue(tv.wait_for(lambda: self.problems() and not self.queued(), 20), self.log())
        self.assertEqual(self.report(), [])
        self.assertIn(LAST_TRY, self.log())
        self.stop_all()

    def test_redeferral_of_a_held_message_keeps_one_entry_and_one_file(self):
        self.host("out-defer", {"GATEWAY_PROG_DEFER_HELD": "1", "GATEWAY_PROG_DEFER_SECONDS": "600",
                                "GATEWAY_PROG_DEFER_EXTRA": "5"})
        self.send()
        self.start()
        self.assertTrue(tv.wait_for(lambda: len(self.entries()) == 1, 20), self.out())
        self.assertEqual(self.entries()[0][1:], (247, 5))
        self.h.set_clock(self.h.now + 601)
        self.assertTrue(tv.wait_for(lambda: len(self.report()) == 1, 20), self.out())
        self.assertTrue(tv.wait_for(lambda: len(self.entries()) == 1 and self.entries()[0][0] > self.h.now))
        time.sleep(0.5)  # the worker's own end must not take the new entry away
        self.assertEqual(len(self.entries()), 1, self.entries())
        self.assertEqual(len(self.held()), 1)
        self.assertEqual(self.take_count(self.held()[0]), 1)
        self.stop_all()

    def test_an_administration_message_is_done_and_the_gateway_runs_on(self):
        self.host("out-report")
        r = subprocess.run([tv.CXHOST, "-d", self.h.root, "admin", "7777"], capture_output=True, text=True,
                           env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.send()
        p = self.start()
        self.assertTrue(tv.wait_for(lambda: not self.queued() and len(self.report()) == 1, 20), self.out())
        self.assertIsNone(p.poll())
        self.assertEqual(self.held(), [])
        self.stop_all()

    def test_outbound_workers_stay_within_st_and_each_ends(self):
        for st in (1, 2):
            with self.subTest(st=st):
                open(self.report_path, "w").close()
                self.host("out-hold")
                for _ in range(12):
                    self.send()
                p = self.start(f"/st={st}")
                self.assertTrue(tv.wait_for(lambda: not self.queued(), 30), self.out())
                self.assertEqual(self.h.stop(p), 0)
                self.assertEqual(self.report(), [f"outbound most {st} ended 12"])
                self.procs.clear()
                shutil.rmtree(os.path.join(self.tmp, "host"))

    def test_two_processes_share_the_held_queue_and_take_each_message_once(self):
        self.host("out-defer")
        for _ in range(20):
            self.send()
        self.start("/pid=000")
        self.procs.append(self.h.start("/pid=001"))
        self.assertTrue(tv.wait_for(lambda: len(self.report()) >= 20 and not self.queued() and not self.held()
                                    and not self.entries(), 30), (self.report(), self.held(), self.entries()))
        time.sleep(0.3)
        for pid in ("000", "001"):
            open(os.path.join(self.h.gw, f"{pid}.prc", "shutdown"), "w").close()
        self.h.set_clock(self.h.now + 15)
        for p in self.procs:
            self.assertEqual(p.wait(timeout=20), 0, self.out())
        ids = [line.split()[1] for line in self.report()]
        self.assertEqual(len(ids), 20, self.report())
        self.assertEqual(len(set(ids)), 20)
        self.assertTrue(all(line.endswith("hold 1") for line in self.report()))


class Faults(HeldCase):
    def trace_count(self, trace, name):
        if not os.path.exists(trace):
            return 0
        with open(trace, errors="replace") as f:
            return sum(1 for line in f if line.split(" ", 1)[0] == name)

    def takes(self, trace):
        """Entries handed out by the deferred-delivery queue so far."""
        if not os.path.exists(trace):
            return 0
        with open(trace, errors="replace") as f:
            return sum(1 for line in f if line.startswith("QmdstDfrGet 0x0000"))

    def check_open_failure_keeps_the_hold_file(self, code):
        trace = os.path.join(self.tmp, "trace")
        self.host("out-report", {"CXENV_FAIL": f"mt_FileOpen:1:{code}", "CXENV_TRACE": trace})
        self.send("--deliver-at", str(tv.T0 + 100))
        self.start()
        self.assertTrue(tv.wait_for(lambda: len(self.held()) == 1 and self.entries(), 20), self.out())
        self.h.set_clock(tv.T0 + 101)
        self.assertTrue(tv.wait_for(lambda: self.takes(trace) == 1, 20))
        self.h.set_clock(tv.T0 + 140)
        time.sleep(0.6)
        self.assertEqual(self.takes(trace), 1)  # released for a minute, not offered again at once
        self.assertEqual(self.report(), [])
        self.assertEqual(len(self.held()), 1)
        self.assertEqual(len(self.entries()), 1)
        self.h.set_clock(tv.T0 + 162)
        self.assertTrue(tv.wait_for(lambda: len(self.report()) == 1, 20), self.out())
        self.assertEqual(self.takes(trace), 2)
        self.assertTrue(tv.wait_for(lambda: not self.held() and not self.entries()))
        self.stop_all()

    def test_a_hold_file_out_of_memory_stays_and_comes_back_after_a_minute(self):
        self.check_open_failure_keeps_the_hold_file("0x8101")

    def test_a_busy_hold_file_stays_and_comes_back_after_a_minute(self):
        self.check_open_failure_keeps_the_hold_file("0x820E")

    def test_a_host_queue_that_keeps_failing_is_a_host_link_down_within_one_take(self):
        trace = os.path.join(self.tmp, "trace")
        self.host("out-report", {"CXENV_FAIL": "mt_MsgGetQVer:0:0x8206", "CXENV_TRACE": trace})
        self.send()
        p = self.h.start()
        self.procs.append(p)
        # Host link down at the first take: without a restart wanted the
        # gateway stops instead of spinning on the queue.
        self.assertEqual(p.wait(timeout=20), 0)
        self.assertIn("A file step failed: the disk is full (code 8206).", self.log())
        with open(trace, errors="replace") as f:
            tries = sum(1 for line in f if line.startswith("QmdstDfrGet "))
        self.assertLessEqual(tries, 3)  # one look at the deferred queue per try of the host queue
        self.assertEqual(len(self.queued()), 1)  # nothing lost

    def test_a_garbage_hold_file_with_an_entry_becomes_a_problem_file(self):
        self.host("out-report")
        os.makedirs(self.qfiles, exist_ok=True)
        garbage = os.path.join(self.qfiles, "garbage.tm")
        with open(garbage, "wb") as f:
            f.write(bytes(20) + b"this is no transport message")
        self.start()
        entry = garbage.encode().ljust(240, b"\0") + struct.pack("<H", 0) + b"\0"
        c = sqlite3.connect(self.store, timeout=10)
        c.execute("INSERT INTO q(due, data) VALUES (?, ?)", (tv.T0, entry))
        c.commit()
        c.close()
        self.h.set_clock(self.h.now + 15)
        self.assertTrue(tv.wait_for(lambda: self.problems() and not self.held() and not self.entries(), 20),
                        self.log())
        self.assertIn(UNREADABLE, self.log())
        self.stop_all()

    def test_a_refused_put_keeps_the_host_message_in_the_problem_directory(self):
        self.host("out-report", {"CXENV_FAIL": "QmdstDfrPut:1:0xDE04"})
        self.send("--deliver-at", str(tv.T0 + 3600))
        self.start()
        self.assertTrue(tv.wait_for(lambda: PUT_UNREADABLE in self.log(), 20), self.log())
        self.assertTrue(tv.wait_for(lambda: not self.queued()))
        self.assertEqual(self.held(), [])
        self.assertEqual(self.entries(), [])
        kept = [n for n in os.listdir(self.cxprob)]
        self.assertEqual(len(kept), 1, kept)
        with open(os.path.join(self.cxprob, kept[0]), "rb") as f:
            self.assertEqual(f.read(4), b"CXTM")
        self.stop_all()


class Walking(HeldCase):
    def test_the_outbound_walk_reads_what_the_host_hands_over(self):
        # An Internet address and a request to the gateway travel as transport
        # recipients; a user of the host's own post office only in the
        # distribution, numbered after them.
        self.host("out-walk")
        r = subprocess.run([tv.CXHOST, "-d", self.h.root, "send", "--from", "jsmith", "--to", "bob@example.com",
                            "HELP", "--cc", "PO1/mmuster", "--subject", "s", "--body", "text"],
                           capture_output=True, text=True, env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.start()
        self.assertTrue(tv.wait_for(lambda: len(self.report()) == 4 and not self.queued(), 20), self.out())
        self.assertEqual(self.report(), [
            "sender DEMO PO1 jsmith display Jo Smith rc 0",
            "user INTERNET TOLVANE bob@example.com deliver 1 type 1",
            "user DEMO TOLVANE HELP deliver 1 type 1",
            "user DEMO PO1 mmuster deliver 0 type 2",
        ])
        self.assertEqual(self.held(), [])
        self.stop_all()


class Tolvane(HeldCase):
    def test_tolvane_keeps_a_message_it_cannot_convert(self):
        # A send file that cannot be created fails the conversion: the
        # message is deferred and kept, never closed unsent.
        env = {"CXENV_TCP_PORT_SMTP": "0", "CXENV_TCP_BIND": "127.0.0.1"}
        attachment = os.path.join(self.tmp, "a.bin")
        with open(attachment, "wb") as f:
            f.write(b"data")
        # Which open creates the send file, counted on a twin host.
        os.makedirs(os.path.join(self.tmp, "twin"))
        self.h = tv.Host(os.path.join(self.tmp, "twin"), env_extra=dict(env))
        trace = os.path.join(self.tmp, "trace")
        self.send("--attach", attachment)
        self.h.env_extra["CXENV_TRACE"] = trace
        self.h.run("/single", "/smtp")
        with open(trace, errors="replace") as f:
            opens = [line for line in f if line.startswith("QmioOpen ")]
        n = [i + 1 for i, line in enumerate(opens) if "/send/x" in line][0]
        fail = ",".join(f"QmioOpen:{k}:0x8203" for k in range(n, n + 9))
        self.h = tv.Host(self.tmp, env_extra={**env, "CXENV_FAIL": fail})
        self.qfiles = os.path.join(self.h.gw, "cxhold", "qfiles")
        self.outq = os.path.join(self.h.gw, "qmcsout")
        self.send("--attach", attachment)
        r = self.h.run("/single", "/smtp")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(self.queued(), [])
        self.assertEqual(len(self.held()), 1)
        self.assertEqual(os.listdir(os.path.join(self.h.gw, "send")), [])


class Attachments(HeldCase):
    def report_lines(self):
        if not os.path.exists(self.report_path):
            return 0
        with open(self.report_path, "rb") as f:
            return len(f.read().splitlines())

    def test_every_attachment_is_written_out_byte_equal_under_its_name(self):
        src = os.path.join(self.tmp, "src")
        outdir = os.path.join(self.tmp, "out")
        os.makedirs(src)
        os.makedirs(outdir)
        sources = {}
        for name, size in (("one.bin", 1), ("spill.bin", 4097), ("big.bin", 70000), ("Grüße.txt", 300)):
            data = os.urandom(size)
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
            sources[name] = data
        self.host("out-attach", {"GATEWAY_PROG_OUTDIR": outdir})
        attach = []
        for name in sources:
            attach += ["--attach", os.path.join(src, name)]
        self.send(*attach)
        self.start()
        self.assertTrue(tv.wait_for(lambda: self.report_lines() >= 5 and not self.queued(), 20), self.out())
        self.stop_all()
        # The gateway reports native paths (ISO-8859-1 for its language); the
        # file system holds UTF-8 names.
        with open(self.report_path, "rb") as f:
            lines = f.read().splitlines()
        written = {}
        for line in lines:
            self.assertTrue(line.startswith(b"attach /"), line)
            path = line[len(b"attach "):].decode("latin-1").encode("utf-8")
            self.assertEqual(os.path.dirname(path), os.fsencode(outdir))
            with open(path, "rb") as f:
                written[os.path.basename(path)] = f.read()
        # A text item is written with its stored bytes, closing NUL included.
        self.assertEqual(written.pop(b"body.txt"), b"text\0")
        self.assertEqual(written, {n.encode("utf-8"): d for n, d in sources.items()})
        # The name on disk is UTF-8, so a directory walk gives it back as written.
        self.assertIn("Grüße.txt", os.listdir(outdir))


if __name__ == "__main__":
    unittest.main(verbosity=1)
