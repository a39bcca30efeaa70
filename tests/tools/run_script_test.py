"""make run's script (scripts/run.sh) on a demo host of its own: the host's
delivery daemon runs while the gateway runs, a message put into qmcsin
meanwhile reaches the mailbox, the curl line the script prints reads an
item filed with `cxhost store put` by POP3 (on a free loopback port here),
and the daemon is gone after the gateway stops by SIGTERM to the script and
by Ctrl-C (SIGINT to the group)."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

BINDIR = os.environ.get("TOLVANE_BIN", "build/bin")
SRC = os.environ.get("TOLVANE_SOURCE", ".")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def procs(demo):
    """Pids of the gateway and the daemon working on this demo host."""
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as fh:
                argv = fh.read().split(b"\0")
        except OSError:
            continue
        text = b" ".join(argv).decode(errors="replace")
        if demo not in text:
            continue
        if argv[0].endswith(b"cxhost") and b"serve" in argv:
            found["serve"] = int(pid)
        elif argv[0].endswith(b"tolvane"):
            found["gateway"] = int(pid)
    return found


def wait_for(cond, seconds):
    end = time.time() + seconds
    while time.time() < end:
        if cond():
            return True
        time.sleep(0.1)
    return cond()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def one_run(tmp, how):
    demo = os.path.join(tmp, "demo-" + how)
    port, smtp_port = free_port(), free_port()
    env = dict(os.environ, TOLVANE_DEMO=demo, CXHOST_DEMO_PASSWORD="pw-for-tests", TOLVANE_BIN=BINDIR,
               CXENV_TCP_PORT_POP3=str(port), CXENV_TCP_PORT_SMTP=str(smtp_port), CXENV_TCP_BIND="127.0.0.1")
    printed = os.path.join(tmp, "stdout-" + how)
    with open(printed, "wb") as out:
        p = subprocess.Popen(["bash", os.path.join(SRC, "scripts", "run.sh")], env=env, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.PIPE, start_new_session=True)
    both = wait_for(lambda: len(procs(demo)) == 2, 30)
    check(both, f"{how}: gateway and daemon run: {procs(demo)}")
    gw = os.path.join(demo, "gateways", "tolvane")
    r = subprocess.run([os.path.join(BINDIR, "qmcsin-probe"), gw, "1", "--to", "DEMO/PO1/jsmith",
                        "--subject", "while running"], capture_output=True, text=True, env=env)
    check(r.returncode == 0, f"{how}: probe: {r.stderr}")

    def filed():
        r = subprocess.run([os.path.join(BINDIR, "cxhost"), "-d", demo, "store", "list", "DEMO", "PO1", "jsmith"],
                           capture_output=True, text=True, env=env)
        return "subject=while running 1" in r.stdout
    check(wait_for(filed, 15), f"{how}: the message reaches the mailbox")
    r = subprocess.run([os.path.join(BINDIR, "cxhost"), "-d", demo, "store", "put", "DEMO", "PO1", "jsmith",
                        "--from", "DEMO/PO1/mmuster", "--subject", "read by pop3", "--body", "hello"],
                       capture_output=True, text=True, env=env)
    check(r.returncode == 0, f"{how}: store put: {r.stderr}")
    with open(printed) as fh:
        lines = [line.strip() for line in fh if line.strip().startswith("curl pop3://")]
    check(len(lines) == 1, f"{how}: one curl line printed: {lines}")
    def listening():
        try:
            socket.create_connection(("127.0.0.1", port), 2).close()
            return True
        except OSError:
            return False
    check(wait_for(listening, 15), f"{how}: POP3 listens on {port}")
    if lines:
        # Message 2 is the newer item: the one just filed.
        line = lines[0][:-1] + "2" if lines[0].endswith("/1") else lines[0]
        r = subprocess.run(["bash", "-c", line + " --max-time 20 -sS"], capture_output=True, text=True, env=env)
        check("Subject: read by pop3" in r.stdout, f"{how}: curl as printed reads it: {r.stdout[-300:]} {r.stderr}")
    with open(printed) as fh:
        sends = [line.strip() for line in fh if line.strip().startswith("swaks ")]
    check(len(sends) == 1, f"{how}: one swaks line printed: {sends}")
    if sends and how == "sigterm":
        # The swaks line as printed, with a subject of its own: it reaches
        # the mailbox through the SMTP server, the gateway and the daemon.
        line = sends[0].replace("Subject: Hello", "Subject: by swaks")
        r = subprocess.run(["bash", "-c", line], capture_output=True, text=True, env=env, timeout=60)
        check(r.returncode == 0, f"{how}: swaks as printed: {r.stdout[-400:]} {r.stderr}")

        def by_swaks():
            r = subprocess.run([os.path.join(BINDIR, "cxhost"), "-d", demo, "store", "list", "DEMO", "PO1",
                                "jsmith"], capture_output=True, text=True, env=env)
            return "subject=by swaks" in r.stdout
        check(wait_for(by_swaks, 20), f"{how}: the swaks message reaches the mailbox")
    if how == "sigterm":
        p.send_signal(signal.SIGTERM)
    else:
        os.killpg(p.pid, signal.SIGINT)
    try:
        err = p.communicate(timeout=60)[1].decode(errors="replace")
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        err = p.communicate()[1].decode(errors="replace")
    check(p.returncode == 0, f"{how}: the script ends with 0: {p.returncode} {err[-400:]}")
    check(wait_for(lambda: not procs(demo), 10), f"{how}: nothing left running: {procs(demo)}")
    for pid in procs(demo).values():
        os.kill(pid, signal.SIGKILL)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        for how in ("sigterm", "ctrl-c"):
            try:
                one_run(tmp, how)
            except Exception as e:  # a crash of the test is a failure too
                failures.append(f"{how}: {e!r}")
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
