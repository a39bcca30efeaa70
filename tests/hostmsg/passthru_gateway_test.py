"""Pass-through between two gateways: two demo hosts, the second's directory
moved to a domain of its own, each linking the other's domain through its
gateway; the test gateway program writes the pass-through files on host A
and queues them on host B; `cxhost drain` on B shows what arrived."""
import glob
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "inetconv"))
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes

PROG = os.path.join(tv.BIN, "engine_gateway_prog")


def link(target, own, kind, foreign_id, return_name):
    return (f'record 201 50035="{target}" 50161={kind}\n'
            f'record 227 50162="{target}" 50035="{own}" 50121=3 50062="TOLVANE" 50077="{foreign_id}" '
            f'50167="{return_name}"\n')


class TwoGateways(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.tmp = self.tmpdir.name
        self.files = os.path.join(self.tmp, "files")
        os.makedirs(self.files)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        self.tmpdir.cleanup()

    def host(self, name, slots, extra_dir, edits=()):
        tmp = os.path.join(self.tmp, name)
        os.makedirs(tmp)
        report = os.path.join(tmp, "report")
        env = {"GATEWAY_PROG_SLOTS": slots, "GATEWAY_PROG_REPORT": report, "GATEWAY_PROG_OUTDIR": self.files,
               "GATEWAY_PROG_INDIR": self.files}
        h = tv.Host(tmp, directory_edits=list(edits), program=PROG, env_extra=env)
        with open(os.path.join(h.root, "cxdir.txt"), "a") as f:
            f.write(extra_dir)
        h.report_path = report
        return h

    @staticmethod
    def report(h):
        if not os.path.exists(h.report_path):
            return []
        with open(h.report_path) as f:
            return f.read().splitlines()

    def cxhost(self, h, *args):
        r = subprocess.run([tv.CXHOST, "-d", h.root, *args], capture_output=True, text=True, env=h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r.stdout

    def run_until(self, h, done):
        p = h.start()
        self.procs.append(p)
        self.assertTrue(h.wait_started(p))
        ok = tv.wait_for(lambda: done(self.report(h)), 20)
        self.assertEqual(h.stop(p), 0)
        self.assertTrue(ok, self.report(h))

    def exchange(self, a_kind, a_return, b_peer):
        a = self.host("a", "pass-out", link("BDOM", "DEMO", a_kind, "b-id", a_return))
        b = self.host("b", "pass-in", link(b_peer, "BDOM", 1, "a-id", "demo.example"), edits=[('"DEMO"', '"BDOM"')])
        self.cxhost(a, "send", "--from", "jsmith", "--to", "BDOM/PO1/jsmith", "--to", "BDOM/PO1/mmuster",
                    "--subject", "across", "--body", "hello")
        self.run_until(a, lambda lines: any(x.startswith("pass ") for x in lines))
        written = [x for x in self.report(a) if x.startswith("pass")]
        self.assertEqual(len(written), 1, written)  # one group for both users
        self.assertEqual(len(os.listdir(self.files)), 1)
        self.run_until(b, lambda lines: "pass-in 0" in lines)
        self.assertEqual(os.listdir(self.files), [])
        self.cxhost(b, "drain")
        got = {}
        for user in ("jsmith", "mmuster"):
            texts = glob.glob(os.path.join(b.root, "drain", user, "*.txt"))
            self.assertEqual(len(texts), 1, (user, texts))
            with open(texts[0], errors="replace") as f:
                got[user] = f.read()
        return got

    def origin_line(self, text):
        return next(x for x in text.splitlines() if x.startswith("origin "))

    def test_a_group_arrives_with_the_senders_origin(self):
        got = self.exchange(1, "demo-ret", "DEMO")
        for text in got.values():
            line = self.origin_line(text)
            self.assertIn("from jsmith po PO1 domain DEMO", line)
            self.assertIn("across", text)

    def test_a_return_path_link_gives_the_link_return_name_as_origin_domain(self):
        # B's domain is of type 3 in A's directory: the origin leaves as the
        # routing path (AGW, DEMO.PO1) and AGW, B's peer, becomes its domain.
        got = self.exchange(3, "AGW", "AGW")
        for text in got.values():
            line = self.origin_line(text)
            self.assertIn("domain AGW", line)
            self.assertNotIn("domain DEMO", line)

    def test_a_file_from_no_peer_is_refused(self):
        # B links only AGW: A's file names DEMO as its origin.
        a = self.host("a", "pass-out", link("BDOM", "DEMO", 1, "b-id", "x"))
        b = self.host("b", "pass-in", link("AGW", "BDOM", 1, "a-id", "x"), edits=[('"DEMO"', '"BDOM"')])
        self.cxhost(a, "send", "--from", "jsmith", "--to", "BDOM/PO1/jsmith", "--subject", "s", "--body", "t")
        self.run_until(a, lambda lines: any(x.startswith("pass ") for x in lines))
        self.run_until(b, lambda lines: any(x.startswith("pass-in") for x in lines))
        self.assertEqual(self.report(b), ["pass-in %d" % 0x5876])
        self.assertEqual(glob.glob(os.path.join(b.gw, "qmcsin", "*", "*.tm")), [])
        self.assertTrue(os.listdir(os.path.join(b.gw, "cxprob")))
        self.assertIn("was refused", re.sub(r"\n {18}", "", b.log_text()))


if __name__ == "__main__":
    unittest.main(verbosity=1)
