"""The correlation store "cxcorr.db" across real processes: records made by a
second process survive starts of `tolvane`; a store with a damaged record,
and a file that is no store at all, are rebuilt at the next start with the
old file kept as "cxcorr.sav"; a store held by another process (python3's
sqlite3 in BEGIN IMMEDIATE) neither stops a start nor makes a writer spin;
a check that fails otherwise ends the run. The store is read with python3's
own sqlite3."""
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inetconv"))
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes

PROG = os.path.join(tv.BIN, "hostmsg_corr_prog")
DAMAGED = "The correlation database is damaged; it is being rebuilt."
REBUILT = "The correlation database was rebuilt"
SOUND = "The correlation database is sound."
WAITING = "Waiting for the correlation database"
CHECK_FAILED = "The correlation database check failed"


def counts(path):
    c = sqlite3.connect(path)
    try:
        return tuple(c.execute("SELECT count(*) FROM rec WHERE tag=?", (t,)).fetchone()[0] for t in (1, 2, 3))
    finally:
        c.close()


class Holder:
    """Another process holding the store's write lock until released."""

    def __init__(self, path):
        script = ("import sqlite3,sys\n"
                  "c=sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                  "c.execute('BEGIN IMMEDIATE')\n"
                  "print('held', flush=True)\n"
                  "sys.stdin.read()\n")
        self.p = subprocess.Popen([sys.executable, "-c", script, path], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        assert self.p.stdout.readline().strip() == "held"

    def release(self):
        self.p.stdin.close()
        self.p.wait(timeout=10)
        self.p.stdout.close()


class CorrelationStore(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.h = tv.Host(self.tmpdir.name)
        self.db = os.path.join(self.h.gw, "cxcorr.db")
        self.saved = os.path.join(self.h.gw, "cxcorr.sav")

    def tearDown(self):
        self.tmpdir.cleanup()

    def log(self):
        return re.sub(r"\n {18}", "", self.h.log_text())

    def prog(self, *args, timeout=60):
        r = subprocess.run([PROG, args[0], self.h.gw, *args[1:]], capture_output=True, text=True,
                           env=self.h.env(), timeout=timeout, stdin=subprocess.DEVNULL)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The gateway's screen lines come first; the program's answer is last.
        return r.stdout.strip().splitlines()[-1]

    def single(self):
        r = self.h.run("/single", "/loglevel=verbose")  # the check's lines are information
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_records_survive_two_starts_and_stops(self):
        self.assertEqual(self.prog("correlate", "5"), "ok")
        self.assertEqual(counts(self.db), (10, 10, 30))
        with sqlite3.connect(self.db) as c:
            self.assertEqual(c.execute("PRAGMA page_size").fetchone()[0], 2048)
        for _ in range(2):
            self.single()
            self.assertEqual(counts(self.db), (10, 10, 30))
        self.assertEqual(self.log().count(SOUND), 3)  # the writer's own start, then each of tolvane's
        self.assertNotIn(DAMAGED, self.log())

    def test_a_damaged_record_is_rebuilt_at_the_next_start(self):
        self.prog("correlate", "3")
        with sqlite3.connect(self.db) as c:
            recno = c.execute("SELECT max(recno) FROM rec WHERE tag=3").fetchone()[0]
            c.execute("UPDATE rec SET tree=x'ffffffff' WHERE recno=?", (recno,))
        self.single()
        log = self.log()
        self.assertIn(DAMAGED, log)
        self.assertIn(REBUILT, log)
        self.assertEqual(counts(self.db), (6, 6, 17))  # every record that decodes
        self.assertEqual(counts(self.saved), (6, 6, 18))  # the damaged store as it was
        self.single()
        self.assertEqual(self.log().count(DAMAGED), 1)  # sound from now on
        self.assertEqual(self.log().count(SOUND), 2)  # the writer's start and the last one

    def test_a_file_that_is_no_store_is_kept_and_a_new_store_made(self):
        junk = b"this is not a store\x00\xff" * 300
        with open(self.db, "wb") as f:
            f.write(junk)
        self.single()
        with open(self.saved, "rb") as f:
            self.assertEqual(f.read(), junk)
        self.assertEqual(counts(self.db), (0, 0, 0))
        self.assertIn(REBUILT, self.log())
        self.assertEqual(self.prog("correlate", "1"), "ok")
        self.assertEqual(counts(self.db), (2, 2, 6))

    def test_a_store_held_by_another_process(self):
        self.prog("correlate", "1")
        self.h.set_clock(tv.T0 + 100)
        holder = Holder(self.db)
        try:
            # The gateway starts and stops while the store is held.
            p = self.h.start()
            self.assertTrue(self.h.wait_started(p), self.log())
            self.assertEqual(self.h.stop(p), 0)
            # A writer waits 120 clock seconds, sleeping between tries, and
            # the clean-up then gives up quietly.
            moving = threading.Event()

            def move_clock():
                while not moving.is_set():
                    self.h.set_clock(self.h.now + 2)
                    time.sleep(0.04)

            mover = threading.Thread(target=move_clock)
            mover.start()
            try:
                out = self.prog("busy", timeout=120)
            finally:
                moving.set()
                mover.join()
        finally:
            holder.release()
        m = re.match(r"beg (\w+) clock (\d+) cpu (\d+) wall (\d+) cleanup (\w+)", out)
        self.assertIsNotNone(m, out)
        beg, clock, cpu, wall, cleanup = m.group(1), int(m.group(2)), int(m.group(3)), int(m.group(4)), m.group(5)
        self.assertEqual(beg, "820E")
        self.assertGreaterEqual(clock, 120)
        self.assertLess(clock, 140)
        self.assertLess(cpu, wall * 0.10, out)  # it sleeps between tries
        self.assertEqual(cleanup, "0000")
        # About every 10 clock seconds while each of the two waited.
        self.assertTrue(20 <= self.log().count(WAITING) <= 30, self.log().count(WAITING))
        self.assertEqual(counts(self.db), (2, 2, 6))

    def test_a_check_that_fails_ends_the_run(self):
        self.prog("correlate", "1")
        self.h.env_extra["CXENV_FAIL"] = "TmbDbCheck:1:0x8204"
        r = self.h.run("/single", "/loglevel=verbose")
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn(CHECK_FAILED, self.log())
        self.assertEqual(counts(self.db), (2, 2, 6))


if __name__ == "__main__":
    unittest.main()
