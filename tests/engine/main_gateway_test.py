"""The engine's main and tick loop as a whole process: a test gateway program
on a demo host, with only the slots a case names replaced. Restart in the same
process (no secret on the new command line), the lost gateway directory, the
link-down retries, a Tick2 replaced at run time, and the inbound worker
limit."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inetconv"))
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes

PROG = os.path.join(tv.BIN, "engine_gateway_prog")
RESTART_WANTED = ("50057=0", "50057=1")
SECRET = "very-secret"


class GatewayCase(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.trigger = os.path.join(self.tmp, "trigger")
        self.report_path = os.path.join(self.tmp, "report")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.tmpdir.cleanup()

    def host(self, slots, edits=(RESTART_WANTED,), env_extra=None):
        env = {"GATEWAY_PROG_SLOTS": slots, "GATEWAY_PROG_TRIGGER": self.trigger,
               "GATEWAY_PROG_REPORT": self.report_path, **(env_extra or {})}
        return tv.Host(self.tmp, directory_edits=list(edits), program=PROG, env_extra=env)

    def report(self):
        if not os.path.exists(self.report_path):
            return []
        with open(self.report_path) as f:
            return f.read().splitlines()

    @staticmethod
    def joined(text):
        """A log text with its wrapped lines joined again."""
        return re.sub(r"\n {18}", "", text)

    def out(self):
        with open(os.path.join(self.tmp, "out.txt"), errors="replace") as f:
            return f.read()


class Restart(GatewayCase):
    def test_first_host_link_retry_restarts_in_the_same_process_without_the_secret(self):
        h = self.host("down-on-trigger", env_extra={"GATEWAY_PROG_SECRET": SECRET})
        open(self.trigger, "w").close()
        self.proc = h.start(f"/upw={SECRET}")
        pid = self.proc.pid
        # The default retry slot ends the loop at its first call; the stop
        # code 0x5855 with a restart wanted starts the program again.
        self.assertTrue(h.wait_starts(2), self.out())
        self.assertIsNone(self.proc.poll())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmdline = f.read().split(b"\0")
        self.assertIn(f"/home={h.gw}".encode(), cmdline)
        self.assertNotIn(SECRET.encode(), b" ".join(cmdline))
        # The private start-up file was read and deleted by the new instance.
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith("tolvane-restart-")], [])
        text = self.joined(h.log_text())
        # Both instances had the password: the second one from the file.
        self.assertEqual(self.report(), ["secret given", "link down", "secret given"])
        self.assertEqual(text.count("The gateway process ends with code 584D (CXE_STOP_RESTART)."), 1)
        self.assertNotIn(SECRET, text + self.out())
        self.assertEqual(h.stop(self.proc), 0)

    def test_link_down_three_times_gives_up_then_restarts(self):
        h = self.host("down-on-trigger,retry-down", edits=(RESTART_WANTED, ("50053=5", "50053=3"),
                                                           ("50054=300", "50054=0")))
        open(self.trigger, "w").close()
        self.proc = h.start()
        self.assertTrue(h.wait_starts(2), self.out())
        self.assertEqual(self.report(), ["link down", "retry", "retry", "retry"])
        self.assertIn("The host link is still down after 3 tries; the gateway stops.", self.joined(h.log_text()))
        self.assertEqual(h.stop(self.proc), 0)

    def test_a_statistics_reset_gives_the_link_its_tries_again(self):
        # The limit counts event 15: the reset after the second try starts
        # the count again, so three more tries follow.
        h = self.host("down-on-trigger,retry-reset", edits=(RESTART_WANTED, ("50053=5", "50053=3"),
                                                            ("50054=300", "50054=0")))
        open(self.trigger, "w").close()
        self.proc = h.start()
        self.assertTrue(h.wait_starts(2), self.out())
        self.assertEqual(self.report(), ["link down"] + ["retry"] * 5)
        self.assertIn("The host link is still down after 3 tries; the gateway stops.", self.joined(h.log_text()))
        self.assertEqual(h.stop(self.proc), 0)

    def test_a_roll_over_in_the_shutdown_writes_the_options(self):
        h = self.host("flood-at-end", edits=())
        self.proc = h.start("/loglevel=verbose")
        self.assertTrue(h.wait_started(self.proc), self.out())
        self.assertEqual(h.stop(self.proc), 0)
        logs = h.logs()
        self.assertGreaterEqual(len(logs), 2, logs)
        with open(os.path.join(h.proc_dir, logs[-1]), errors="replace") as f:
            last = self.joined(f.read())
        options = [x for x in last.splitlines() if "Options:" in x]
        self.assertEqual(len(options), 1, options)
        self.assertIn(f"Options: /home={h.gw}", options[0])


class LinkNotices(GatewayCase):
    @staticmethod
    def entry(number):
        """The text of a strings-file entry, from the sources."""
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "strings", "us", "engine.txt")) as f:
            for line in f:
                parts = line.rstrip("\n").split(" ", 2)
                if parts[0] == str(number):
                    return parts[2]
        raise KeyError(number)

    def test_host_link_down_and_back_reach_the_administrators_of_their_levels(self):
        # The link goes down once; the retry finds it back. The level-4
        # administrator gets the down notice, the level-1 one the notice of
        # its return, each filed by the host's drain under that user alone.
        h = self.host("down-on-trigger,retry-up", edits=(RESTART_WANTED, ("50054=300", "50054=0")))
        open(self.trigger, "w").close()
        self.proc = h.start()
        self.assertTrue(h.wait_started(self.proc), self.out())
        inq = os.path.join(h.gw, "qmcsin")

        def queued():
            return [f for d in os.listdir(inq) if d.isdigit() for f in os.listdir(os.path.join(inq, d))]

        def moved_on():
            h.set_clock(h.now + 1)
            return len(queued()) >= 2

        self.assertTrue(tv.wait_for(moved_on, 20), (self.report(), queued(), self.out()))
        self.assertEqual(self.report(), ["link down", "retry up"])
        self.assertEqual(h.stop(self.proc), 0)
        r = subprocess.run([tv.CXHOST, "-d", h.root, "drain"], capture_output=True, text=True, env=h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        drain = os.path.join(h.root, "drain")
        self.assertEqual(sorted(os.listdir(drain)), ["DEMO.PO1.ops", "DEMO.PO1.postmaster"])
        for user, subject, text in (("ops", 91, 96), ("postmaster", 92, 98)):
            files = [n for n in os.listdir(os.path.join(drain, "DEMO.PO1." + user)) if n.endswith(".txt")]
            self.assertEqual(len(files), 1, files)
            with open(os.path.join(drain, "DEMO.PO1." + user, files[0])) as f:
                mail = f.read()
            self.assertIn(f"field 116 type 1: '{self.entry(subject)}'", mail)
            self.assertIn(f"text '{self.entry(text)}'", mail)


class Help(GatewayCase):
    def test_help_ends_with_0_and_option_errors_do_not(self):
        for program in (PROG, tv.TOLVANE):
            h = tv.Host(self.tmp, program=program)
            for args, ok in ((["/help"], True), (["-h"], True), (["/loglevel=loud"], False), (["/rt=0"], False)):
                with self.subTest(program=os.path.basename(program), args=args):
                    r = h.run(*args)
                    if ok:
                        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                        self.assertIn("show this help", r.stdout)
                    else:
                        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
            shutil.rmtree(os.path.join(self.tmp, "host"))


class HomeLost(GatewayCase):
    def test_removed_gateway_directory_stops_without_restart(self):
        h = self.host("down-on-trigger")
        self.proc = h.start("/loglevel=verbose")  # the directory entry is information
        self.assertTrue(h.wait_started(self.proc), self.out())
        # The running gateway may write a file while a tree walk removes it:
        # the directory disappears at once by a rename, then goes.
        gone = h.gw + ".gone"
        os.rename(h.gw, gone)
        shutil.rmtree(gone, ignore_errors=True)
        open(self.trigger, "w").close()
        h.set_clock(h.now + 15)  # past the idle wait
        # The loop ends at the first host-link retry; the lost directory turns
        # the restart that would follow into a stop.
        rc = self.proc.wait(timeout=20)
        self.assertEqual(rc, 0x4D)  # low byte of CXE_STOP_RESTART, the loop's result
        self.assertIn(f"The gateway directory {h.gw} is not valid or no longer exists.", self.out())
        self.assertFalse(os.path.exists(h.gw))  # nothing started again to create it


class Slots(GatewayCase):
    def test_tick2_replaced_at_run_time_is_the_one_called(self):
        h = self.host("tick2-swap", edits=())
        self.proc = h.start()
        self.assertTrue(h.wait_started(self.proc), self.out())
        self.assertTrue(tv.wait_for(lambda: "tick2 second called" in self.report(), 20), self.report())
        self.assertEqual(h.stop(self.proc), 0)
        line = [x for x in self.report() if x.startswith("tick2 first")]
        self.assertEqual(len(line), 1, self.report())
        words = line[0].split()
        self.assertEqual(words[2], "2")  # ticks before the swap
        self.assertGreater(int(words[4]), 0)

    def test_inbound_workers_stay_within_rt_and_each_ends(self):
        for rt in (1, 2):
            with self.subTest(rt=rt):
                open(self.report_path, "w").close()
                h = self.host("inbound-workers", edits=())
                self.proc = h.start(f"/rt={rt}")
                self.assertTrue(h.wait_started(self.proc), self.out())
                self.assertTrue(tv.wait_for(lambda: "last worker ended" in self.report(), 20), self.report())
                self.assertEqual(h.stop(self.proc), 0)
                self.assertEqual(self.report(), ["last worker ended", f"workers started 12 ended 12 most {rt}"])
                shutil.rmtree(os.path.join(self.tmp, "host"))


class AccessDatabase(GatewayCase):
    def test_the_database_closes_after_its_service_thread(self):
        trace = os.path.join(self.tmp, "trace")
        h = self.host("access-db", edits=(), env_extra={"CXENV_TRACE": trace})
        secret = "Gw-Secret-4711"
        put = subprocess.run([tv.CXHOST, "-d", h.root, "access", "put", "login", "5006=gwuser"], input=secret + "\n",
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(put.returncode, 0, put.stderr)
        self.proc = h.start()
        self.assertTrue(h.wait_started(self.proc), self.out())
        self.assertTrue(tv.wait_for(lambda: "access open 0" in self.report(), 20), self.report())
        self.assertEqual(h.stop(self.proc), 0)
        self.assertEqual(self.report(), ["access open 0", "login user gwuser with a password",
                                         "access closed 0 calls some failures 0"])
        # The password is in the database only: not in the log files, the
        # trace, the program's output or the tool's listing.
        seen = []
        for top, _, files in os.walk(self.tmp):
            for name in files:
                if name.startswith("CXAC."):
                    continue
                with open(os.path.join(top, name), "rb") as f:
                    if secret.encode() in f.read():
                        seen.append(os.path.join(top, name))
        listing = subprocess.run([tv.CXHOST, "-d", h.root, "access", "list"], capture_output=True, text=True).stdout
        self.assertTrue(os.path.exists(trace))
        self.assertEqual(seen, [])
        self.assertNotIn(secret, listing)
        self.assertIn('5007="*"', listing)


if __name__ == "__main__":
    unittest.main(verbosity=1)
