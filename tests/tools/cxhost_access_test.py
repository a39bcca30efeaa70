"""cxhost access on a demo host: the default database, a configured one tried
with cxhost access check (a shell script), and the gateway login's password
kept out of every output."""
import os
import stat
import subprocess
import sys
import tempfile

BIN = os.path.join(os.environ.get("TOLVANE_BIN", "build/bin"), "cxhost")
HERE = os.path.dirname(os.path.abspath(__file__))
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def cx(host, *args, stdin=None, env=None):
    return subprocess.run([BIN, "-d", host, *args], input=stdin, capture_output=True, text=True, timeout=60, env=env)


def test_default_database(tmp):
    host = os.path.join(tmp, "host")
    subprocess.run([BIN, "init", host], capture_output=True, check=True, timeout=60)
    r = cx(host, "access", "init")
    check(r.returncode == 0, f"access init: {r.stderr}")
    db = os.path.join(host, "gateways", "tolvane", "CXAC.DB")
    check(stat.S_IMODE(os.stat(db).st_mode) == 0o600, "CXAC.DB has mode 0600")
    first = cx(host, "access", "list").stdout.splitlines()
    kinds = [line.split()[1] for line in first]
    check(len(first) == 14 and kinds.count("settings") == 7 and kinds[-1] == "version", f"13 records and the version: {first}")
    check(first[-1].endswith('5008="1"'), "version 1")
    second = cx(host, "access", "list").stdout.splitlines()
    check(first == second, "a second open reads it unchanged")
    ldap = cx(host, "access", "check", "ldap").stdout
    check("size-limit=100 time-limit=120 connection=5" in ldap and "withheld=50091,50093,50095" in ldap, ldap)
    check(cx(host, "access", "check", "pop3", "DEMO", "PO1", "jsmith").stdout.startswith("allowed=1"), "pop3 allowed")
    check(cx(host, "access", "check", "imap4", "DEMO", "PO1", "jsmith").stdout.strip() == "allowed=1", "imap4")


def test_configured(tmp):
    r = subprocess.run(["/bin/sh", os.path.join(HERE, "cxhost_access.sh"), BIN, tmp], capture_output=True, text=True,
                       timeout=300)
    check(r.returncode == 0, f"the script's checks: {r.stdout} {r.stderr}")


def test_password_never_shown(tmp):
    host = os.path.join(tmp, "host")
    subprocess.run([BIN, "init", host], capture_output=True, check=True, timeout=60)
    secret = "Sekr1t-pw-7734"
    r = cx(host, "access", "put", "login", "5007=" + secret)
    check(r.returncode != 0, "a password as an argument is refused")
    trace = os.path.join(tmp, "trace")
    env = dict(os.environ, CXENV_TRACE=trace)
    r = cx(host, "access", "put", "login", "5006=gwuser", "5005=ctx", stdin=secret + "\n", env=env)
    check(r.returncode == 0, f"put login: {r.stderr}")
    listing = cx(host, "access", "list", env=env).stdout
    check('5006="gwuser"' in listing and '5007="*"' in listing, f"the login listed, password masked: {listing}")
    everything = listing + r.stdout + r.stderr
    if os.path.exists(trace):
        everything += open(trace, errors="replace").read()
    check(secret not in everything, "the password appears in no output and no trace")
    # Changing the user keeps the stored password (empty standard input).
    cx(host, "access", "put", "login", "5006=other", stdin="")
    check('5007="*"' in cx(host, "access", "list").stdout, "the password stays when none is given")


def main():
    for t in (test_default_database, test_configured, test_password_never_shown):
        with tempfile.TemporaryDirectory() as tmp:
            t(tmp)
    if failures:
        sys.exit(1)
    print("ok")


main()
