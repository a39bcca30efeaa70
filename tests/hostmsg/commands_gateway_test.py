"""Administration messages through a running gateway: the test gateway
program's task slots on a demo host, tasks sent with `cxhost admin`, the
replies filed by `cxhost drain` and read back here."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inetconv"))
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes

PROG = os.path.join(tv.BIN, "engine_gateway_prog")
OPS_ADMIN = 'record 212 50035="DEMO" 50062="TOLVANE" 50154=4 50005="DEMO" 50006="PO1" 50007="ops"\n'
STATUS = re.compile(r"task 2104 status (\d+) result 0x([0-9A-F]+) for task (\d+)")


class AdminTasks(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.report_path = os.path.join(self.tmp, "report")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.tmpdir.cleanup()

    def start(self, results):
        env = {"GATEWAY_PROG_SLOTS": "tasks", "GATEWAY_PROG_REPORT": self.report_path,
               "GATEWAY_PROG_TASK_RESULTS": results}
        # "ops" is no administrator on this host.
        self.h = tv.Host(self.tmp, program=PROG, env_extra=env, directory_edits=[(OPS_ADMIN, "")])
        self.proc = self.h.start()
        self.assertTrue(self.h.wait_started(self.proc))

    def admin(self, *args):
        r = subprocess.run([tv.CXHOST, "-d", self.h.root, "admin", *args], capture_output=True, text=True,
                           env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def report(self):
        if not os.path.exists(self.report_path):
            return []
        with open(self.report_path) as f:
            return f.read().splitlines()

    def log(self):
        return re.sub(r"\n {18}", "", self.h.log_text())

    def until(self, pred):
        """Waits for pred() while moving the clock file on, so the idle
        gateway looks at its queue again."""
        def moved_on():
            self.h.set_clock(self.h.now + 1)
            return pred()
        return tv.wait_for(moved_on, 20)

    def wait_log(self, text):
        return self.until(lambda: text in self.log())

    def replies(self):
        """The statuses of every reply the drain filed, one list a reply."""
        subprocess.run([tv.CXHOST, "-d", self.h.root, "drain"], capture_output=True, text=True, env=self.h.env(),
                       check=True)
        found = []
        drain = os.path.join(self.h.root, "drain")
        for root, _, files in os.walk(drain):
            for name in sorted(files):
                if name.endswith(".txt"):
                    with open(os.path.join(root, name), errors="replace") as f:
                        rows = [(int(s), int(r, 16), int(t)) for s, r, t in STATUS.findall(f.read())]
                    if rows:
                        found.append(rows)
        return found

    def test_directory_tasks_run_between_one_begin_and_one_end_with_statuses_by_result(self):
        self.start("0,0x584C,0x5848,0x1234,0")
        self.admin("4111", "alpha", "+", "4112", "beta", "+", "4111", "gamma", "+", "4112", "delta")
        self.assertTrue(self.until(lambda: "task end" in self.report()), self.report())
        self.assertEqual(self.report(), ["task begin", "task 4111 0 alpha", "task 4112 0 beta", "task 4111 0 gamma",
                                         "task 4112 0 delta", "task end"])
        self.assertTrue(self.until(lambda: self.replies()))
        self.assertEqual(self.replies(), [[(0, 0x584C, 4111), (2, 0x5848, 4112), (1, 0x1234, 4111), (0, 0, 4112)]])

    def test_thirty_tasks_are_answered_in_replies_of_25_and_5(self):
        self.start("")
        args = []
        for i in range(30):
            args += (["+"] if args else []) + ["4111", f"t{i}"]
        self.admin(*args)
        self.assertTrue(self.until(lambda: "task end" in self.report()))
        self.assertTrue(self.until(lambda: sum(len(r) for r in self.replies()) == 30))
        self.assertEqual(sorted(len(r) for r in self.replies()), [5, 25])

    def test_a_message_from_no_administrator_executes_nothing_and_answers_nothing(self):
        self.start("")
        self.admin("--from", "ops", "4111", "x", "+", "6026")
        self.assertTrue(self.wait_log("was refused"), self.log())
        self.assertIn("DEMO.PO1(ops)", self.log())
        self.assertEqual(self.report(), [])
        self.assertEqual(self.replies(), [])
        # The administrator's own message runs.
        self.admin("--from", "mmuster", "4111", "y")
        self.assertTrue(self.until(lambda: "task end" in self.report()))

    def test_status_request_sums_this_process_and_its_peers_and_reset_reaches_them(self):
        self.start("")
        own = os.path.join(self.h.proc_dir, "stat")
        self.assertTrue(self.until(lambda: os.path.exists(own) and os.path.getsize(own) == 104))
        with open(own, "rb") as f:
            record = f.read()
        for peer in ("001.prc", "002.prc"):
            os.makedirs(os.path.join(self.h.gw, peer, "cmd"))
            with open(os.path.join(self.h.gw, peer, "stat"), "wb") as f:
                f.write(record)
        self.admin("6020", "+", "6026")
        fields = {}

        def report_read():
            subprocess.run([tv.CXHOST, "-d", self.h.root, "drain"], capture_output=True, env=self.h.env())
            for root, _, files in os.walk(os.path.join(self.h.root, "drain")):
                for name in files:
                    with open(os.path.join(root, name), errors="replace") as f:
                        for fid, value in re.findall(r"field (\d+) type 0: (\d+)", f.read()):
                            fields[int(fid)] = int(value)
            return 50136 in fields
        self.assertTrue(self.until(report_read))
        self.assertEqual(len(fields), 17)
        self.assertEqual(fields[50127], 3, "one start in each of the three stat records")
        self.assertGreaterEqual(fields[50136], 0)
        for peer in ("001.prc", "002.prc"):
            cmd = os.path.join(self.h.gw, peer, "cmd")
            files = os.listdir(cmd)
            self.assertEqual(len(files), 1)
            with open(os.path.join(cmd, files[0]), "rb") as f:
                self.assertEqual(f.read(), (6026).to_bytes(2, "little"))
        self.assertEqual(os.listdir(os.path.join(self.h.proc_dir, "cmd")), [])


class PeerProcesses(unittest.TestCase):
    def test_reconfiguration_reaches_both_processes_in_place(self):
        with tempfile.TemporaryDirectory() as tmp:
            h = tv.Host(tmp, program=PROG)
            procs = [h.start("/pid=000")]
            try:
                self.assertTrue(h.wait_started(procs[0]))
                procs.append(h.start("/pid=001"))

                def log_of(pid):
                    d = os.path.join(h.gw, pid + ".prc")
                    text = ""
                    for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
                        if "log." in name:
                            with open(os.path.join(d, name), errors="replace") as f:
                                text += f.read()
                    return text

                # The second process logs into its own process directory.
                self.assertTrue(tv.wait_for(lambda: "Options:" in log_of("001")))
                r = subprocess.run([tv.CXHOST, "-d", h.root, "admin", "6102"], capture_output=True, text=True,
                                   env=h.env())
                self.assertEqual(r.returncode, 0, r.stderr)

                def both_restarted():
                    h.set_clock(h.now + 1)
                    return all("The gateway services have restarted." in log_of(p) for p in ("000", "001"))
                self.assertTrue(tv.wait_for(both_restarted, 20), log_of("000") + log_of("001"))
                for pid, proc in zip(("000", "001"), procs):
                    self.assertIsNone(proc.poll(), pid + " runs on in place")
                    self.assertEqual(log_of(pid).count("The gateway services have restarted."), 1)
                    self.assertEqual(os.listdir(os.path.join(h.gw, pid + ".prc", "cmd")), [])
            finally:
                for proc in procs:
                    proc.kill()
                    proc.wait()


if __name__ == "__main__":
    unittest.main()
