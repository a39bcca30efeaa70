"""cxhost report and drain --keep through the real binary: the status report
the host queues for the gateway about a message it was handed, read back
with `cxhost dump`, and every refusal leaving the queue as it was."""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

BIN = os.path.join(os.environ.get("TOLVANE_BIN", "build/bin"), "cxhost")
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


def run(*args):
    env = dict(os.environ, CXHOST_DEMO_PASSWORD="pw-for-tests")
    return subprocess.run([BIN, *args], capture_output=True, text=True, env=env, timeout=30)


def fields(dump):
    """[(id, type, value)] of the item's top-level fields in a dump."""
    out, in_item = [], False
    for line in dump.splitlines():
        if line.startswith("item kind"):
            in_item = True
            continue
        m = re.match(r"^  field (\d+) type (\d+): (.*)$", line)
        if in_item and m:
            out.append((int(m.group(1)), int(m.group(2)), m.group(3)))
    return out


with tempfile.TemporaryDirectory() as tmp:
    host = os.path.join(tmp, "host")
    r = run("init", host)
    check(r.returncode == 0, f"init: {r.stderr}")
    gw = os.path.join(host, "gateways", "tolvane")
    out_q = os.path.join(gw, "qmcsout", "tolvane")
    in_q = os.path.join(gw, "qmcsin")

    def queued():
        return sorted(glob.glob(os.path.join(out_q, "*", "*")))

    # A message of the host with users at PO1, taken out of the queue: it
    # stands for one the gateway handed to the host.
    r = run("-d", host, "send", "--from", "jsmith", "--to", "bob@example.com", "--cc", "PO1/mmuster",
            "DEMO/PO1/jsmith", "--subject", "Hi", "--body", "Hello")
    check(r.returncode == 0, f"send: {r.stderr}")
    sent = r.stdout.split()[-1]
    orig = run("dump", sent).stdout
    msg_id = re.search(r"field 111 type \d+: '([^']*)'", orig).group(1)
    n109 = re.search(r"field 109 type \d+: (\d+)", orig).group(1)
    n106 = re.search(r"field 106 type \d+: (\d+)", orig).group(1)

    # drain --keep: the transport file itself beside its text, byte for byte.
    os.makedirs(os.path.join(in_q, "4"), exist_ok=True)
    name = os.path.basename(sent)
    shutil.move(sent, os.path.join(in_q, "4", name))
    with open(os.path.join(in_q, "4", name), "rb") as f:
        original = f.read()
    r = run("-d", host, "drain", "--keep")
    check(r.returncode == 0, f"drain --keep: {r.stderr}")
    kept = os.path.join(host, "drain", "bob@example.com", name)
    check(os.path.isfile(kept + ".txt"), f"drain --keep: the dump {kept}.txt")
    with open(kept, "rb") as f:
        copy = f.read()
    # The take counts one use in the header (bytes 18-19); all else is as queued.
    check(copy[:18] == original[:18] and copy[20:] == original[20:], "drain --keep: the copy is the transport file")
    check(not glob.glob(os.path.join(in_q, "*", "*")), "drain --keep: qmcsin is empty")
    r = run("-d", host, "drain", "--keep", "extra")
    check(r.returncode == 1 and "usage: drain [--keep]" in r.stderr, f"drain with an extra word: {r.stderr}")

    # The reports: kind, the correlation's fields of the message, the
    # destination's number, with --user that user's number and id.
    rows = [
        ("--dest", "DEMO/PO1", "0x8000000", [], 156, None),
        ("--user", "DEMO/PO1/mmuster", "8000000", ["--text", "no room"], 159, "mmuster"),
        ("--user", "demo/po1/JSMITH", "0x20", [], 159, "jsmith"),
    ]
    dests = set()
    for opt, who, bits, extra, kind, user in rows:
        before = queued()
        r = run("-d", host, "report", kept, opt, who, "--bits", bits, *extra)
        check(r.returncode == 0, f"report {opt} {who}: {r.stderr}")
        made = [p for p in queued() if p not in before]
        check(made == [r.stdout.strip()], f"report {who} prints the one file it wrote: {r.stdout!r} {made}")
        if not made:
            continue
        d = run("dump", made[0]).stdout
        check(f"item kind {kind}" in d, f"report {who}: kind {kind}:\n{d}")
        check("destination TOLVANE type 100" in d, f"report {who}: addressed to the gateway:\n{d}")
        check(f"id {msg_id}" in d, f"report {who}: origin names the message id:\n{d}")
        f = fields(d)
        ids = [i for i, _, _ in f]
        want_ids = [76, 111, 109, 106, 72] + ([129, 128] if user else []) + [131, 131, 3, 103]
        check(ids == want_ids, f"report {who}: fields {ids}")
        val = {(i, t): v for i, t, v in f}
        check(val.get((76, 7)) == "1", f"report {who}: class field {f}")
        check(val.get((111, 7)) == f"'{msg_id}'", f"report {who}: message id {f}")
        check(val.get((109, 7)) == n109 and val.get((106, 7)) == n106, f"report {who}: numbers {f}")
        check(val.get((131, 5)) == "0" and val.get((131, 4)) == str(int(bits, 16)), f"report {who}: bits {f}")
        check(val.get((103, 7)) == "0", f"report {who}: field 103 {f}")
        block = val.get((3, 1), "")
        want_bits = int(bits, 16).to_bytes(4, "little").hex()
        check(block.startswith("x") and block[9:17] == want_bits, f"report {who}: status block {block}")
        if extra:
            check(b"no room".hex() in block, f"report {who}: the text in the block {block}")
        dests.add(val.get((72, 7)))
        if user:
            check(val.get((128, 7)) == f'"{user}"', f"report {who}: user id {f}")
    check(dests == {"2", "3"}, f"the destination numbers of PO1/mmuster and PO1/jsmith: {dests}")

    # Refusals: exit 1 with the cause, nothing queued.
    junk = os.path.join(tmp, "junk.tm")
    with open(junk, "wb") as f:
        f.write(b"not a message\n")
    r = run("-d", host, "admin", "6020")
    admin_file = r.stdout.split()[-1]
    refusals = [
        ([junk, "--dest", "DEMO/PO1", "--bits", "0x20"], "not a transport message file"),
        ([tmp, "--dest", "DEMO/PO1", "--bits", "0x20"], "not a regular file"),
        ([os.path.join(tmp, "none.tm"), "--dest", "DEMO/PO1", "--bits", "0x20"], "No such file"),
        ([admin_file, "--dest", "DEMO/PO1", "--bits", "0x20"], "administration message"),
        ([kept, "--user", "DEMO/PO1/nobody", "--bits", "0x20"], "does not address the user DEMO/PO1/nobody"),
        ([kept, "--dest", "DEMO/PO9", "--bits", "0x20"], "does not address the post office DEMO/PO9"),
        ([kept, "--dest", "DEMO/PO1", "--user", "DEMO/PO1/jsmith", "--bits", "0x20"], "usage: report"),
        ([kept, "--dest", "DEMO/PO1"], "usage: report"),
        ([kept, "--dest", "DEMO", "--bits", "0x20"], "--dest takes DOMAIN/PO"),
        ([kept, "--user", "DEMO/PO1/", "--bits", "0x20"], "--user takes DOMAIN/PO/USER"),
        ([kept, "--dest", "DEMO/PO1", "--bits", "0"], "--bits takes"),
        ([kept, "--dest", "DEMO/PO1", "--bits", "0x1FFFFFFFF"], "--bits takes"),
        ([kept, "--dest", "DEMO/PO1", "--bits", "zz"], "--bits takes"),
        ([kept, "--dest", "DEMO/PO1", "--bits", "0x20", "--bits", "0x80"], "--bits given twice"),
        ([kept, "--dest", "DEMO/PO1", "--bits", "0x20", "--text", "x" * 33], "at most 32 bytes"),
        ([kept, "--dest", "DEMO/PO1", "--bits", "0x20", "--text", "a\nb"], "printable ASCII"),
    ]
    for args, words in refusals:
        before = queued()
        r = run("-d", host, "report", *args)
        check(r.returncode == 1 and words in r.stderr, f"report {args[1:]}: exit {r.returncode} {r.stderr!r}")
        check(queued() == before, f"report {args[1:]}: nothing queued")

    r = run("--help")
    check("report MSGFILE" in r.stdout and "drain [--keep]" in r.stdout, "--help names report and drain --keep")

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
