"""Durable SMTP receive rate: tolvane's SMTP server beside Postfix's smtpd,
each taking the same load from Postfix's smtp-source in the network test
harness's namespaces, in rounds ABAB. Both servers sync every accepted
message before they answer 250. Reports msg/s per round, the medians, the
ratio tolvane/Postfix, the steal time of the rounds, the time until all
messages to a demo user are host messages in "qmcsin" (three more rounds)
and tolvane's syncs per message (one extra round with the stand-in's trace
on)."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "inetconv"))
import netns  # noqa: E402

netns.enter()

from tolvane_test import BIN, Host  # noqa: E402

MESSAGES = int(os.environ.get("SMTP_BENCH_MESSAGES", "2000"))
SOURCES = 2  # one smtp-source alone uses up a core near 2000 msg/s
SESSIONS = 10  # per smtp-source
LENGTH = 5120
LISTENING = "The SMTP daemon listens on port 25."
QUEUE_DIRS = ("maildrop", "incoming", "active", "deferred", "hold")


class RealClockHost(Host):
    def env(self):
        env = super().env()
        env.pop("CXENV_CLOCK_FILE", None)
        return env


def steal():
    with open("/proc/stat") as f:
        fields = f.readline().split()
    return int(fields[8]) if len(fields) > 8 else 0


def load(split=True, to="b@gw.test"):
    """Runs the load on 127.0.0.1:25; its wall time in seconds."""
    if split:
        per = MESSAGES // SOURCES
        argvs = [["-s", str(SESSIONS), "-m", str(per)] for _ in range(SOURCES)]
    else:
        argvs = [["-s", str(SESSIONS * SOURCES), "-m", str(MESSAGES)]]
    t = time.monotonic()
    procs = [subprocess.Popen(["smtp-source", *a, "-l", str(LENGTH), "-f", "a@client.test", "-t", to,
                               "127.0.0.1:25"]) for a in argvs]
    for p in procs:
        if p.wait() != 0:
            raise SystemExit("smtp-source failed")
    return time.monotonic() - t


class Postfix:
    """An instance of its own in a scratch configuration directory: loopback
    only, the test domain local, local delivery deferred so the queue keeps
    every message."""

    def __init__(self, tmp):
        self.root = os.path.join(tmp, "postfix")
        self.conf = os.path.join(self.root, "etc")
        self.queue = os.path.join(self.root, "queue")
        # Postfix reads its default configuration directory before any
        # other: the scratch one is bind-mounted over it, inside this test's
        # mount namespace only.
        shutil.copytree("/etc/postfix", self.conf)
        os.makedirs(os.path.join(self.root, "data"))
        os.makedirs(self.queue)
        # The postfix user walks these (the test's own directories).
        for d in (netns.workdir(), tmp, self.root):
            os.chmod(d, 0o755)
        shutil.chown(os.path.join(self.root, "data"), "postfix", "postfix")
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.write(f"""compatibility_level = 3.6
queue_directory = {self.queue}
data_directory = {self.root}/data
mail_owner = postfix
setgid_group = postdrop
inet_interfaces = 127.0.0.1
inet_protocols = ipv4
myhostname = pf.test
mydestination = gw.test
local_recipient_maps =
mynetworks = 127.0.0.0/8
defer_transports = local
maillog_file = {self.root}/maillog
maillog_file_prefixes = {self.root}
default_process_limit = 100
smtpd_client_connection_count_limit = 0
smtpd_client_connection_rate_limit = 0
in_flow_delay = 0
""")
        subprocess.run(["mount", "--bind", self.conf, "/etc/postfix"], check=True)
        subprocess.run(["postconf", "-F", "*/*/chroot = n"], check=True, capture_output=True)

    def start(self):
        r = subprocess.run(["postfix", "start"], capture_output=True, text=True)
        if r.returncode:
            log = open(os.path.join(self.root, "maillog")).read() if os.path.exists(os.path.join(self.root, "maillog")) else ""
            raise SystemExit("postfix does not start: " + r.stdout + r.stderr + log[-2000:])
        netns.wait_for(self.listening, 20, "postfix on port 25")

    def stop(self):
        subprocess.run(["postfix", "stop"], capture_output=True)
        netns.wait_for(lambda: not self.listening(), 20, "postfix stopped")

    @staticmethod
    def listening():
        import socket
        try:
            socket.create_connection(("127.0.0.1", 25), 0.5).close()
            return True
        except OSError:
            return False

    def count(self):
        n = 0
        for d in QUEUE_DIRS:
            for _, _, files in os.walk(os.path.join(self.queue, d)):
                n += len(files)
        return n

    def clear(self):
        subprocess.run(["postsuper", "-d", "ALL"], capture_output=True)


class Tolvane:
    """tolvane, or (program given) the SMTP test program whose inbound pass
    is off: the receive rate alone, without the inbound workers' work."""

    def __init__(self, tmp, program=None, name="tolvane"):
        self.tmp = os.path.join(tmp, name)
        os.makedirs(self.tmp)
        self.host = RealClockHost(self.tmp, **({"program": program} if program else {}))
        self.receive = os.path.join(self.host.gw, "receive")
        self.proc = None
        self.trace = None

    def start(self, trace=None):
        if trace:
            self.host.env_extra["CXENV_TRACE"] = trace
        else:
            self.host.env_extra.pop("CXENV_TRACE", None)
        seen = self.host.log_text().count(LISTENING)
        self.proc = self.host.start("/smtp", "/RD=40", "/SD=1", "/rt=1", "/HN=gw.test")
        netns.wait_for(lambda: self.host.log_text().count(LISTENING) > seen, 20, LISTENING)

    def stop(self):
        self.host.stop(self.proc)

    def count(self):
        taken = self.host.log_text().count("is being converted.")
        return len([n for n in os.listdir(self.receive) if not n.startswith("x")]) + taken - self.taken_before

    def clear(self):
        for n in os.listdir(self.receive) if os.path.isdir(self.receive) else []:
            os.unlink(os.path.join(self.receive, n))
        for d in self.queue_dirs():
            for n in os.listdir(d):
                if n.endswith(".tm"):
                    os.unlink(os.path.join(d, n))
        self.taken_before = self.host.log_text().count("is being converted.")

    def queue_dirs(self):
        """The priority folders of the host input queue "qmcsin"."""
        root = os.path.join(self.host.gw, "qmcsin")
        return [os.path.join(root, d) for d in (os.listdir(root) if os.path.isdir(root) else [])
                if os.path.isdir(os.path.join(root, d)) and d != "bad"]

    def host_messages(self):
        """Host messages waiting in "qmcsin" (nothing takes them here)."""
        return sum(1 for d in self.queue_dirs() for n in os.listdir(d) if n.endswith(".tm") and n[0] != ".")


def to_host_round(server):
    """The same load to the demo user jsmith: seconds from its start until
    every message is a host message in "qmcsin", and the load's own seconds."""
    server.clear()
    server.start()
    t = time.monotonic()
    seconds = load(to="jsmith@demo.example")
    netns.wait_for(lambda: server.host_messages() >= MESSAGES, 600, "every message a host message")
    until = time.monotonic() - t
    server.stop()
    return until, seconds


def round_of(server, split=True):
    server.clear()
    server.start()
    s0 = steal()
    seconds = load(split)
    s1 = steal()
    netns.wait_for(lambda: server.count() >= MESSAGES, 60, "every message stored")
    server.stop()
    return MESSAGES / seconds, s1 - s0


def main():
    with tempfile.TemporaryDirectory(dir=netns.workdir()) as tmp:
        servers = {"postfix": Postfix(tmp), "tolvane": Tolvane(tmp)}
        rates = {"postfix": [], "tolvane": []}
        for _ in range(2):
            for name in ("postfix", "tolvane"):
                rate, st = round_of(servers[name])
                rates[name].append(rate)
                print(f"{name:8s} {rate:8.0f} msg/s  (steal {st} ticks)", flush=True)
        for name in ("postfix", "tolvane"):
            rate, _ = round_of(servers[name], split=False)
            print(f"{name:8s} {rate:8.0f} msg/s  (one smtp-source, -s {SESSIONS * SOURCES} -m {MESSAGES})")
        alone = Tolvane(tmp, os.path.join(BIN, "services_smtp_gateway_prog"), "receive-only")
        rate, _ = round_of(alone)
        print(f"tolvane  {rate:8.0f} msg/s  (inbound pass off: the receive rate alone)")
        mp, mt = statistics.median(rates["postfix"]), statistics.median(rates["tolvane"])
        print(f"median   postfix {mp:.0f} msg/s  tolvane {mt:.0f} msg/s  ratio tolvane/postfix {mt / mp:.2f}")
        # Received is not yet delivered: the time until the conversion has
        # made each message a host message for its recipient (no target).
        untils = []
        for _ in range(3):
            until, seconds = to_host_round(servers["tolvane"])
            untils.append(until)
            print(f"tolvane  {until:8.2f} s until all {MESSAGES} are host messages in qmcsin "
                  f"(received in {seconds:.2f} s)", flush=True)
        print(f"median   tolvane {statistics.median(untils):.2f} s until all are host messages "
              f"({MESSAGES / statistics.median(untils):.0f} msg/s)")
        # Syncs per message: one more round with the stand-in's trace on.
        t = servers["tolvane"]
        trace = os.path.join(tmp, "trace")
        t.clear()
        t.start(trace)
        load()
        netns.wait_for(lambda: t.count() >= MESSAGES, 60, "every message stored")
        t.stop()
        with open(trace, errors="replace") as f:
            words = [line.split(" ", 1)[0] for line in f]
        syncs = sum(words.count(w) for w in ("QmioFlush", "QmioSyncFs", "QmioSyncDir"))
        print(f"tolvane  {syncs / MESSAGES:.2f} syncs per message "
              f"(data {words.count('QmioFlush')}, file system {words.count('QmioSyncFs')}, "
              f"directory {words.count('QmioSyncDir')})")


if __name__ == "__main__":
    main()
