"""cxhost through the real binary: init of the demo host with its default
character maps, the directory listing, and the user edits (add, del, passwd)."""
import ctypes
import ctypes.util
import os
import subprocess
import sys
import tempfile

BIN = os.path.join(os.environ.get("TOLVANE_BIN", "build/bin"), "cxhost")
libcrypt = ctypes.CDLL(ctypes.util.find_library("crypt") or "libcrypt.so.1")
libcrypt.crypt.restype = ctypes.c_char_p
libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(*args, stdin=None, env_extra=None):
    env = dict(os.environ)
    env.update(env_extra or {})
    return subprocess.run([BIN, *args], input=stdin, capture_output=True, text=True, env=env, timeout=30)


def hash_of(text, user):
    for line in text.splitlines():
        if line.startswith("record 205") and f'50073="{user}"' in line and "59990=" in line:
            return line.split('59990=n"')[1].split('"')[0]
    return None


def verifies(h, password):
    return h is not None and libcrypt.crypt(password.encode(), h.encode()) == h.encode()


with tempfile.TemporaryDirectory() as tmp:
    host = os.path.join(tmp, "host")
    r = run("init", host, env_extra={"CXHOST_DEMO_PASSWORD": "demo-pw"})
    check(r.returncode == 0, f"init failed: {r.stderr}")
    gw = r.stdout.strip().splitlines()[-1]
    check(os.path.isabs(gw), f"last line is not an absolute path: {gw!r}")
    check(os.path.dirname(os.path.dirname(gw)) == os.path.realpath(host), "gateway dir not two levels below")
    # The gateway takes from qmcsout/<its id>/0..7 and sends into qmcsin/0..7;
    # both must be there before anything was ever queued.
    for q in (os.path.join("qmcsout", "tolvane"), "qmcsin"):
        for p in range(8):
            check(os.path.isdir(os.path.join(gw, q, str(p))), f"{q}/{p} missing")
    check(sorted(os.listdir(os.path.join(gw, "qmcsout"))) == ["tolvane"],
          f"qmcsout holds only the gateway's queue: {os.listdir(os.path.join(gw, 'qmcsout'))}")
    for dc in ("cxcorr.dc", "CXAC.DC"):
        with open(os.path.join(gw, dc)) as f:
            lines = [l.split("#")[0].split() for l in f]
        first = next(l for l in lines if l)
        check(first[0] == "store" and first[2] == "1", f"{dc} is not a store dictionary: {first}")
    # the default character maps, named for the demo host's native code page
    chars = os.path.join(gw, "cxchars")
    for name in ("qmtolocl.chr", "locltoqm.chr"):
        text = open(os.path.join(chars, name), encoding="latin-1").read()
        check("Character set name = ISO-8859-1\n" in text, f"{name} lacks its character set name")
    maps = {n: open(os.path.join(chars, n), "rb").read() for n in os.listdir(chars)}
    os.remove(os.path.join(chars, "qmtolocl.chr"))
    r = run("charmaps", chars)
    check(r.returncode != 0 and "locltoqm.chr exists" in r.stderr, f"charmaps over an edited map: {r.stderr}")
    check(not os.path.exists(os.path.join(chars, "qmtolocl.chr")), "half a pair written")
    os.remove(os.path.join(chars, "locltoqm.chr"))
    r = run("charmaps", chars)
    check(r.returncode == 0, f"charmaps failed: {r.stderr}")
    check({n: open(os.path.join(chars, n), "rb").read() for n in os.listdir(chars)} == maps,
          "charmaps does not write what init wrote")

    cxdir = open(os.path.join(host, "cxdir.txt")).read()
    check("demo-pw" not in cxdir, "clear password in cxdir.txt")
    # it holds password hashes: only its owner reads it, after init and after every edit
    dir_mode = lambda: os.stat(os.path.join(host, "cxdir.txt")).st_mode & 0o777  # noqa: E731
    check(dir_mode() == 0o600, f"cxdir.txt mode {dir_mode():o} after init")
    h = hash_of(cxdir, "jsmith")
    check(h is not None and h.startswith("$6$"), "no SHA-512 hash for jsmith")
    check(verifies(h, "demo-pw") and not verifies(h, "demo-pX"), "hash does not verify")

    # init again, also on a non-empty directory: refused, nothing changed
    before = open(os.path.join(host, "cxdir.txt")).read()
    r = run("init", host)
    check(r.returncode != 0 and "not overwritten" in r.stderr, f"second init: {r.returncode} {r.stderr}")
    check(open(os.path.join(host, "cxdir.txt")).read() == before, "second init changed cxdir.txt")

    r = run("-d", host, "dir")
    check(r.returncode == 0, f"dir failed: {r.stderr}")
    out = r.stdout
    for want in ("domain      DEMO", "post office DEMO/PO1", "gateway     DEMO/TOLVANE", "user        DEMO/PO1/jsmith",
                 "list        DEMO/PO1/sales           members: DEMO/PO1/jsmith DEMO/PO1/mmuster",
                 "gateway dir tolvane"):
        check(want in out, f"dir lacks {want!r}")
    for level in "1234":
        check(f"admin       level {level} " in out, f"no admin of level {level}")
    check("$6$" not in out, "dir shows a password hash")

    # user edits: a table of (args, stdin, expect success, text in output or error)
    cases = [
        (("user", "add", "DEMO", "PO1", "anna", "Anna", "Berg"), None, True, "added user"),
        (("user", "add", "demo", "po1", "ANNA"), None, False, "exists"),
        (("user", "add", "DEMO", "NOPO", "x"), None, False, "no post office"),
        (("user", "add", "DEMO", "PO1", 'bad"name'), None, False, "not a usable name"),
        (("user", "passwd", "DEMO", "PO1", "anna"), "s3cret pass\n", True, "password set"),
        (("user", "passwd", "DEMO", "PO1", "anna"), "\n", False, "empty password"),
        (("user", "passwd", "DEMO", "PO1", "anna"), "x" * 257 + "\n", False, "longer than 256"),
        (("user", "passwd", "DEMO", "PO1", "ghost"), "pw\n", False, "no user"),
        (("user", "del", "DEMO", "PO1", "ghost"), None, False, "no user"),
        (("user", "frob"), None, False, "usage"),
    ]
    for args, stdin, ok, text in cases:
        r = run("-d", host, *args, stdin=stdin)
        check((r.returncode == 0) == ok, f"{args}: rc {r.returncode} {r.stderr}")
        check(text in (r.stdout + r.stderr), f"{args}: {text!r} not in {r.stdout + r.stderr!r}")
        check(dir_mode() == 0o600, f"{args}: cxdir.txt mode {dir_mode():o}")
    cxdir = open(os.path.join(host, "cxdir.txt")).read()
    check(verifies(hash_of(cxdir, "anna"), "s3cret pass"), "anna's password does not verify")
    check("s3cret" not in cxdir, "clear password stored")
    # a password up to the limit is accepted
    r = run("-d", host, "user", "passwd", "DEMO", "PO1", "anna", stdin="y" * 256 + "\n")
    check(r.returncode == 0, f"256-byte password refused: {r.stderr}")

    # deleting a member removes its list membership too; the file stays readable
    r = run("-d", host, "user", "del", "demo", "po1", "JSMITH")
    check(r.returncode == 0, f"del failed: {r.stderr}")
    out = run("-d", host, "dir").stdout
    check("DEMO/PO1/jsmith" not in out, "jsmith still listed")
    check("members: DEMO/PO1/mmuster\n" in out, f"list not updated: {out}")
    check("user        DEMO/PO1/anna            Anna Berg  [password set]" in out, "anna not listed")

    # a broken directory is reported with its line, and edits are refused
    with open(os.path.join(host, "cxdir.txt"), "a") as f:
        f.write("record 201 50035=\n")
    lines = open(os.path.join(host, "cxdir.txt")).read().count("\n")
    r = run("-d", host, "dir")
    check(r.returncode != 0 and f"cxdir.txt:{lines}:" in r.stderr, f"broken line not named: {r.stderr}")
    r = run("-d", host, "user", "add", "DEMO", "PO1", "zed")
    check(r.returncode != 0, "edit of a broken directory accepted")

    # usage errors
    check(run().returncode == 2, "no command")
    check(run("dir").returncode != 0, "dir without -d")
    check(run("nosuch").returncode == 2, "unknown command")

    # without the setting the demo password is drawn fresh and shown once
    r = run("init", os.path.join(tmp, "other"), env_extra={"CXHOST_DEMO_PASSWORD": ""})
    pw_line = [l for l in r.stdout.splitlines() if l.startswith("password of the demo users: ")]
    check(r.returncode == 0 and len(pw_line) == 1, f"no generated password shown: {r.stdout}")
    if pw_line:
        pw = pw_line[0].split(": ", 1)[1].split(" ")[0]
        text = open(os.path.join(tmp, "other", "cxdir.txt")).read()
        check(len(pw) >= 12 and verifies(hash_of(text, "ops"), pw), "generated password does not verify")
        # kept for its owner only, since the console hides the line at once
        pw_file = os.path.join(tmp, "other", "demo-password")
        check(os.path.exists(pw_file) and os.stat(pw_file).st_mode & 0o777 == 0o600, "password file not 0600")
        check(os.path.exists(pw_file) and open(pw_file).read() == pw + "\n", "password file does not hold it")
        # every demo user has a salt of its own
        hashes = [hash_of(text, u) for u in ("postmaster", "jsmith", "mmuster", "ops")]
        check(None not in hashes and len(set(hashes)) == 4, f"demo hashes shared: {hashes}")
        check(all(verifies(h, pw) for h in hashes if h), "a demo hash does not verify")
    # a password given as the setting is not written down
    check(not os.path.exists(os.path.join(host, "demo-password")), "a set password was written to a file")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
