"""cxhost store and serve through the real binaries: items put and listed
against a golden listing, refusals that leave the store file as it was,
forks written back byte for byte, delivery from qmcsin written by
qmcsin-probe (recipients filed, listed-only and state-3 users not,
undeliverable ones kept), and a daemon killed at random moments that files
every message exactly once. Stores are read back with python's sqlite3."""
import glob
import hashlib
import os
import random
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

BINDIR = os.environ.get("TOLVANE_BIN", "build/bin")
BIN = os.path.join(BINDIR, "cxhost")
PROBE = os.path.join(BINDIR, "qmcsin-probe")
SRC = os.environ.get("TOLVANE_SOURCE", ".")
failures = []
NOW = 1767225600  # 2026-01-01T00:00:00Z


def check(cond, what):
    if not cond:
        failures.append(what)


def env(clock):
    return dict(os.environ, CXHOST_DEMO_PASSWORD="pw-for-tests", CXENV_CLOCK_FILE=clock)


def run(clock, *args, binary=BIN):
    return subprocess.run([binary, *args], capture_output=True, text=True, env=env(clock), timeout=120)


def sha(path):
    with open(path, "rb") as fh:
        return hashlib.sha256(fh.read()).hexdigest()


def make_host(tmp):
    clock = os.path.join(tmp, "clock")
    with open(clock, "w") as fh:
        fh.write(str(NOW))
    host = os.path.join(tmp, "host")
    r = run(clock, "init", host)
    assert r.returncode == 0, r.stderr
    # A second post office with its store directory, and one without.
    os.mkdir(os.path.join(host, "po2"))
    with open(os.path.join(host, "cxdir.txt"), "a") as fh:
        fh.write(f'record 204 50035="DEMO" 50062="PO2" 50168=1 59003=n"{host}/po2"\n')
        fh.write('record 204 50035="DEMO" 50062="PO3" 50168=1\n')
        fh.write('record 205 50035="DEMO" 50062="PO2" 50073="alice" 50075=6\n')
        fh.write('record 205 50035="DEMO" 50062="PO3" 50073="nobox" 50075=6\n')
    return host, clock


def store_db(host, po="po1"):
    return os.path.join(host, po, "cxstore.db")


def item_rows(host, po, user):
    """(recno, size, d34, d528) of the user's items, by number."""
    db = sqlite3.connect(store_db(host, po))
    rows = db.execute("select recno, size, d34, d528 from item where user = ? order by recno", (user,)).fetchall()
    db.close()
    return rows


def test_put_list_show(tmp):
    host, clock = make_host(tmp)
    att = os.path.join(tmp, "report.bin")
    with open(att, "wb") as fh:
        fh.write(bytes((i * 7) & 0xFF for i in range(70000)))
    r = run(clock, "-d", host, "store", "add-user", "DEMO", "PO1", "jsmith", "--zone", "Europe/Berlin", "--lang", "7")
    check(r.returncode == 0, f"add-user: {r.stderr}")
    puts = [
        ["--subject", "First", "--body", "one", "--date", str(NOW - 86400)],
        ["--subject", "Second", "--body", "two", "--flags", "seen,flagged", "--attach", att],
        ["--subject", "Draft", "--body", "three", "--flags", "draft,answered", "--date", str(NOW - 3600)],
    ]
    numbers = []
    for extra in puts:
        r = run(clock, "-d", host, "store", "put", "DEMO", "PO1", "jsmith", "--from", "DEMO/PO1/mmuster", *extra)
        check(r.returncode == 0, f"put {extra}: {r.stderr}")
        numbers.append(r.stdout.strip())
    r = run(clock, "-d", host, "store", "put", "DEMO", "PO1", "jsmith", "--from", "DEMO/PO1/mmuster",
            "--subject", "Gone", "--body", "x", "--flags", "deleted")
    check(r.returncode == 0, f"put deleted: {r.stderr}")
    r = run(clock, "-d", host, "store", "list", "DEMO", "PO1", "jsmith")
    with open(os.path.join(SRC, "tests", "tools", "data", "store_list.ref")) as fh:
        golden = fh.read()
    check(r.stdout == golden, f"listing differs from the golden one:\n{r.stdout}")
    r = run(clock, "-d", host, "store", "list", "DEMO", "PO1", "jsmith", "--trash")
    check(r.returncode == 0 and "subject=Gone" in r.stdout and "folders=inbox*" in r.stdout and
          r.stdout.count("\n") == 1, f"trash listing: {r.stdout}")
    db = sqlite3.connect(store_db(host))
    zone, lang = db.execute("select zone, lang from mailbox where user = 'jsmith'").fetchone()
    db.close()
    check((zone, lang) == ("Europe/Berlin", 7), f"add-user settings: {zone} {lang}")

    # Refusals: exit 1, a clear message, the store file unchanged.
    before = sha(store_db(host))
    for args, want in [
        (["DEMO", "PO1", "nobody", "--from", "DEMO/PO1/jsmith", "--subject", "s", "--body", "x"], "no mailbox for"),
        (["DEMO", "PO1", "jsmith", "--from", "DEMO/PO1/mmuster", "--subject", "s", "--body", "x", "--folder", "Nope"],
         'no folder "Nope"'),
        (["DEMO", "PO1", "jsmith", "--from", "DEMO/PO1/mmuster", "--body", "x"], "needs --subject"),
        (["DEMO", "PO1", "jsmith", "--from", "mmuster", "--subject", "s", "--body", "x"], "DOMAIN/PO/USER"),
        (["DEMO", "PO1", "jsmith", "--from", "DEMO/PO1/x", "--subject", "s", "--body", "x", "--flags", "odd"],
         'unknown flag "odd"'),
    ]:
        r = run(clock, "-d", host, "store", "put", *args)
        check(r.returncode == 1 and want in r.stderr, f"put {args}: {r.returncode} {r.stderr}")
    check(sha(store_db(host)) == before, "refused puts leave the store file unchanged")

    # show --forks: the attachment back byte for byte, under its name.
    out = os.path.join(tmp, "forks")
    os.mkdir(out)
    r = run(clock, "-d", host, "store", "show", "DEMO", "PO1", "jsmith", numbers[1], "--forks", out)
    check(r.returncode == 0 and "field 57 type 28" in r.stdout, f"show: {r.stdout} {r.stderr}")
    got = os.path.join(out, "report.bin")
    check(os.path.exists(got) and sha(got) == sha(att), "show --forks writes the attachment byte-equal")
    check(sorted(os.listdir(out)) == ["body.txt", "report.bin"], f"only the forks: {os.listdir(out)}")
    r = run(clock, "-d", host, "store", "show", "DEMO", "PO1", "jsmith", "99")
    check(r.returncode == 1 and "no item 99" in r.stderr, f"show of no item: {r.stderr}")

    # Forks of 0, 1, 65536, 65537 and 3 MiB bytes come back SHA-256-equal.
    files = []
    for n in (0, 1, 65536, 65537, 3 << 20):
        p = os.path.join(tmp, f"f{n}.bin")
        with open(p, "wb") as fh:
            fh.write(os.urandom(n))
        files.append(p)
    args = ["--subject", "Forks", "--body", "b"]
    for p in files:
        args += ["--attach", p]
    r = run(clock, "-d", host, "store", "put", "DEMO", "PO1", "jsmith", "--from", "DEMO/PO1/mmuster", *args)
    check(r.returncode == 0, f"put forks: {r.stderr}")
    out2 = os.path.join(tmp, "forks2")
    os.mkdir(out2)
    r = run(clock, "-d", host, "store", "show", "DEMO", "PO1", "jsmith", r.stdout.strip(), "--forks", out2)
    for p in files:
        q = os.path.join(out2, os.path.basename(p))
        check(os.path.exists(q) and sha(q) == sha(p), f"fork {os.path.basename(p)} byte-equal")


def admin_reply(gw, name):
    """An administration reply (destination type 200) as the gateway writes one."""
    def ws6(s):
        return s.encode("utf-16-le") + b"\0\0"
    tp = struct.pack("<H", 1) + struct.pack("<HI", 2104, 10) + struct.pack("<HII", 4111, 0, 0)
    secs = [(1, struct.pack("<IH", 3, 200) + struct.pack("<I", len(ws6("ADMSRV"))) + ws6("ADMSRV")),
            (3, struct.pack("<IHHH", 3, 2, 0, 0) + bytes(6)),
            (6, struct.pack("<H", 5) + tp)]
    body = b"".join(struct.pack("<HHI", t, 0, len(b)) + b for t, b in secs)
    head = bytearray(64)
    head[0:4] = b"CXTM"
    struct.pack_into("<HHII", head, 4, 1, 64, 0, 64 + len(body))
    struct.pack_into("<HH", head, 18, 0, 0xFFFF)
    with open(os.path.join(gw, "qmcsin", "2", name), "wb") as fh:
        fh.write(bytes(head) + body)


def test_deliver(tmp):
    host, clock = make_host(tmp)
    gw = os.path.join(host, "gateways", "tolvane")
    r = run(clock, gw, "1", "--to", "DEMO/PO1/jsmith", "--to", "DEMO/PO1/mmuster", "--to", "DEMO/PO2/alice",
            "--listed", "DEMO/PO1/postmaster", "--state3", "postmaster", "--attach", "5000", binary=PROBE)
    check(r.returncode == 0, f"probe: {r.stderr}")
    r = run(clock, "-d", host, "store", "deliver")
    check(r.returncode == 0, f"deliver: {r.stderr}")
    filed = {(po, u): item_rows(host, po, u) for po, u in
             [("po1", "jsmith"), ("po1", "mmuster"), ("po2", "alice"), ("po1", "postmaster")]}
    check([len(v) for v in filed.values()] == [1, 1, 1, 0], f"three items in two stores: {filed}")
    for (po, u), rows in filed.items():
        for recno, size, d34, d528 in rows:
            check(d34 == NOW and d528 == NOW and size > 5000, f"delivery fields of {u}: {rows}")
            r = run(clock, "-d", host, "store", "show", "DEMO", po.upper(), u, str(recno))
            check("field 35 type 1: 1\n" in r.stdout and "field 27 type 1:" in r.stdout and
                  "field 131 type 1: 0\n" in r.stdout, f"show {u}: {r.stdout}")
            r = run(clock, "-d", host, "store", "list", "DEMO", po.upper(), u)
            check("folders=inbox " in r.stdout and "subject=probe 1" in r.stdout, f"list {u}: {r.stdout}")
    check(not glob.glob(os.path.join(gw, "qmcsin", "*", "*.tm")), "qmcsin is empty")

    # A recipient the directory does not know, one of a post office without
    # a store, a garbage file and an administration reply: each kept or
    # filed where it belongs, and the others delivered.
    r = run(clock, gw, "1", "--to", "DEMO/PO1/jsmith", "--to", "DEMO/PO1/ghost", "--to", "DEMO/PO3/nobox",
            "--subject", "mixed", binary=PROBE)
    kept_name = os.path.basename(r.stdout.strip())
    with open(os.path.join(gw, "qmcsin", "3", "000000020001.tm"), "wb") as fh:
        fh.write(b"CXTM garbage")
    admin_reply(gw, "000000010001.tm")
    r = run(clock, gw, "1", "--to", "DEMO/PO2/alice", "--subject", "after", binary=PROBE)
    r = run(clock, "-d", host, "store", "deliver")
    check(r.returncode == 0, f"deliver 2: {r.stderr}")
    und = os.path.join(host, "undelivered")
    check(sorted(os.listdir(und)) == sorted([kept_name, "000000020001.tm", "undelivered.txt"]),
          f"undelivered: {os.listdir(und) if os.path.isdir(und) else None}")
    lines = open(os.path.join(und, "undelivered.txt")).read()
    check(f"{kept_name} DEMO/PO1/ghost not a user of the directory" in lines, f"ghost line: {lines}")
    check(f"{kept_name} DEMO/PO3/nobox post office without a store" in lines, f"nobox line: {lines}")
    check("000000020001.tm - not a transport file" in lines, f"garbage line: {lines}")
    check(len(item_rows(host, "po1", "jsmith")) == 2 and len(item_rows(host, "po2", "alice")) == 2,
          "the servable recipients are filed")
    check(os.path.exists(os.path.join(host, "drain", "admin", "000000010001.tm.txt")),
          "the administration reply lands where drain puts it")
    check(not glob.glob(os.path.join(gw, "qmcsin", "*", "*")), "qmcsin is empty again")


def subjects(host, po, user, clock):
    r = run(clock, "-d", host, "store", "list", "DEMO", po, user)
    return [line.split("subject=", 1)[1] for line in r.stdout.splitlines()]


def test_crash(tmp):
    host, clock = make_host(tmp)
    gw = os.path.join(host, "gateways", "tolvane")
    # Attachments make a delivery pass last about as long as the ten kills.
    r = run(clock, gw, "300", "--to", "DEMO/PO1/jsmith", "--to", "DEMO/PO2/alice", "--subject", "crash",
            "--attach", "20000", binary=PROBE)
    check(r.returncode == 0, f"probe: {r.stderr}")
    # First a crash right after a store commit, before the queue files go.
    r = subprocess.run([BIN, "-d", host, "store", "deliver"], capture_output=True, text=True, timeout=120,
                       env=dict(env(clock), CXENV_FAIL="serve_after_commit:1:1"))
    check(r.returncode == 9, f"the injected crash: {r.returncode} {r.stderr[-300:]}")
    check(len(subjects(host, "PO1", "jsmith", clock)) > 0, "items were filed before the crash")
    rnd = random.Random(4711)
    for _ in range(10):
        p = subprocess.Popen([BIN, "-d", host, "serve"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             env=env(clock))
        time.sleep(rnd.uniform(0.05, 0.3))
        p.send_signal(signal.SIGKILL)
        p.wait()
    p = subprocess.Popen([BIN, "-d", host, "serve"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         env=env(clock), text=True)
    # The daemon must keep filing; how fast depends on the machine's load, so
    # only a minute without progress counts as stuck.
    left, deadline = None, time.time() + 60
    while time.time() < deadline:
        now = len(glob.glob(os.path.join(gw, "qmcsin", "[0-7]", "*.tm")))
        if now == 0:
            break
        if now != left:
            left, deadline = now, time.time() + 60
        time.sleep(0.2)
    time.sleep(0.5)
    p.send_signal(signal.SIGTERM)
    err = p.communicate(timeout=30)[1]
    check(p.returncode == 0 and "stopped" in err, f"serve ends with 0 on SIGTERM: {p.returncode} {err[-300:]}")
    want = sorted(f"crash {n}" for n in range(1, 301))
    for po, user in [("PO1", "jsmith"), ("PO2", "alice")]:
        got = sorted(subjects(host, po, user, clock))
        check(got == want, f"{user} holds each subject once: {len(got)} items, {len(set(got))} distinct")
    check(not glob.glob(os.path.join(gw, "qmcsin", "*", "*")), "qmcsin is empty at the end")
    check(os.listdir(os.path.join(host, "serve.work")) == [], "the serve work directory is empty")


def main():
    for t in (test_put_list_show, test_deliver, test_crash):
        with tempfile.TemporaryDirectory() as tmp:
            try:
                t(tmp)
            except Exception as e:  # a crash of the test is a failure too
                failures.append(f"{t.__name__}: {e!r}")
    for f in failures:
        print("FAIL:", f)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
