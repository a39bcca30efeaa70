"""The network test harness on its own: its DNS server answered by dig and the
system resolver, its mail exchanger by swaks, its scripted server by smtplib,
its sink by swaks; afterwards nothing of it is left on the machine."""
import os
import smtplib
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

RESOLV = "/etc/resolv.conf"


def outside_checks(status):
    """Runs outside the namespaces once the test has ended."""
    problems = []
    with open(RESOLV, "rb") as f:
        if f.read() != RESOLV_BEFORE:
            problems.append(f"{RESOLV} changed")
    namespaces = set()
    pids = 0
    with open(os.environ["TOLVANE_NETNS_PIDS"]) as f:
        for line in f:
            word, _, value = line.strip().partition(" ")
            if word == "netns":
                namespaces.add(int(value))
            else:
                pids += 1
                if os.path.exists(f"/proc/{word}") and not _zombie(word):
                    problems.append(f"process {word} is still alive")
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.stat(f"/proc/{pid}/ns/net").st_ino in namespaces:
                problems.append(f"the peers' namespace is still held by process {pid}")
        except OSError:
            pass
    if not namespaces or pids < 5:
        problems.append(f"the test recorded {len(namespaces)} peers' namespace and {pids} processes")
    os.unlink(os.environ["TOLVANE_NETNS_PIDS"])
    for p in problems:
        print(f"FAILED after the test: {p}", file=sys.stderr)
    return status if not problems else 1


def _zombie(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


if os.environ.get("TOLVANE_NETNS_INNER") != "1":
    with open(RESOLV, "rb") as f:
        RESOLV_BEFORE = f.read()
    fd, os.environ["TOLVANE_NETNS_PIDS"] = tempfile.mkstemp(prefix="netns-pids-")
    os.close(fd)
netns.enter(after=outside_checks)

ZONES = ["example.org", "0.18.198.in-addr.arpa"]
RECORDS = [
    ("MX", "example.org", 10, "mx1.example.org"),
    ("MX", "example.org", 20, "mx2.example.org"),
    ("A", "mx1.example.org", "198.18.0.2"),
    ("A", "mx2.example.org", "198.18.0.3"),
    ("PTR", "198.18.0.2", "mx1.example.org"),
    ("A", "outside.example.org", "127.0.0.5"),
]


def dig(*args):
    r = subprocess.run(["dig", "@127.0.0.1", "+time=2", "+tries=1"] + list(args), capture_output=True, text=True, timeout=10)
    return r.stdout


def swaks(*args):
    return subprocess.run(["swaks", "--timeout", "10"] + list(args), capture_output=True, encoding="latin-1", timeout=30)


class Harness(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.environ["TOLVANE_NETNS_PIDS"], "a") as f:
            f.write(f"netns {os.stat(netns.peers_namespace()).st_ino}\n")

    def test_dns_rows_zones_and_refusals(self):
        with netns.Dns(RECORDS, ZONES) as dns:
            self.assertEqual(dig("+short", "A", "outside.example.org").strip(), "127.0.0.5")
            self.assertEqual(sorted(dig("+short", "MX", "example.org").split()), ["10", "20", "mx1.example.org.", "mx2.example.org."])
            self.assertEqual(dig("+short", "A", "mx2.example.org").strip(), "198.18.0.3")
            self.assertEqual(dig("+short", "-x", "198.18.0.2").strip(), "mx1.example.org.")
            rows = [
                (("A", "nosuch.example.org"), "NXDOMAIN"),
                (("MX", "mx1.example.org"), "NOERROR"),
                (("A", "example.org"), "NOERROR"),
                (("-x", "198.18.0.3"), "NXDOMAIN"),
                (("A", "mail.elsewhere.test"), "REFUSED"),
            ]
            for query, status in rows:
                with self.subTest(query=query):
                    out = dig(*query)
                    self.assertIn(f"status: {status}", out)
                    if status != "REFUSED":
                        self.assertIn(" aa", out.split("flags:")[1].split(";")[0])
                        self.assertIn("ANSWER: 0", out)
            # The system resolver reads the test's own resolver files.
            self.assertEqual(socket.gethostbyname("mx1.example.org"), "198.18.0.2")
            with self.assertRaises(socket.gaierror) as e:
                socket.getaddrinfo("mail.elsewhere.test", 25, socket.AF_INET)
            self.assertEqual(e.exception.errno, socket.EAI_AGAIN)
            with self.assertRaises(socket.gaierror) as e:
                socket.getaddrinfo("nosuch.example.org", 25, socket.AF_INET)
            self.assertEqual(e.exception.errno, socket.EAI_NONAME)
            asked = dns.queries()
            self.assertIn(("MX", "example.org"), asked)
            self.assertIn(("A", "mail.elsewhere.test"), asked)
            self.assertNotIn(("MX", "nosuch.example.org"), asked)

    def test_hosts_file(self):
        netns.hosts([("198.18.0.9", "gw.example.test", "gw")])
        try:
            self.assertEqual(socket.gethostbyname("gw"), "198.18.0.9")
            self.assertEqual(socket.gethostbyaddr("198.18.0.9")[0], "gw.example.test")
        finally:
            netns.hosts([])

    def test_mx_stores_exact_bytes_and_answers_from_its_table(self):
        data = (
            b"From: b@sender.test\r\nTo: a@example.org\r\nSubject: exact\r\n\r\n"
            b"first line\r\n.a line that begins with a dot\r\n\xe9 eight-bit\r\nlast\r\n"
        )
        body = os.path.join(netns.workdir(), "body.eml")
        with open(body, "wb") as f:
            # As sent: dot-stuffed and with the end of data (swaks sends it untouched).
            f.write(data.replace(b"\r\n.", b"\r\n..") + b".\r\n")
        with netns.Mx(replies={"bad@example.org": "550 5.1.1 No such user"}) as mx:
            r = swaks("--server", mx.address, "--from", "b@sender.test", "--to", "a@example.org", "--data", body, "--no-data-fixup")
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            msgs = mx.messages()
            self.assertEqual(len(msgs), 1)
            self.assertEqual((msgs[0].sender, msgs[0].recipients), ("b@sender.test", ["a@example.org"]))
            self.assertEqual(msgs[0].data, data)
            self.assertEqual(msgs[0].peer, netns.OWN_ADDRESS)
            r = swaks("--server", mx.address, "--from", "b@sender.test", "--to", "bad@example.org", "--data", body, "--no-data-fixup")
            self.assertNotEqual(r.returncode, 0)
            self.assertIn("<** 550 5.1.1 No such user", r.stdout)
            # The table is read again at the next transaction.
            mx.set_replies({"a@example.org": {"data": "452 4.3.1 Try later"}})
            r = swaks("--server", mx.address, "--from", "b@sender.test", "--to", "a@example.org", "--data", body, "--no-data-fixup")
            self.assertIn("<** 452 4.3.1 Try later", r.stdout)
            self.assertEqual(len(mx.messages()), 1)

    def test_scripted_greeting_and_recording(self):
        with netns.Scripted(steps=[("send", "554 go away\r\n"), ("line",), ("close",)]) as srv:
            with self.assertRaises(smtplib.SMTPConnectError) as e:
                smtplib.SMTP(srv.address, 25, timeout=5)
            self.assertEqual(e.exception.smtp_code, 554)
        steps = [("send", "220 x\r\n"), ("line",), ("send", "250-x\r\n250 " + "y" * 200 + "\r\n"), ("until", "\r\n.\r\n"), ("close",)]
        with netns.Scripted(steps=steps) as srv, socket.create_connection((srv.address, 25), 5) as c:
            f = c.makefile("rb")
            self.assertEqual(f.readline(), b"220 x\r\n")
            c.sendall(b"EHLO me\r\n")
            self.assertEqual(len(f.readline() + f.readline()), 7 + 206)
            c.sendall(b"DATA\r\nbody\r\n.\r\nQUIT\r\n")
            self.assertEqual(f.read(), b"")  # closed after the end of data
            netns.wait_for(lambda: srv.received() == [b"EHLO me\r\nDATA\r\nbody\r\n.\r\nQUIT\r\n"], 5, "input recorded")

    def test_sink_counts_messages(self):
        with netns.Sink() as sink:
            for i in range(3):
                r = swaks("--server", sink.address, "--from", "b@sender.test", "--to", f"u{i}@example.org")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            netns.wait_for(lambda: sink.count() == 3, 5, "three messages counted")

    def test_remote_client_from_the_peers_namespace(self):
        ls = socket.socket()
        ls.bind((netns.OWN_ADDRESS, 0))
        ls.listen(1)
        with ls, netns.peer_socket("198.18.0.77") as c:
            c.settimeout(5)
            c.connect(ls.getsockname())
            conn, peer = ls.accept()
            conn.close()
            self.assertEqual(peer[0], "198.18.0.77")

    def test_addresses_outside_the_ranges_are_refused(self):
        for address in ("10.0.0.1", "8.8.8.8", "198.18.1.2", "::1", "mx.example.org"):
            with self.subTest(address=address):
                with self.assertRaises(netns.HarnessError):
                    netns.check_address(address)
        with self.assertRaises(netns.HarnessError):
            netns.Mx("192.168.1.1")
        with self.assertRaises(netns.HarnessError):
            netns.Dns([("A", "x.example.org", "93.184.216.34")], ZONES)
        with self.assertRaises(netns.HarnessError):
            netns.Sink("127.0.0.1")  # a peer needs a peers' address
        self.assertEqual(netns.check_address("127.0.0.2"), "127.0.0.2")


if __name__ == "__main__":
    unittest.main()
