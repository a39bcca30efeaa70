"""The SMTP client's delivery rate beside Postfix's, in the network test
harness's namespaces (root): dnsmasq answers MX "sink.test" with an
smtp-sink in the peers' namespace. tolvane drains N send files placed in the
"send" directory of a fresh demo host; Postfix (an instance of its own in the
run's directory) is measured end to end (smtp-source, 20 sessions, into
Postfix) and as a drain of a queue held with defer_transports. Rounds
alternate; each side's rate is the median of its rounds. A wrong sink count
is an error; the ratios are only reported.

usage: smtp_send_bench.py [N]   (default 5000; BENCH_N in the environment too)"""
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "inetconv"))
import netns  # noqa: E402

netns.enter()

from tolvane_test import BIN, Host  # noqa: E402

N = int(sys.argv[1]) if len(sys.argv) > 1 else int(os.environ.get("BENCH_N", "5000"))
BODY = 5120  # what smtp-source -l 5120 sends as its payload
SINK = "198.18.0.2"
SESSIONS = 20
TOLVANE_ARGS = ["/smtp", "/SD=31", "/HN=gw.test"]
POSTFIX_PORT = 2525  # tolvane keeps port 25 of every local address


def steal():
    with open("/proc/stat") as f:
        fields = f.readline().split()
    return int(fields[8]) if len(fields) > 8 else 0


def body_lines():
    line = b"x" * 78 + b"\r\n"
    out = line * (BODY // len(line))
    return out + b"y" * (BODY - len(out) - 2) + b"\r\n"


def send_file(i):
    head = (f"From: <bench@gw.test>\r\nTo: <u{i}@sink.test>\r\nSubject: bench {i}\r\n"
            f"Message-Id: <bench{i}@gw.test>\r\n\r\n").encode()
    return (b"sink.test\r\nHELO gw.test\r\nMAIL FROM:<bench@gw.test>\r\n" + f"RCPT TO:<u{i}@sink.test>\r\n".encode()
            + b"DATA\r\n" + head + body_lines() + b".\r\nQUIT\r\n")


def timed_sink(sink, n, limit):
    """Seconds from the sink's first message to its n-th."""
    first = None
    deadline = time.monotonic() + limit
    while True:
        c = sink.count()
        now = time.monotonic()
        if c > 0 and first is None:
            first = now
        if c >= n:
            if c != n:
                raise SystemExit(f"FAILED: the sink counted {c} messages, not {n}")
            return now - first
        if now > deadline:
            raise SystemExit(f"FAILED: the sink counted {c} of {n} messages within {limit} s")
        time.sleep(0.005)


def check_final(sink, n):
    time.sleep(1.0)
    if sink.count() != n:
        raise SystemExit(f"FAILED: the sink counted {sink.count()} messages, not {n}")


def tolvane_round(n):
    tmp = os.path.join(netns.workdir(), f"tolvane-{time.monotonic_ns()}")
    os.mkdir(tmp)
    host = Host(tmp)
    send = os.path.join(host.gw, "send")
    os.makedirs(send, exist_ok=True)
    for i in range(n):
        with open(os.path.join(send, f"s{i:07x}.0{i % 100:02d}"), "wb") as f:
            f.write(send_file(i))
    with netns.Sink(SINK) as sink:
        s0 = steal()
        proc = host.start(*TOLVANE_ARGS)
        try:
            seconds = timed_sink(sink, n, 60 + n / 20)
            check_final(sink, n)
            left = len(os.listdir(send))
            if left:
                raise SystemExit(f"FAILED: {left} send files left after the sink counted {n}")
            # The result pass settles every pair: "result" empties instead of growing.
            result = os.path.join(host.gw, "result")
            deadline = time.monotonic() + 60
            while os.listdir(result) and time.monotonic() < deadline:
                time.sleep(0.1)
            if os.listdir(result):
                raise SystemExit(f"FAILED: {len(os.listdir(result))} files left in \"result\" a minute after the run")
        finally:
            stop(host, proc)
        return n / seconds, steal() - s0


def stop(host, proc):
    open(os.path.join(host.proc_dir, "shutdown"), "w").close()
    host.set_clock(host.now + 15)
    try:
        proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise SystemExit("FAILED: tolvane did not stop within 120 s") from None


class Postfix:
    def __init__(self):
        self.dir = os.path.join(netns.workdir(), "postfix")
        self.etc = os.path.join(self.dir, "etc")
        self.queue = os.path.join(self.dir, "queue")
        os.makedirs(self.etc)
        os.makedirs(self.queue)
        for d in (netns.workdir(), self.dir):
            os.chmod(d, 0o755)  # the postfix user walks down to its queue
        shutil.copy("/etc/postfix/master.cf", self.etc)
        shutil.copy("/etc/postfix/dynamicmaps.cf", self.etc)
        for name in ("postfix-files", "postfix-script", "post-install"):
            if os.path.exists(f"/etc/postfix/{name}"):
                shutil.copy(f"/etc/postfix/{name}", self.etc)
        self.settings = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue,
            "data_directory": os.path.join(self.dir, "data"),
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "myhostname": "pf.gw.test",
            "mydestination": "",
            "mynetworks": "127.0.0.0/8",
            "smtpd_relay_restrictions": "permit_mynetworks, reject",
            "alias_maps": "",
            "alias_database": "",
            "local_recipient_maps": "",
            "maillog_file": os.path.join(self.dir, "maillog"),
            "maillog_file_prefixes": self.dir,
            "smtp_host_lookup": "dns",
            "smtputf8_enable": "no",
            "biff": "no",
        }
        with open(os.path.join(self.etc, "main.cf"), "w") as f:
            for k, v in self.settings.items():
                f.write(f"{k} = {v}\n")
        self.postconf("-F", "*/*/chroot = n")
        # smtpd on a port of its own; the mail log through postlogd.
        self.postconf("-M#", "smtp/inet")
        self.postconf("-M", f"{POSTFIX_PORT}/inet={POSTFIX_PORT} inet n - n - - smtpd")
        self.run("check")  # makes the queue's directories

    def postconf(self, *args):
        subprocess.run(["postconf", "-c", self.etc, *args], check=True, capture_output=True)

    def set(self, key, value):
        self.postconf("-e", f"{key} = {value}")

    def run(self, *args):
        r = subprocess.run(["postfix", "-c", self.etc, *args], capture_output=True, text=True)
        if r.returncode != 0:
            log = ""
            if os.path.exists(self.settings["maillog_file"]):
                with open(self.settings["maillog_file"]) as f:
                    log = f.read()[-2000:]
            raise SystemExit(f"FAILED: postfix {' '.join(args)}: {r.stdout.strip()} {r.stderr.strip()} {log}")

    def queued(self, sub):
        total = 0
        for d, _, files in os.walk(os.path.join(self.queue, sub)):
            total += len(files)
        return total

    def empty_queue(self):
        for sub in ("incoming", "active", "deferred", "hold", "corrupt", "maildrop"):
            p = os.path.join(self.queue, sub)
            if os.path.isdir(p):
                for d, _, files in os.walk(p):
                    for name in files:
                        os.unlink(os.path.join(d, name))

    def source(self, n):
        return subprocess.run(["smtp-source", "-s", str(SESSIONS), "-m", str(n), "-l", str(BODY), "-f", "bench@gw.test",
                               "-t", "u@sink.test", f"127.0.0.1:{POSTFIX_PORT}"], capture_output=True, text=True)

    def end_to_end(self, n):
        self.set("defer_transports", "")
        self.empty_queue()
        with netns.Sink(SINK) as sink:
            self.run("start")
            try:
                s0 = steal()
                t = time.monotonic()
                r = self.source(n)
                if r.returncode != 0:
                    raise SystemExit(f"FAILED: smtp-source: {r.stderr.strip()}")
                timed_sink(sink, n, 60 + n / 20)
                seconds = time.monotonic() - t
                check_final(sink, n)
            finally:
                self.run("stop")
            return n / seconds, steal() - s0

    def drain(self, n):
        self.set("defer_transports", "smtp")
        self.empty_queue()
        with netns.Sink(SINK) as sink:
            self.run("start")
            try:
                r = self.source(n)
                if r.returncode != 0:
                    raise SystemExit(f"FAILED: smtp-source: {r.stderr.strip()}")
                netns.wait_for(lambda: self.queued("deferred") >= n, 60 + n / 20, "Postfix's queue held")
                s0 = steal()
                self.set("defer_transports", "")
                self.run("reload")
                # The new qmgr opens its trigger a moment after the reload.
                for _ in range(40):
                    kick = subprocess.run(["postkick", "-c", self.etc, "public", "qmgr", "FADI"], capture_output=True)
                    if kick.returncode == 0:
                        break
                    time.sleep(0.25)
                else:
                    raise SystemExit("FAILED: postkick could not reach Postfix's queue manager")
                seconds = timed_sink(sink, n, 60 + n / 20)
                check_final(sink, n)
            finally:
                self.run("stop")
            return n / seconds, steal() - s0


def main():
    records = [("MX", "sink.test", 10, "mx.sink.test"), ("A", "mx.sink.test", SINK)]
    with netns.Dns(records, ["sink.test"]):
        pf = Postfix()
        tolvane, e2e, drain = [], [], []
        for rnd in range(2):
            rate, st = tolvane_round(N)
            tolvane.append(rate)
            print(f"round {rnd + 1}: tolvane {rate:.0f} msg/s (steal {st} ticks)")
            rate, st = pf.end_to_end(N)
            e2e.append(rate)
            print(f"round {rnd + 1}: Postfix end to end {rate:.0f} msg/s (steal {st} ticks)")
            rate, st = pf.drain(N)
            drain.append(rate)
            print(f"round {rnd + 1}: Postfix drain {rate:.0f} msg/s (steal {st} ticks)")
        big, st = tolvane_round(10 * N)
        t, a, b = statistics.median(tolvane), statistics.median(e2e), statistics.median(drain)
        print(f"settings: tolvane {' '.join(TOLVANE_ARGS)}; Postfix {pf.settings | {'smtpd port': POSTFIX_PORT}}, "
              f"smtp-source -s {SESSIONS} -l {BODY}; N = {N}, one recipient each")
        print(f"tolvane                {t:8.0f} msg/s")
        print(f"Postfix end to end (a) {a:8.0f} msg/s   ratio tolvane/Postfix {t / a:.2f} (target >= 1.5)")
        print(f"Postfix drain (b)      {b:8.0f} msg/s   ratio tolvane/Postfix {t / b:.2f}")
        print(f"tolvane at 10 x N      {big:8.0f} msg/s   {big / t * 100:.0f} % of its rate at N (steal {st} ticks)")


main()
