"""make run's script (scripts/run.sh) on a demo host of its own: the host's
delivery daemon runs while the gateway runs, a message put into qmcsin
meanwhile reaches the mailbox, and the daemon is gone after the gateway
stops by SIGTERM to the script and by Ctrl-C (SIGINT to the group)."""
import os
import signal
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


def one_run(tmp, how):
    demo = os.path.join(tmp, "demo-" + how)
    env = dict(os.environ, TOLVANE_DEMO=demo, CXHOST_DEMO_PASSWORD="pw-for-tests", TOLVANE_BIN=BINDIR)
    p = subprocess.Popen(["bash", os.path.join(SRC, "scripts", "run.sh")], env=env, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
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
