"""cxhost message commands through the real binary: send, queue, dump,
admin and drain. The transport file format is checked with an independent
reader written here from its documented layout."""
import glob
import hashlib
import os
import re
import shutil
import struct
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


def parse_cxtm(data):
    """Header fields and the sections of a transport message file."""
    assert data[:4] == b"CXTM", "magic"
    version, hsize, flags, total = struct.unpack_from("<HHII", data, 4)
    assert version == 1 and hsize == 64 and total == len(data), "header"
    take, use, life, status = data[17], *struct.unpack_from("<HHH", data, 18)
    secs, pos = [], 64
    while pos < len(data):
        tag, zero, length = struct.unpack_from("<HHI", data, pos)
        assert zero == 0
        secs.append((tag, data[pos + 8:pos + 8 + length]))
        pos += 8 + length
    assert pos == len(data)
    return {"flags": flags, "take": take, "use": use, "life": life, "status": status, "sections": secs}


def body_packets(msg):
    return [(struct.unpack_from("<H", b)[0], b[2:]) for tag, b in msg["sections"] if tag == 6]


def forks(msg):
    """{(attachment index, fork): bytes} from the fork packets."""
    out = {}
    for kind, b in body_packets(msg):
        if kind == 3:
            idx, fork = struct.unpack_from("<HB", b)
            out[(idx, fork)] = out.get((idx, fork), b"") + b[3:]
    res = {}
    for key, stream in out.items():
        (n,) = struct.unpack_from("<I", stream)
        assert n == len(stream) - 4, "fork length"
        res[key] = stream[4:]
    return res


def ws6(text):
    return b"".join(struct.pack("<H", ord(c)) for c in text) + b"\0\0"


with tempfile.TemporaryDirectory() as tmp:
    host = os.path.join(tmp, "host")
    r = run("init", host)
    check(r.returncode == 0, f"init: {r.stderr}")
    gw = os.path.join(host, "gateways", "tolvane")
    out_q = os.path.join(gw, "qmcsout", "tolvane")

    # An attachment across several body packets, and one of a single byte.
    big = os.path.join(tmp, "big.bin")
    with open(big, "wb") as f:
        f.write(bytes((i * 7 + (i >> 9)) & 0xFF for i in range(70000)))
    one = os.path.join(tmp, "one.txt")
    with open(one, "wb") as f:
        f.write(b"x")
    r = run("-d", host, "send", "--from", "jsmith", "--to", "bob@example.com", "carol@example.org",
            "--cc", "dave@example.net", "--subject", "Quarterly figures", "--body", "See attached.",
            "--attach", big, "--attach", one, "--class", "note", "--priority", "3")
    check(r.returncode == 0, f"send: {r.stderr}")
    sent = glob.glob(os.path.join(out_q, "3", "*.tm"))
    check(len(sent) == 1, f"send queues one file in priority 3: {sent}")

    r = run("-d", host, "queue")
    check(r.returncode == 0 and os.path.basename(sent[0]) in r.stdout and "item" in r.stdout,
          f"queue lists the message: {r.stdout}")

    with open(sent[0], "rb") as f:
        msg = parse_cxtm(f.read())
    check(msg["take"] == 0 and msg["use"] == 0, "fresh counts")
    dest = [b for t, b in msg["sections"] if t == 1][0]
    check(struct.unpack_from("<IH", dest) == (3, 100) and dest[6 + 4:] == ws6("TOLVANE"),
          "destination {3, gateway, 100}")
    check(len([1 for t, _ in msg["sections"] if t == 5]) == 3, "three transport recipients")
    f = forks(msg)
    with open(big, "rb") as fh:
        check(hashlib.sha256(f.get((1, 1), b"")).hexdigest() == hashlib.sha256(fh.read()).hexdigest(),
              "70,000-byte attachment travels byte for byte")
    check(f.get((2, 1)) == b"x", "one-byte attachment")
    check(f.get((0, 1)) == b"See attached.\0", "body as a text item with its NUL")
    check(all(len(b) <= 1000 for _, b in body_packets(msg)), "body packets at most 1000 bytes")

    r = run("dump", sent[0])
    for want in ["destination TOLVANE type 100", "from jsmith", "'Quarterly figures'",
                 '"bob@example.com"', '"dave@example.net"', "name 'big.bin' data 70000 bytes",
                 "field 76 type 1: 2", "distribution"]:
        check(want in r.stdout, f"dump shows {want!r}: {r.stdout}")

    # Names and subjects in UTF-8 travel as host text and come back the same.
    named = os.path.join(tmp, "Grüße Ærø.txt")
    with open(named, "wb") as fh:
        fh.write(b"hej")
    # a sender is a user of the directory, and a UTF-8 user id travels too
    r = run("-d", host, "user", "add", "DEMO", "PO1", "Jörg Müller")
    check(r.returncode == 0, f"user add of a UTF-8 id: {r.stderr}")
    r = run("-d", host, "send", "--from", "Jörg Müller", "--to", "zoë@example.com",
            "--subject", "Grüße – ½ € Ærø", "--body", "x", "--attach", named, "--priority", "6")
    check(r.returncode == 0, f"send with UTF-8 texts: {r.stderr}")
    utf = glob.glob(os.path.join(out_q, "6", "*.tm"))
    check(len(utf) == 1, f"one UTF-8 message queued: {utf}")
    if utf:
        with open(utf[0], "rb") as fh:
            um = parse_cxtm(fh.read())
        recips = [b for t, b in um["sections"] if t == 5]
        check(all("zoë".encode() not in b for b in recips) and any(ws6("zo")[:4] in b for b in recips),
              "the address travels as host text, not as UTF-8 bytes")
        r = run("dump", utf[0])
        for want in ["from Jörg Müller", "'Grüße – ½ € Ærø'", '"zoë@example.com"',
                     "name 'Grüße Ærø.txt' data 3 bytes"]:
            check(want in r.stdout, f"UTF-8 dump shows {want!r}: {r.stdout}")
        os.unlink(utf[0])

    # Host users and linked domains beside Internet addresses: what the gateway
    # delivers travels as transport recipients, a user of the host's other
    # post office only in the distribution; the sender's fields come from the
    # directory and the counter numbers each message.
    r = run("-d", host, "send", "--from", "PO1/mmuster", "--to", "HELP", "INTERNET/TOLVANE/alice",
            "--cc", "DEMO/PO1/ops", "carol@example.org", "INTERNET/OTHERPO/zed@far.example", "--subject", "Zwei\u00b7Punkte", "--body", "a\r\nb\n",
            "--status-request", "9", "--priority", "5")
    check(r.returncode == 0, f"send to host users: {r.stderr}")
    hu = glob.glob(os.path.join(out_q, "5", "*.tm"))
    check(len(hu) == 1, f"one message in priority 5: {hu}")
    if hu:
        with open(hu[0], "rb") as fh:
            raw = fh.read()
        hm = parse_cxtm(raw)
        recips = [b for t, b in hm["sections"] if t == 5]
        check(len(recips) == 4, f"four transport recipients: {len(recips)}")
        check(b"Zwei" in raw and ws6("Zwei")[:8] not in raw, "the subject travels as host 8-bit text")
        check(b"a\xccb\xcc\0" in raw, "the text item as host 8-bit text, CR LF and LF as hard line ends")
        dump = run("dump", hu[0]).stdout
        dests = re.findall(r"field 72 type 1: (\d+)\n\s+field 52 type 1: \"(\w+)\"\n\s+field 71 type 1: \"(\w+)\"\n"
                           r"\s+user\n\s+field 128 type 1: \"(.*)\"\n\s+field 129 type 1: 1\n\s+field 44 type 1: (\d)", dump)
        check(dests == [("1", "DEMO", "TOLVANE", "HELP", "1"), ("2", "INTERNET", "TOLVANE", "alice", "1"),
                        ("3", "INTERNET", "TOLVANE", '"carol@example.org"', "2"),
                        # A foreign address in a linked domain, quoted like an Internet one.
                        ("4", "INTERNET", "OTHERPO", '"zed@far.example"', "2"), ("5", "DEMO", "PO1", "ops", "2")],
              f"one destination packet per recipient: {dests}")
        envelope = re.findall(r"field 3001 type 7: (\d)\n(?:  field 3002 type 7: \"(\w+(?:@[\w.]+)?)\"\n)?"
                              r"  field 3003 type 7: \"(\w+)\"\n  field 3004 type 7: \"(\w+)\"", dump)
        check(envelope == [("1", "", "TOLVANE", "DEMO"), ("2", "alice", "TOLVANE", "INTERNET"),
                           ("3", "carol@example.org", "TOLVANE", "INTERNET"),
                           ("4", "zed@far.example", "OTHERPO", "INTERNET")], f"transport recipients: {envelope}")
        for want in ["from mmuster po PO1 domain DEMO", 'field 107 type 1: "DEMO"', 'field 110 type 1: "PO1"',
                     'field 114 type 1: "mmuster"', "field 61 type 1: 'Max Muster'", "field 115 type 1: 9",
                     "field 116 type 1: 'Zwei\u00b7Punkte'", "text 'a\\nb\\n'"]:
            check(want in dump, f"host-user dump shows {want!r}: {dump}")
        ids = re.findall(r"field 111 type 1: '([0-9A-F]{12})'", dump)
        counters = [int(n) for n in re.findall(r"field 109 type 1: (\d+)", dump)]
        check(len(ids) == 1 and counters and ids[0].endswith("%04X" % counters[0]), f"message id and 109: {dump}")
        with open(os.path.join(host, "cxcount")) as fh:
            check(int(fh.read()) == counters[0] + 1, "the counter moved on once")
        os.unlink(hu[0])

    # The gateway would hand the item back into the host: move it across.
    in_q = os.path.join(gw, "qmcsin", "4")
    shutil.move(sent[0], os.path.join(in_q, os.path.basename(sent[0])))

    r = run("-d", host, "admin", "4111", "PO1", "+", "6020", "+", "4114", "left", "right", "+", "7777")
    check(r.returncode == 0, f"admin: {r.stderr}")
    admin = glob.glob(os.path.join(out_q, "0", "*.tm"))
    check(len(admin) == 1, "admin queues one message in priority 0")
    with open(admin[0], "rb") as fh:
        am = parse_cxtm(fh.read())
    tasks = b"".join(b for k, b in body_packets(am) if k == 5)
    (count,) = struct.unpack_from("<H", tasks)
    numbers, pos = [], 2
    for _ in range(count):
        n, length = struct.unpack_from("<HI", tasks, pos)
        numbers.append(n)
        if n == 4111:
            word, off = struct.unpack_from("<HI", tasks, pos + 6)
            data = tasks[pos + 6:pos + 6 + length]
            check(data[off:data.index(b"\0", off)] == b"PO1", "task 4111 text by offset")
        pos += 6 + length
    check(numbers == [4111, 6020, 4114, 7777], f"tasks in order: {numbers}")
    r = run("dump", admin[0])
    check("texts 'left' 'right'" in r.stdout and "type 200" in r.stdout, f"admin dump: {r.stdout}")

    # A status reply as the gateway sends it: several 2104 tasks in one message.
    statuses = [(0, 0, 4111), (2, 0x5820, 6020), (1, 0, 4114)]
    tp = struct.pack("<H", len(statuses)) + b"".join(
        struct.pack("<HI", 2104, 10) + struct.pack("<HII", s, res, n) for s, res, n in statuses)
    secs = [(1, struct.pack("<IH", 3, 200) + struct.pack("<I", len(ws6("ADMSRV"))) + ws6("ADMSRV")),
            (3, struct.pack("<IHHH", 3, 2, 0, 0) + bytes(6)),
            (6, struct.pack("<H", 5) + tp)]
    body = b"".join(struct.pack("<HHI", t, 0, len(b)) + b for t, b in secs)
    head = bytearray(64)
    head[0:4] = b"CXTM"
    struct.pack_into("<HHII", head, 4, 1, 64, 0, 64 + len(body))
    struct.pack_into("<HH", head, 18, 0, 0xFFFF)
    with open(os.path.join(gw, "qmcsin", "2", "000000010001.tm"), "wb") as fh:
        fh.write(bytes(head) + body)
    # A damaged file must not stop the drain.
    with open(os.path.join(gw, "qmcsin", "5", "000000020001.tm"), "wb") as fh:
        fh.write(b"CXTM garbage")

    r = run("-d", host, "drain")
    check(r.returncode == 0, f"drain: {r.stderr}")
    reply = os.path.join(host, "drain", "admin", "000000010001.tm.txt")
    check(os.path.exists(reply), f"reply filed: {r.stdout}")
    if os.path.exists(reply):
        text = open(reply).read()
        for want in ["task 2104 status 0 result 0x0000 for task 4111",
                     "task 2104 status 2 result 0x5820 for task 6020",
                     "task 2104 status 1 result 0x0000 for task 4114"]:
            check(want in text, f"reply decodes {want!r}: {text}")
    for user in ["bob@example.com", "carol@example.org", "dave@example.net"]:
        got = glob.glob(os.path.join(host, "drain", user, "*.tm.txt"))
        check(len(got) == 1 and "Quarterly figures" in open(got[0]).read(), f"delivered to {user}")
        works = glob.glob(os.path.join(host, "drain", user, "*.tm.d", "*"))
        hashes = {hashlib.sha256(open(w, "rb").read()).hexdigest() for w in works}
        with open(big, "rb") as fh:
            check(hashlib.sha256(fh.read()).hexdigest() in hashes, f"attachment bytes for {user}")
    check(not glob.glob(os.path.join(gw, "qmcsin", "[0-7]", "*.tm")), "input queue drained")
    check(glob.glob(os.path.join(gw, "qmcsin", "bad", "*")), "damaged file set aside")

    # A message drain cannot file stays queued; the same text filed by an
    # earlier run counts as filed.
    queued = os.path.join(gw, "qmcsin", "2", "000000030001.tm")
    with open(queued, "wb") as fh:
        fh.write(bytes(head) + body)
    taken = os.path.join(host, "drain", "admin", "000000030001.tm.txt")
    with open(taken, "w") as fh:
        fh.write("someone else's file\n")
    r = run("-d", host, "drain")
    check(r.returncode != 0 and "stays in qmcsin" in r.stderr, f"drain over a taken name: {r.stderr}")
    check(os.path.exists(queued) and open(taken).read() == "someone else's file\n", "nothing lost or replaced")
    os.unlink(taken)
    with open(reply) as fh:
        same = fh.read()
    with open(taken, "w") as fh:
        fh.write(same)
    r = run("-d", host, "drain")
    check(r.returncode == 0 and not os.path.exists(queued), f"an earlier run's copy counts: {r.stderr}")

    # Refusals with a clear message.
    for args, want in [(["-d", host, "send", "--from", "jsmith", "--to", "b", "--subject", "s"], "usage: send"),
                       (["-d", host, "send", "--from", "jsmith", "--to", "b", "--subject", "s", "--body", "x",
                         "--priority", "9"], "--priority takes 0 to 7"),
                       (["-d", host, "send", "--from", "jsmith", "--to", "b", "--subject", "s", "--body", "x",
                         "--class", "memo"], "unknown class"),
                       (["-d", host, "send", "--from", "jsmith", "--to", "b", "--subject",
                         os.fsdecode(b"s\xe9"), "--body", "x"], "cannot be written as host text"),
                       (["-d", host, "send", "--from", "jsmith", "--to", "b\U0001F600", "--subject", "s",
                         "--body", "x"], "cannot be written as host text"),
                       # Destination numbers are 16-bit words.
                       (["-d", host, "send", "--from", "jsmith", "--to", *["u@x.example"] * 65536, "--subject", "s",
                         "--body", "x"], "more than 65535 recipients"),
                       (["-d", host, "admin", "6021"], "gateway sends"),
                       (["dump", big], "not a transport message file")]:
        r = run(*args)
        check(r.returncode != 0 and want in r.stderr, f"{args[2:]} refused with {want!r}: {r.stderr}")
    check(not glob.glob(os.path.join(out_q, "[1-7]", "*.tm")), "refused sends queue nothing")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("ok")
