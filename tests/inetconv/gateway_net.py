"""A gateway of its own in the network test harness, for tests that drive a
real `tolvane` on a demo host with real clients: starting it (waiting for
the SMTP daemon when it serves SMTP), restarting and killing it, running
`cxhost` on its host, and moving the clock file on by a minute so that its
passes run. Import it after `netns.enter()`."""
import os
import re
import subprocess
import tempfile
import unittest

import netns
from tolvane_test import CXHOST, Host

LISTENING = "The SMTP daemon listens on port 25."


def log_of(host):
    """The log text with its wrapped lines joined again."""
    return re.sub(r"\n {18}", "", host.log_text())


class GatewayCase(unittest.TestCase):
    def new_host(self, edits=None):
        self.tmp = tempfile.TemporaryDirectory(dir=netns.workdir())
        self.addCleanup(self.tmp.cleanup)
        self.host = Host(self.tmp.name, directory_edits=edits)
        self.gw = self.host.gw
        self.proc = None
        self.addCleanup(self.kill)

    def start(self, *args):
        """Starts the gateway with the switches; with /smtp it waits until
        this start's SMTP daemon listens."""
        before = log_of(self.host).count(LISTENING)
        self.proc = self.host.start(*args)
        if "/smtp" in args:
            netns.wait_for(lambda: log_of(self.host).count(LISTENING) > before or self.proc.poll() is not None, 15,
                           LISTENING)
        else:
            self.assertTrue(self.host.wait_started(self.proc), log_of(self.host))
        self.assertIsNone(self.proc.poll(), log_of(self.host))

    def restart(self, *args):
        self.host.stop(self.proc)
        self.start(*args)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def cxhost(self, *args, ok=True):
        """cxhost on the gateway's host; with ok, a failure fails the case."""
        env = dict(os.environ, CXHOST_DEMO_PASSWORD="demo-pass")
        r = subprocess.run([CXHOST, "-d", self.host.root, *args], capture_output=True, text=True, env=env,
                           timeout=60)
        if ok:
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r

    def spool(self, name):
        """The files in a directory of the gateway's spool tree."""
        return [n for n in os.listdir(os.path.join(self.gw, name)) if not n.startswith(".")]

    def tick(self):
        """The clock file a minute on: the gateway's next pass is due."""
        self.host.set_clock(self.host.now + 61)
