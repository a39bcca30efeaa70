"""Which port a TCP listener service takes, in a private network namespace
(the fixed ports are free there and nothing outside is touched): the system's
services list, the default port of a service the list does not name, and the
CXENV_TCP_PORT_<NAME> setting ahead of the list."""
import os
import socket
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "net"))
sys.path.insert(0, HERE)
import netns  # noqa: E402  the network test harness
from listener_test import SIGNAL_STOP, Probe, echo_once  # noqa: E402


class Ports(unittest.TestCase):
    def serve(self, name, default_port, env):
        with tempfile.TemporaryDirectory() as tmp:
            # The default listening address (every local address) in this namespace.
            p = Probe(tmp, name=name, port=default_port, env={"CXENV_TCP_BIND": None, **env})
            try:
                port = p.wait_port()
                with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                    self.assertEqual(echo_once(s), b"ping\n")
                self.assertEqual(p.stop(), SIGNAL_STOP)
                return port
            finally:
                p.kill()

    def test_port_by_list_default_and_setting(self):
        cases = [
            # service, default port, environment, port wanted
            ("pop3", 1110, {"CXENV_TCP_PORT_POP3": None}, 110),  # /etc/services
            ("imap4", 143, {"CXENV_TCP_PORT_IMAP4": None}, 143),  # the list says imap2 / imap
            ("imap4", 1143, {"CXENV_TCP_PORT_IMAP4": None}, 1143),
            ("echo", 9, {"CXENV_TCP_PORT_ECHO": "2007"}, 2007),  # ahead of the list's 7
            ("echo", 9, {"CXENV_TCP_PORT_ECHO": None}, 7),
        ]
        for name, default, env, want in cases:
            with self.subTest(name=name, default=default, env=env):
                self.assertEqual(self.serve(name, default, env), want)


if __name__ == "__main__":
    netns.enter()
    unittest.main()
