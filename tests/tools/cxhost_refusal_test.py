"""cxhost refuses bad input with a clear line and changes nothing: files that
are not regular (a directory, /dev/zero) as body or attachment, a sender that
is unknown or a list, an empty --to, a repeated single-valued option, and a
-d DIR that holds no host, for every command that works on a host. Deleting
a list takes its member records with it."""
import glob
import hashlib
import os
import subprocess
import sys
import tempfile

BIN = os.path.join(os.environ.get("TOLVANE_BIN", "build/bin"), "cxhost")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(*args, timeout=10):
    env = dict(os.environ, CXHOST_DEMO_PASSWORD="pw-for-tests")
    try:
        return subprocess.run([BIN, *args], capture_output=True, text=True, env=env, timeout=timeout,
                              stdin=subprocess.DEVNULL)
    except subprocess.TimeoutExpired:
        return None


def state(host):
    """What a refusal must leave as it was: the queued files and the directory file."""
    queued = sorted(glob.glob(os.path.join(host, "gateways", "tolvane", "qmcs*", "**", "*"), recursive=True))
    with open(os.path.join(host, "cxdir.txt"), "rb") as fh:
        return queued, hashlib.sha256(fh.read()).hexdigest()


with tempfile.TemporaryDirectory() as tmp:
    host = os.path.join(tmp, "host")
    r = run("init", host)
    assert r and r.returncode == 0, r and r.stderr
    body = os.path.join(tmp, "body.txt")
    with open(body, "w") as fh:
        fh.write("hello\n")
    send = ["-d", host, "send", "--to", "bob@example.com", "--subject", "s"]
    ok_send = send + ["--from", "jsmith", "--body", "x"]

    plain = os.path.join(tmp, "plain")
    with open(plain, "w") as fh:
        fh.write("not a host\n")
    empty = os.path.join(tmp, "empty")
    os.mkdir(empty)
    not_hosts = [os.path.join(tmp, "missing"), empty, plain]
    host_commands = [["dir"], ["user", "add", "DEMO", "PO1", "x"], ["send", "--from", "jsmith", "--to", "b",
                     "--subject", "s", "--body", "x"], ["queue"], ["drain"], ["store", "list", "DEMO", "PO1", "jsmith"],
                     ["serve"], ["access", "list"], ["admin", "6020"]]

    # (arguments, words the error line holds)
    cases = [
        (send + ["--from", "jsmith", "--body", "x", "--attach", tmp], "not a regular file (a directory)"),
        (send + ["--from", "jsmith", "--body-file", tmp], "not a regular file (a directory)"),
        (send + ["--from", "jsmith", "--body-file", "/dev/zero"], "/dev/zero: not a regular file"),
        (send + ["--from", "jsmith", "--body", "x", "--attach", "/dev/zero"], "/dev/zero: not a regular file"),
        (send + ["--from", "jsmith", "--body", "x", "--attach", os.path.join(tmp, "nosuch")],
         "No such file or directory"),
        (send + ["--from", "ghost", "--body", "x"], "the sender ghost of the domain DEMO is not in the directory"),
        (send + ["--from", "PO1/ghost", "--body", "x"], "DEMO/PO1/ghost is not in the directory"),
        (send + ["--from", "sales", "--body", "x"], "DEMO/PO1/sales is a distribution list"),
        (["-d", host, "send", "--from", "jsmith", "--to", "--subject", "s", "--body", "x"], "--to needs an address"),
        (["-d", host, "send", "--from", "jsmith", "--to", "", "--subject", "s", "--body", "x"], "an empty address"),
        # Recipients the host could not hand over, and texts that are not host text.
        (send + ["--from", "jsmith", "--body", "x", "--cc", "PO9/x"], "the post office PO9 is not in the directory"),
        (send + ["--from", "jsmith", "--body", "x", "--cc", "PO1/ghost"], "no user ghost in the post office PO1"),
        (send + ["--from", "jsmith", "--body", "x", "--cc", "FAR/PO/u"], "the domain FAR is not in the directory"),
        (send + ["--from", "jsmith", "--body", "x", "--cc", "ADMIN/PO/u"], "ADMIN is not linked through the gateway"),
        (send + ["--from", "jsmith", "--body", "x", "--cc", "a/b/c/d"], "a recipient is ADDRESS@DOMAIN, USER"),
        (send + ["--from", "jsmith", "--body", "x", "--cc", "PO1//x"], "a recipient is ADDRESS@DOMAIN, USER"),
        (send + ["--from", "jsmith", "--body", "x", "--status-request", "256"], "--status-request takes 0 to 255"),
        (send + ["--from", "jsmith", "--body", os.fsdecode(b"caf\xe9")], "cannot be written as host text"),
        (send + ["--from", "jsmith", "--body", "emoji \U0001F600"], "cannot be written as host text"),
        (send + ["--from", "jsmith", "--body", "x", "--body", "y"], "give one of --body and --body-file, once"),
        (send + ["--from", "jsmith", "--body", "x", "--body-file", body], "give one of --body and --body-file"),
        (send + ["--from", "jsmith", "--from", "mmuster", "--body", "x"], "--from given twice"),
        (send + ["--from", "jsmith", "--body", "x", "--subject", "t"], "--subject given twice"),
        (send + ["--from", "jsmith", "--body", "x", "--priority", "1", "--priority", "2"], "--priority given twice"),
        (["-d", host, "user", "del", "DEMO", "PO1", "a/b"], "not a usable name"),
        (["-d", host, "user", "add", "DEMO", "PO1", "tab\there"], "not a usable name"),
    ]
    for where in not_hosts:
        for cmd in host_commands:
            cases.append((["-d", where, *cmd], f"no host at {where}"))

    for args, want in cases:
        before = state(host)
        r = run(*args)
        if r is None:
            failures.append(f"{args[2:]}: still running after 10 s")
            continue
        check(r.returncode != 0, f"{args}: exit {r.returncode}")
        check(want in r.stderr, f"{args}: {want!r} not in {r.stderr!r}")
        check(r.stderr.startswith("cxhost: ") and r.stderr.count("\n") == 1, f"{args}: not one clear line: {r.stderr!r}")
        check(state(host) == before, f"{args}: something changed")

    # The good form still works, so the refusals above were about the input.
    r = run(*ok_send)
    check(r.returncode == 0, f"a good send: {r.stderr}")

    # A list goes with its member records; the members stay users.
    r = run("-d", host, "user", "del", "DEMO", "PO1", "sales")
    check(r.returncode == 0 and "(3 records)" in r.stdout, f"list deletion: {r.stdout} {r.stderr}")
    with open(os.path.join(host, "cxdir.txt")) as fh:
        text = fh.read()
    check('50073="sales"' not in text, "records of the deleted list remain")
    check(text.count("record 205") == 4 and 'record 220' not in text, "the members must stay, the memberships go")
    check(os.stat(os.path.join(host, "cxdir.txt")).st_mode & 0o777 == 0o600, "cxdir.txt not 0600 after the edit")
    r = run("-d", host, "dir")
    check(r.returncode == 0 and "sales" not in r.stdout, f"dir after the deletion: {r.stderr}")

    # The usage says what -d DIR is and which administration tasks exist.
    r = run("--help")
    check("-d DIR   the host" in r.stdout and "6020 status request" in r.stdout, f"usage: {r.stdout}")

    # drain counts what it set aside.
    bad = os.path.join(host, "gateways", "tolvane", "qmcsin", "4", "000000010001.tm")
    with open(bad, "wb") as fh:
        fh.write(b"garbage")
    r = run("-d", host, "drain")
    check("moved 1 unreadable file aside" in r.stdout, f"drain does not report the bad file: {r.stdout} {r.stderr}")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
