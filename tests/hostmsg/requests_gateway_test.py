"""Requests mailed to the gateway itself through a running tolvane: help
in any case, the help files by requester level, a help directory missing,
and shutdown requests from administrators of level 1 and 2. Replies are
read back from what `cxhost drain` files."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inetconv"))
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes


class Requests(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.h = tv.Host(self.tmp)
        self.help = os.path.join(self.h.gw, "helprqst")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.tmpdir.cleanup()

    def start(self):
        self.proc = self.h.start()
        self.assertTrue(self.h.wait_started(self.proc))

    def send(self, sender, to):
        r = subprocess.run([tv.CXHOST, "-d", self.h.root, "send", "--from", sender, "--to", to, "--subject", "s",
                            "--body", "request"], capture_output=True, text=True, env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def until(self, pred, limit=20):
        def moved_on():
            self.h.set_clock(self.h.now + 1)
            return pred()
        return tv.wait_for(moved_on, limit)

    def log(self):
        return re.sub(r"\n {18}", "", self.h.log_text())

    def replies(self, user):
        """(text of the reply's dump, [attachment bytes]) for each reply to user."""
        subprocess.run([tv.CXHOST, "-d", self.h.root, "drain"], capture_output=True, env=self.h.env(), check=True)
        folder = os.path.join(self.h.root, "drain", "DEMO.PO1." + user)
        found = []
        if not os.path.isdir(folder):
            return found
        for name in sorted(os.listdir(folder)):
            if not name.endswith(".txt"):
                continue
            with open(os.path.join(folder, name), errors="replace") as f:
                dump = f.read()
            forks = os.path.join(folder, name[:-4] + ".d")
            files = []
            if os.path.isdir(forks):
                for att in sorted(os.listdir(forks)):
                    with open(os.path.join(forks, att), "rb") as f:
                        files.append(f.read())
            found.append((dump, files))
        return found

    def read(self, *parts):
        with open(os.path.join(self.help, *parts), "rb") as f:
            return f.read()

    def test_help_in_any_case_gets_the_files_of_the_requesters_level(self):
        self.start()
        for keyword in ("HELP", "help", "HeLp"):
            self.send("mmuster", keyword)
        self.send("jsmith", "help")
        self.assertTrue(self.until(lambda: len(self.replies("mmuster")) == 3 and self.replies("jsmith")))
        for dump, files in self.replies("mmuster"):
            self.assertIn("Help from the Internet mail gateway", dump)
            self.assertIn(self.read("postmstr", "postmstr.txt"), files)
            self.assertNotIn(self.read("general.txt"), files)
        dump, files = self.replies("jsmith")[0]
        self.assertIn(self.read("account", "account.txt"), files)
        self.assertIsNone(self.proc.poll())

    def test_without_a_help_directory_the_reply_holds_only_its_text(self):
        shutil.rmtree(self.help)
        self.start()
        self.send("mmuster", "help")
        self.assertTrue(self.until(lambda: self.replies("mmuster")))
        dump, files = self.replies("mmuster")[0]
        self.assertIn("The Internet mail gateway has no help files.", dump)
        self.assertNotIn("attachment kind 1", dump)

    def test_shutdown_by_mail_only_from_a_level_one_administrator(self):
        self.start()
        self.send("jsmith", "shutdown")
        self.assertTrue(self.until(lambda: "shutdown" in self.h.log_text() or self.log().count("s") > 0))
        self.until(lambda: False, 2)
        self.assertIsNone(self.proc.poll(), "a level-2 administrator cannot stop it")
        self.send("postmaster", "SHUTDOWN")
        self.assertTrue(self.until(lambda: self.proc.poll() is not None), self.log()[-2000:])
        self.assertEqual(self.proc.returncode, 0)
        self.assertIn("asked by mail for the gateway to stop", self.log())


class FailingHelpSlot(unittest.TestCase):
    def test_a_reply_the_slot_will_not_give_consumes_the_request_once(self):
        with tempfile.TemporaryDirectory() as tmp:
            report = os.path.join(tmp, "report")
            h = tv.Host(tmp, program=os.path.join(tv.BIN, "engine_gateway_prog"),
                        env_extra={"GATEWAY_PROG_SLOTS": "help-fail", "GATEWAY_PROG_REPORT": report})
            proc = h.start()
            try:
                self.assertTrue(h.wait_started(proc))
                r = subprocess.run([tv.CXHOST, "-d", h.root, "send", "--from", "mmuster", "--to", "help",
                                    "--subject", "s", "--body", "x"], capture_output=True, text=True, env=h.env())
                self.assertEqual(r.returncode, 0, r.stderr)
                outq = os.path.join(h.gw, "qmcsout")

                def queued():
                    return [f for _, _, fs in os.walk(outq) for f in fs if f.endswith(".tm")]

                def settled():
                    h.set_clock(h.now + 61)
                    return not queued() and os.path.exists(report)
                self.assertTrue(tv.wait_for(settled, 20))
                for _ in range(5):  # a deferred request would come back within these minutes
                    h.set_clock(h.now + 61)
                    tv.wait_for(lambda: False, 0.3)
                with open(report) as f:
                    self.assertEqual(f.read().splitlines(), ["help failed"])
                qfiles = os.path.join(h.gw, "cxhold", "qfiles")
                self.assertEqual(os.listdir(qfiles) if os.path.isdir(qfiles) else [], [])
                cxprob = os.path.join(h.gw, "cxprob")
                self.assertEqual(os.listdir(cxprob) if os.path.isdir(cxprob) else [], [])
                self.assertIsNone(proc.poll())
            finally:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    unittest.main()
