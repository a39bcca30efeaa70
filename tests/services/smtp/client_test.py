"""The SMTP client as a real gateway process in the network test harness:
send files written here in the send-file format, delivered to a real ESMTP
server (aiosmtpd), to scripted odd servers and through dnsmasq's MX answers;
each result file compared byte for byte, each delivered message compared
with the send file's text after un-dot-stuffing."""
import os
import re
import signal
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "inetconv"))
import netns  # noqa: E402

netns.enter()

from tolvane_test import BIN, Host  # noqa: E402

PROG = os.path.join(BIN, "services_smtp_gateway_prog")
LISTENING = "The SMTP daemon listens on port 25."
MX = "198.18.0.2"
NOBODY = "198.18.0.250"  # an address in the peers' namespace where nothing listens
OK = b"250 ok\r\n"


def log_of(host):
    return re.sub(r"\n {18}", "", host.log_text())


def message(tag, body_lines=("Hello.",)):
    head = f"From: a@gw.test\r\nTo: b@x.test\r\nSubject: {tag}\r\nMessage-Id: <{tag}@gw.test>\r\n\r\n"
    return (head + "".join(line + "\r\n" for line in body_lines)).encode()


def stuff(text):
    """Dot-stuffing as the conversion side writes it."""
    return b"".join(b"." + line if line.startswith(b".") else line for line in text.splitlines(True))


def send_file(host_line, recipients, text, sender="a@gw.test", end=b"\r\n"):
    lines = [host_line.encode() + end, b"HELO gw.test\r\n", f"MAIL FROM:<{sender}>\r\n".encode()]
    lines += [f"RCPT TO:<{r}>\r\n".encode() for r in recipients]
    lines += [b"DATA\r\n", stuff(text), b".\r\n", b"QUIT\r\n"]
    return b"".join(lines)


def mx_result(name, rcpt_replies=(b"250 OK\r\n",)):
    return OK + f"250 {name}\r\n".encode() + b"250 OK\r\n" + b"".join(rcpt_replies) + b"250 OK: queued\r\n221 Bye\r\n"


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def problem_files(root):
    out = []
    for d, _, files in os.walk(root):
        if os.path.basename(d) == "cxprob":
            out += [os.path.join(d, n) for n in files]
    return out


def data_in_reply_pending(server_dir):
    """Whether one of the newest dialogues of a scripted server has sent its
    message's final dot and waits for the reply."""
    names = sorted(n for n in os.listdir(server_dir) if n.startswith("conn-"))[-8:]
    for n in names:
        with open(os.path.join(server_dir, n), "rb") as f:
            if f.read().endswith(b"\r\n.\r\n"):
                return True
    return False


class Gateway:
    """One demo host with its spool; send files are written before a start."""

    def __init__(self, case):
        self.case = case
        self.tmp = tempfile.mkdtemp(dir=netns.workdir())
        self.host = Host(self.tmp, program=PROG)
        self.home = self.host.gw
        for sub in ("send", "result", "receive"):
            os.makedirs(os.path.join(self.home, sub), exist_ok=True)
        self.serial = 0
        self.proc = None

    def put(self, data, name=None):
        self.serial += 1
        name = name or f"s{self.serial:07x}.0{self.serial % 100:02d}"
        path = os.path.join(self.home, "send", name)
        with open(path + ".tmp", "wb") as f:
            f.write(data)
        os.rename(path + ".tmp", path)
        return name

    def start(self, *args, env=None):
        if env:
            self.host.env_extra.update(env)
        self.proc = self.host.start("/smtp", "/HN=gw.test", *args)
        self.case.assertTrue(self.host.wait_started(self.proc), log_of(self.host))
        netns.wait_for(lambda: LISTENING in log_of(self.host), 10, LISTENING)
        return self.proc

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.case.assertEqual(self.host.stop(self.proc), 0)

    def pending(self):
        return os.listdir(os.path.join(self.home, "send"))

    def wait_sent(self, seconds=60):
        netns.wait_for(lambda: not self.pending(), seconds, "the send directory empty")

    def result(self, name):
        with open(os.path.join(self.home, "result", "r" + name[1:]), "rb") as f:
            return f.read()

    def results(self):
        return sorted(os.listdir(os.path.join(self.home, "result")))


class Client(unittest.TestCase):
    def setUp(self):
        self.gw = Gateway(self)
        self.addCleanup(self.gw.stop)

    def test_destinations_through_the_dns(self):
        zones = ["example.test"]
        refusing = netns.peer_address("198.18.0.30"), netns.peer_address("198.18.0.31")
        records = [
            ("MX", "deliver.example.test", 10, "mx.example.test"),
            ("A", "mx.example.test", MX),
            ("MX", "equal.example.test", 10, "mxa.example.test"),
            ("MX", "equal.example.test", 10, "mxb.example.test"),
            ("A", "mxa.example.test", refusing[0]),
            ("A", "mxb.example.test", refusing[1]),
            ("MX", "self.example.test", 10, "first.example.test"),
            ("MX", "self.example.test", 20, "gw.test"),
            ("A", "first.example.test", refusing[0]),
            ("A", "nomx.example.test", MX),
            ("A", "nomxdown.example.test", refusing[0]),
        ]
        long64 = "h" * (64 - len(".example.test")) + ".example.test"
        long63 = long64[1:]
        with netns.Dns(records, zones) as dns, netns.Mx(MX, replies={"bad@x.test": "550 5.1.1 No such user"}) as mx:
            text = message("dns", ["Hello.", ".hidden line", "..two dots", "."])
            rows = {}
            rows["literal"] = (self.gw.put(send_file(f"[{MX}]", ["b@x.test"], text)), mx_result(f"mx.{MX}"))
            rows["literal down"] = (self.gw.put(send_file(f"[{NOBODY}]", ["b@x.test"], text)), OK[:0] + b"450 Host down\n")
            rows["mx"] = (self.gw.put(send_file("deliver.example.test", ["b@x.test"], text)), mx_result(f"mx.{MX}"))
            rows["lf only"] = (self.gw.put(send_file("deliver.example.test", ["b@x.test"], text, end=b"\n")), mx_result(f"mx.{MX}"))
            equal = [self.gw.put(send_file("equal.example.test", ["b@x.test"], text)) for _ in range(20)]
            rows["self second"] = (self.gw.put(send_file("self.example.test", ["b@x.test"], text)), b"450 Host down\n")
            rows["no mx"] = (self.gw.put(send_file("nomx.example.test", ["b@x.test"], text)), mx_result(f"mx.{MX}"))
            rows["no mx down"] = (self.gw.put(send_file("nomxdown.example.test", ["b@x.test"], text)), b"450 Host down\n")
            rows["nxdomain"] = (self.gw.put(send_file("nosuch.example.test", ["b@x.test"], text)), b"550 Host unknown\n")
            rows["refused"] = (self.gw.put(send_file("mail.elsewhere.invalid", ["b@x.test"], text)), b"450 MX lookup failure\n")
            rows["64 characters"] = (self.gw.put(send_file(long64, ["b@x.test"], text)), b"550 Host unknown\n")
            rows["63 characters"] = (self.gw.put(send_file(long63, ["b@x.test"], text)), b"550 Host unknown\n")
            rows["rcpt 550"] = (
                self.gw.put(send_file("deliver.example.test", ["bad@x.test", "b@x.test"], text)),
                mx_result(f"mx.{MX}", [b"550 5.1.1 No such user\r\n", b"250 OK\r\n"]),
            )
            self.gw.start("/SD=2", "/TE=1")
            self.gw.wait_sent(90)
            for what, (name, want) in rows.items():
                with self.subTest(what):
                    self.assertEqual(self.gw.result(name), want)
            for name in equal:
                self.assertEqual(self.gw.result(name), b"450 Host down\n")
            asked = dns.queries()
            a_names = [n for kind, n in asked if kind == "A"]
            mx_names = [n for kind, n in asked if kind == "MX"]
            # Each equal-preference file asks for both names once; over 20 files both orders occur.
            pairs = [tuple(a_names[i : i + 2]) for i in range(len(a_names) - 1)
                     if {a_names[i], a_names[i + 1]} == {"mxa.example.test", "mxb.example.test"}]
            self.assertEqual(a_names.count("mxa.example.test"), 20)
            self.assertEqual(a_names.count("mxb.example.test"), 20)
            self.assertIn(("mxa.example.test", "mxb.example.test"), pairs)
            self.assertIn(("mxb.example.test", "mxa.example.test"), pairs)
            self.assertNotIn("gw.test", a_names)
            self.assertIn("first.example.test", a_names)
            self.assertNotIn(long64, mx_names)
            self.assertIn(long63, mx_names)
            self.assertFalse([n for n in a_names + mx_names if MX in n or NOBODY in n])
            got = mx.messages()
            self.assertEqual(len(got), 5)
            want_text = message("dns", ["Hello.", ".hidden line", "..two dots", "."])
            for m in got:
                self.assertEqual(m.data, want_text)
            self.assertEqual(sorted(r for m in got for r in m.recipients), ["b@x.test"] * 5)
        for name in [n for n, _ in rows.values()] + equal:
            self.assertIn(name, self.gw.results())
        self.assertEqual(self.gw.pending(), [])

    def test_odd_servers(self):
        text = message("odd")
        hello = [("send", "220 odd\r\n"), ("line",)]
        rest = [("send", "250 ok\r\n"), ("line",), ("send", "250 ok\r\n"), ("line",),
                ("send", "354 go\r\n"), ("until", "\r\n.\r\n"), ("send", "250 taken\r\n"), ("line",), ("send", "221 bye\r\n")]
        long_reply = "550 " + "x" * 294 + "\r\n"
        rows = [
            ("554 greeting", [("send", "554 go away\r\n"), ("line",)], ["b@x.test"], OK),
            ("bare 250", hello + [("send", "250\r\n"), ("line",)] + rest, ["b@x.test"],
             OK + b"250\r\n250 ok\r\n250 ok\r\n250 taken\r\n221 bye\r\n"),
            ("long rcpt reply",
             hello + [("send", "250 gw\r\n"), ("line",), ("send", "250 ok\r\n"), ("line",), ("send", long_reply), ("line",)] + rest[2:],
             ["c@x.test", "b@x.test"],
             OK + b"250 gw\r\n250 ok\r\n" + long_reply[:127].encode() + b"\r\n250 ok\r\n250 taken\r\n221 bye\r\n"),
            ("close after the end", hello + [("send", "250 gw\r\n")] + rest[:-3] + [("send", "250 taken\r\n"), ("close",)],
             ["b@x.test"], OK + b"250 gw\r\n250 ok\r\n250 ok\r\n250 taken\r\n420 TCP read error"),
        ]
        servers = []
        names = []
        for i, (what, steps, rcpts, want) in enumerate(rows):
            s = netns.Scripted(f"198.18.0.{40 + i}", steps)
            servers.append(s)
            names.append(self.gw.put(send_file(f"[198.18.0.{40 + i}]", rcpts, text)))
        try:
            self.gw.start("/SD=4")
            self.gw.wait_sent(60)
            for (what, _, _, want), name, server in zip(rows, names, servers):
                with self.subTest(what):
                    self.assertEqual(self.gw.result(name), want)
            # The one that takes the message gets it whole.
            self.assertIn(b"DATA\r\n" + text + b".\r\n", servers[1].received()[0])
        finally:
            for s in servers:
                s.stop()

    def test_relay_host_takes_every_file(self):
        with netns.Dns([("A", "mx.example.test", "198.18.0.9")], ["example.test"]) as dns, netns.Mx("198.18.0.5") as mx:
            names = [self.gw.put(send_file(h, ["b@x.test"], message(f"relay{i}")))
                     for i, h in enumerate(["somewhere.example.test", "[198.18.0.9]", "other.invalid"])]
            self.gw.start("/MH=198.18.0.5")
            self.gw.wait_sent(30)
            for name in names:
                self.assertEqual(self.gw.result(name), mx_result("mx.198.18.0.5"))
            self.assertEqual(sorted(m.data for m in mx.messages()), sorted(message(f"relay{i}") for i in range(3)))
            self.assertEqual(dns.queries(), [])

    def test_a_stop_in_the_middle_of_a_large_message(self):
        self.gw.start()
        time.sleep(0.5)
        idle = rss_kb(self.gw.proc.pid)
        self.gw.stop()
        steps = [("send", "220 odd\r\n"), ("line",), ("send", "250 gw\r\n"), ("line",), ("send", "250 ok\r\n"),
                 ("line",), ("send", "250 ok\r\n"), ("line",), ("send", "354 go\r\n"), ("hold", 60)]
        line = ("x" * 76 + "\r\n").encode()
        big = message("big") + line * (20 * 1024 * 1024 // len(line))
        with netns.Scripted("198.18.0.60", steps) as server:
            name = self.gw.put(send_file("[198.18.0.60]", ["b@x.test"], big))
            self.gw.start()
            netns.wait_for(lambda: server.received() and b"DATA\r\n" in server.received()[0], 20, "DATA sent")
            peak = 0
            for _ in range(10):
                peak = max(peak, rss_kb(self.gw.proc.pid))
                time.sleep(0.1)
            self.assertLess(peak - idle, 32 * 1024, f"idle {idle} kB, during the transfer {peak} kB")
            t = time.monotonic()
            open(os.path.join(self.gw.host.proc_dir, "shutdown"), "w").close()
            self.gw.host.set_clock(self.gw.host.now + 15)
            self.assertEqual(self.gw.proc.wait(timeout=10), 0)
            self.assertLess(time.monotonic() - t, 2.0)
            self.assertTrue(self.gw.result(name).endswith(b"420 TCP write error"), self.gw.result(name))
            self.assertEqual(self.gw.pending(), [])

    def test_each_message_once_and_a_failed_move_kept_as_a_problem_file(self):
        with netns.Dns([("MX", "one.example.test", 10, "mx1.example.test"), ("A", "mx1.example.test", "198.18.0.70"),
                        ("MX", "two.example.test", 10, "mx2.example.test"), ("A", "mx2.example.test", "198.18.0.71")],
                       ["example.test"]), netns.Mx("198.18.0.70") as one, netns.Mx("198.18.0.71") as two:
            names = {}
            for i in range(200):
                dom = ["one", "two"][i % 2]
                data = send_file(f"{dom}.example.test", [f"u{i}@x.test"], message(f"once{i}"))
                names[self.gw.put(data)] = data
            self.gw.start("/SD=4", env={"CXENV_FAIL": "SmtpSpoolMove:7:0x8200"})
            self.gw.wait_sent(120)
            subjects = [m.data.split(b"Subject: ")[1].split(b"\r\n")[0] for m in one.messages() + two.messages()]
            self.assertEqual(sorted(subjects), sorted(f"once{i}".encode() for i in range(200)))
            self.assertEqual(len(one.messages()), 100)
            problems = problem_files(self.gw.host.root)
            self.assertEqual(len(problems), 1, problems)
            with open(problems[0], "rb") as f:
                kept = f.read()
            failed = [n for n, d in names.items() if d == kept]
            self.assertEqual(len(failed), 1)
            results = self.gw.results()
            for name in names:
                if name in failed:
                    self.assertNotIn(name, results)
                    self.assertNotIn("r" + name[1:], results)
                else:
                    mx = "198.18.0.70" if names[name].startswith(b"one.") else "198.18.0.71"
                    self.assertEqual(self.gw.result(name), mx_result(f"mx.{mx}"))
                    self.assertIn(name, results)
            self.assertEqual(len(results), 2 * 199)
            self.assertIn(f"The send file {failed[0]} cannot be moved into \"result\"", log_of(self.gw.host))

    def test_a_kill_in_the_middle_and_a_restart_send_nothing_twice(self):
        slow = [("send", "220 slow\r\n"), ("line",), ("sleep", 0.05), ("send", "250 gw\r\n"), ("line",),
                ("sleep", 0.05), ("send", "250 ok\r\n"), ("line",), ("sleep", 0.05), ("send", "250 ok\r\n"), ("line",),
                ("send", "354 go\r\n"), ("until", "\r\n.\r\n"), ("sleep", 0.05), ("send", "250 taken\r\n"), ("line",),
                ("sleep", 0.05), ("send", "221 bye\r\n")]
        with netns.Scripted("198.18.0.80", slow) as server:
            names = [self.gw.put(send_file("[198.18.0.80]", ["b@x.test"], message(f"kill{i}"))) for i in range(300)]
            self.gw.start("/SD=4")
            netns.wait_for(lambda: len(self.gw.results()) >= 40, 30, "some files sent")
            # The kill falls while a message's data is in and its reply not yet
            # sent, so one dialogue at least is cut where a resend would double it.
            deadline = time.monotonic() + 30
            while not data_in_reply_pending(server.dir) and time.monotonic() < deadline:
                time.sleep(0.002)
            self.gw.proc.kill()
            self.gw.proc.wait()
            self.gw.start("/SD=4")
            self.gw.wait_sent(120)
            self.gw.stop()
            results = self.gw.results()
            dialogues = {}
            for conn in server.received():
                for tag in re.findall(rb"Subject: (kill\d+)\r\n", conn):
                    dialogues.setdefault(tag.decode(), []).append(conn)
            cut = 0
            for i, name in enumerate(names):
                self.assertIn(name, results)
                self.assertIn("r" + name[1:], results)
                tag = f"kill{i}"
                if self.gw.result(name).endswith(b"221 bye\r\n"):
                    self.assertEqual(len(dialogues.get(tag, [])), 1, tag)
                    self.assertIn(b"DATA\r\n" + message(tag) + b".\r\nQUIT\r\n", dialogues[tag][0])
                else:
                    cut += 1
                    self.assertLessEqual(len(dialogues.get(tag, [])), 1, tag)
            self.assertGreaterEqual(cut, 1)
            self.assertEqual(len(results), 600)


    def test_a_sender_beside_five_idle_clients(self):
        announce = os.path.join(self.gw.tmp, "announce")
        report = os.path.join(self.gw.tmp, "report")
        with netns.Mx(MX) as mx:
            self.gw.start("/SD=2", "/RD=4", env={"GATEWAY_PROG_ANNOUNCE": announce, "GATEWAY_PROG_REPORT": report})
            clients = [socket.create_connection((netns.OWN_ADDRESS, 25), 5) for _ in range(5)]
            try:
                for c in clients:
                    c.settimeout(5)
                    self.assertTrue(c.makefile("rb").readline().startswith(b"220 "))

                def receivers():
                    with open(report) as f:
                        return dict(item.split("=") for item in f.read().splitlines()[-1].split()).get("3")

                netns.wait_for(lambda: os.path.exists(report) and receivers() == "5", 10, "five receivers")
                name = self.gw.put(send_file(f"[{MX}]", ["b@x.test"], message("beside")))
                with open(announce + ".new", "w") as f:
                    f.write(name + "\n")
                os.rename(announce + ".new", announce)
                self.gw.wait_sent(30)
                self.assertEqual(self.gw.result(name), mx_result(f"mx.{MX}"))
                self.assertEqual([m.data for m in mx.messages()], [message("beside")])
                self.assertEqual(receivers(), "5")
            finally:
                for c in clients:
                    c.close()


if __name__ == "__main__":
    unittest.main()
