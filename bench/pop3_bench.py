"""POP3 retrieval rate: tolvane's POP3 server beside Dovecot's, both in the
network test harness's namespace on loopback, serving the same 1000 items
of about 5 KB. The items are filed with `cxhost store put`; a warm-up session
RETRs them all from tolvane (which stores their sizes) and writes each
rendering as a Maildir file for Dovecot, so both servers send the same
bytes; Dovecot's warm-up builds its indexes. Then, alternately, 5 rounds of
one connection (USER, PASS, STAT, RETR 1..1000) and of 8 connections each
RETRing all 1000. Prints MB/s of both, the medians and the ratio
tolvane/Dovecot; fails when a run's octets differ between the servers.
Two rows: items composed by `cxhost store put`, and items received over
SMTP (smtp-source, 5 sessions, about 5 KB each) through the gateway and
filed by `cxhost serve`, so that RETR serves received mail.
POP3_BENCH_ITEMS, POP3_BENCH_ROUNDS and POP3_BENCH_ROWS (composed, received)
choose the size of a quick run."""
import os
import poplib
import pwd
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "inetconv"))
import netns  # noqa: E402

netns.enter()

from tolvane_test import CXHOST, Host  # noqa: E402

ITEMS = int(os.environ.get("POP3_BENCH_ITEMS", "1000"))
ROUNDS = int(os.environ.get("POP3_BENCH_ROUNDS", "5"))
# Which rows run: "composed", "received" or both (comma-separated).
ROWS = os.environ.get("POP3_BENCH_ROWS", "composed,received").split(",")
CONNECTIONS = 8
TOLVANE_PORT, DOVECOT_PORT = 110, 1110
USER, PASSWORD = "DEMO.PO1.jsmith", "demo-pass"  # the password Host gives the demo users
LISTENING = "The POP3 server is listening for clients."


class RealClockHost(Host):
    def env(self):
        env = super().env()
        env.pop("CXENV_CLOCK_FILE", None)
        return env


def body(n):
    lines, i = [], 0
    while sum(len(x) for x in lines) < 4700:
        lines.append(f"Item {n}, line {i}: the quarterly figures of the northern region, as agreed.\r\n")
        i += 1
    return "".join(lines)


def session(port, user, count):
    """USER, PASS, STAT, RETR 1..count on one connection: the octets received."""
    p = poplib.POP3("127.0.0.1", port, timeout=60)
    p.user(user)
    p.pass_(PASSWORD)
    n, _ = p.stat()
    if n != count:
        raise SystemExit(f"port {port}: {n} messages listed, {count} expected")
    octets = 0
    for i in range(1, count + 1):
        octets += p.retr(i)[2]
    p.quit()
    return octets


def timed(port, user, connections):
    """(seconds, octets) of `connections` sessions at once."""
    results = [0] * connections
    errors = []

    def run(k):
        try:
            results[k] = session(port, user, ITEMS)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(connections)]
    t = time.perf_counter()
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    took = time.perf_counter() - t
    if errors:
        raise SystemExit(f"port {port}: {errors[0]!r}")
    return took, sum(results)


class Dovecot:
    """An instance of its own: a private configuration, passwd-file, Maildir,
    127.0.0.1 only."""

    def __init__(self, tmp):
        self.root = os.path.join(tmp, "dovecot")
        self.maildir = os.path.join(self.root, "home", "bench", "Maildir")
        for d in ("new", "cur", "tmp"):
            os.makedirs(os.path.join(self.maildir, d))
        os.makedirs(os.path.join(self.root, "run"))
        owner = pwd.getpwnam("nobody")
        self.uid, self.gid = owner.pw_uid, owner.pw_gid
        with open(os.path.join(self.root, "passwd"), "w") as f:
            f.write(f"bench:{{PLAIN}}{PASSWORD}:{self.uid}:{self.gid}::{self.root}/home/bench\n")
        self.conf = os.path.join(self.root, "dovecot.conf")
        with open(self.conf, "w") as f:
            f.write(f"""protocols = pop3
listen = 127.0.0.1
base_dir = {self.root}/run
state_dir = {self.root}/state
log_path = {self.root}/dovecot.log
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
first_valid_uid = 1
mail_location = maildir:~/Maildir
passdb {{
  driver = passwd-file
  args = {self.root}/passwd
}}
userdb {{
  driver = passwd-file
  args = {self.root}/passwd
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {DOVECOT_PORT}
  }}
  inet_listener pop3s {{
    port = 0
  }}
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
  inet_listener imaps {{
    port = 0
  }}
}}
""")
        self.proc = None

    def file(self, n, text):
        with open(os.path.join(self.maildir, "cur", f"{1767607200 + n}.M{n}P1.bench:2,S"), "wb") as f:
            f.write(text)

    def start(self):
        for top, dirs, files in os.walk(os.path.join(self.root, "home")):
            for name in dirs + files:
                os.chown(os.path.join(top, name), self.uid, self.gid)
        os.chown(os.path.join(self.root, "home"), self.uid, self.gid)
        for d in (netns.workdir(), os.path.dirname(self.root), self.root):
            os.chmod(d, 0o755)
        self.proc = subprocess.Popen(["dovecot", "-F", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.STDOUT)
        netns.wait_for(lambda: self.ready(), 20, "Dovecot listening")

    def ready(self):
        try:
            poplib.POP3("127.0.0.1", DOVECOT_PORT, timeout=2).quit()
            return True
        except OSError:
            if self.proc.poll() is not None:
                raise SystemExit("Dovecot ended: " + open(os.path.join(self.root, "dovecot.log")).read()[-2000:])
            return False

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=20)


def file_composed(host):
    for n in range(ITEMS):
        r = subprocess.run([CXHOST, "-d", host.root, "store", "put", "DEMO", "PO1", "jsmith", "--from",
                            "DEMO/PO1/mmuster", "--subject", f"Report {n}", "--body", body(n)],
                           capture_output=True, text=True, env=host.env())
        if r.returncode:
            raise SystemExit(r.stderr)


def in_box(host):
    out = subprocess.run([CXHOST, "-d", host.root, "store", "list", "DEMO", "PO1", "jsmith"],
                         capture_output=True, text=True, env=host.env()).stdout
    return sum(1 for line in out.splitlines() if "folders=inbox" in line)


def file_received(host, tmp):
    """smtp-source to the gateway's SMTP server; `cxhost serve` files each
    received message into the mailbox."""
    serve_log = open(os.path.join(tmp, "serve.log"), "w")
    serve = subprocess.Popen([CXHOST, "-d", host.root, "serve"], stdout=serve_log, stderr=subprocess.STDOUT,
                             env=host.env())
    proc = host.start("/smtp")
    try:
        netns.wait_for(lambda: "The SMTP daemon listens" in host.log_text() or proc.poll() is not None, 20,
                       "the SMTP daemon listening")
        r = subprocess.run(["/usr/sbin/smtp-source", "-s", "5", "-m", str(ITEMS), "-l", "5000", "-c", "-f",
                            "bo@other.example", "-t", "jsmith@demo.example", "127.0.0.1:25"],
                           capture_output=True, text=True, timeout=600)
        if r.returncode:
            raise SystemExit("smtp-source: " + r.stdout + r.stderr)
        netns.wait_for(lambda: in_box(host) >= ITEMS, 600, f"{ITEMS} received items filed")
    finally:
        host.stop(proc)
        serve.terminate()
        serve.wait(timeout=30)
        serve_log.close()


def row(name, file_items):
    tmp = tempfile.mkdtemp(dir=netns.workdir())
    host = RealClockHost(tmp)
    host.starts = 0
    t = time.perf_counter()
    file_items(host, tmp)
    print(f"{name}: {ITEMS} items filed in {time.perf_counter() - t:.1f} s")
    proc = host.start("/pop3")
    dovecot = Dovecot(tmp)
    try:
        netns.wait_for(lambda: LISTENING in host.log_text() or proc.poll() is not None, 20, LISTENING)
        if proc.poll() is not None:
            raise SystemExit("tolvane ended: " + host.log_text()[-2000:])
        tolvane_user = USER + f":L{ITEMS}"
        # The warm-up: every rendering once (sizes stored at QUIT) and Dovecot's copy.
        p = poplib.POP3("127.0.0.1", TOLVANE_PORT, timeout=60)
        p.user(tolvane_user)
        p.pass_(PASSWORD)
        for i in range(1, ITEMS + 1):
            dovecot.file(i, b"".join(line + b"\r\n" for line in p.retr(i)[1]))
        p.quit()
        dovecot.start()
        session(DOVECOT_PORT, "bench", ITEMS)
        rows = {"1": ([], []), str(CONNECTIONS): ([], [])}
        for r in range(ROUNDS):
            for connections in (1, CONNECTIONS):
                ours = timed(TOLVANE_PORT, tolvane_user, connections)
                theirs = timed(DOVECOT_PORT, "bench", connections)
                if ours[1] != theirs[1]:
                    raise SystemExit(f"round {r + 1}, {connections} connections: tolvane sent {ours[1]} octets, "
                                     f"Dovecot {theirs[1]}")
                mb = ours[1] / 1e6
                rows[str(connections)][0].append(mb / ours[0])
                rows[str(connections)][1].append(mb / theirs[0])
                print(f"{name}, round {r + 1}, {connections} connection(s): tolvane {mb / ours[0]:.1f} MB/s "
                      f"({ours[0]:.2f} s), Dovecot {mb / theirs[0]:.1f} MB/s ({theirs[0]:.2f} s)")
        for connections, (ours, theirs) in rows.items():
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"{name}, median, {connections} connection(s): tolvane {a:.1f} MB/s, Dovecot {b:.1f} MB/s, "
                  f"ratio {a / b:.2f}")
    finally:
        dovecot.stop()
        if proc.poll() is None:
            proc.terminate()
            proc.wait(timeout=30)


def main():
    if not shutil.which("dovecot"):
        raise SystemExit("dovecot is missing: scripts/deps.sh bench installs dovecot-pop3d")
    if "composed" in ROWS:
        row("composed items", lambda host, tmp: file_composed(host))
    if "received" in ROWS:
        row("received mail", file_received)

main()
