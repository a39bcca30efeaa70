"""Header blocks written by python3's email package (legacy charsets, folded
lines, quoted display names with commas, group syntax, Resent- blocks, deep
Received chains), converted by inbound-probe on a demo host and read back
with `cxhost drain`, each row against the email package's own reading of
the same bytes."""
import datetime
import email
import email.header
import email.message
import email.policy
import email.utils
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import zoneinfo

BIN = os.environ.get("TOLVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
POLICY = email.policy.compat32.clone(linesep="\r\n")
SENDER = "bo@other.example"


def message(headers, body="hi\n", charset="iso-8859-1"):
    m = email.message.Message(policy=POLICY)
    for name, value in headers:
        m[name] = value
    m.set_payload(body, charset)
    return m.as_bytes()


def header_block(raw):
    """The header lines with their line ends, without the blank line."""
    return raw.split(b"\r\n\r\n", 1)[0] + b"\r\n"


class Drained:
    """One message as `cxhost drain` shows it."""

    def __init__(self, text, attachments):
        self.text = text
        self.fields = {}
        for m in re.finditer(r"^  field (\d+) type \d+: (.*)$", text, re.M):
            self.fields.setdefault(int(m.group(1)), m.group(2))
        self.users = []  # (name, listed)
        for block in text.split("      user\n")[1:]:
            kind = int(re.search(r"field 44 type 1: (\d+)", block).group(1))
            name = re.search(r"field 128 type 5: \"(.*)\"", block).group(1)
            self.users.append((name, bool(kind & 0x800)))
        life = re.search(r"^life count (\d+)$", text, re.M)
        self.life = int(life.group(1)) if life else None
        self.attachments = attachments  # name in the listing -> bytes

    def text_field(self, fid):
        v = self.fields.get(fid)
        return None if v is None else v[1:-1]

    def listed(self):
        return sorted(n for n, listed in self.users if listed)


class InboundProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="inprobe-")
        cls.host = os.path.join(cls.root, "host")
        env = dict(os.environ, CXHOST_DEMO_PASSWORD="demo-pass")
        r = subprocess.run([os.path.join(BIN, "cxhost"), "init", cls.host], capture_output=True, text=True, env=env)
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def convert(self, raw, to=("jsmith@demo.example",), sender=SENDER):
        path = os.path.join(self.root, "message.eml")
        with open(path, "wb") as f:
            f.write(raw)
        args = [os.path.join(BIN, "inbound-probe"), "-d", self.host]
        for t in to:
            args += ["--to", t]
        r = subprocess.run(args + ["--from", sender, path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("headers 0000", r.stdout)
        drain = os.path.join(self.host, "drain")
        shutil.rmtree(drain, ignore_errors=True)
        d = subprocess.run([os.path.join(BIN, "cxhost"), "-d", self.host, "drain"], capture_output=True, text=True)
        self.assertEqual(d.returncode, 0, d.stdout + d.stderr)
        users = os.listdir(drain)
        self.assertEqual(users, ["DEMO.PO1.jsmith"])
        box = os.path.join(drain, users[0])
        [listing] = [n for n in os.listdir(box) if n.endswith(".txt")]
        with open(os.path.join(box, listing), encoding="utf-8") as f:
            text = f.read()
        attachments = {}
        names = re.findall(r"attachment kind \d+ state \d+ name '([^']*)'", text)
        folder = os.path.join(box, listing[: -len(".txt")] + ".d")
        files = sorted(os.listdir(folder)) if os.path.isdir(folder) else []
        for name, file in zip(names, files):
            with open(os.path.join(folder, file), "rb") as f:
                attachments[name] = f.read()
        return Drained(text, attachments)

    def test_fields_recipients_and_kept_block(self):
        subject = "caf\u00e9 au lait, a rather long subject that the email package folds over two lines"
        raw = message([
            ("Received", "from mx.other.example by mx.demo.example; Mon, 28 Dec 2026 06:05:59 +0100"),
            ("From", "Bo <bo@other.example>"),
            ("To", 'Ann <ann@other.example>, Bo <bo@other.example>,\r\n "Roe, Jane" <jroe@other.example>'),
            ("Cc", "friends: a@other.example, b@other.example;"),
            ("Subject", email.header.Header(subject, "iso-8859-1")),
            ("Date", "Mon, 28 Dec 2026 06:05:54 +0100"),
        ])
        self.assertIn(b"\r\n =?iso-8859-1?", raw)  # folded by the email package
        parsed = email.message_from_bytes(raw, policy=email.policy.default)
        d = self.convert(raw)
        self.assertEqual(d.text_field(116), str(parsed["Subject"]))
        self.assertEqual(int(d.fields[45]), int(email.utils.parsedate_to_datetime(parsed["Date"]).timestamp()))
        self.assertEqual(d.text_field(97),
                         'Ann <ann@other.example>, Bo <bo@other.example>, "Roe, Jane" <jroe@other.example>')
        # The envelope sender among the To addresses (and the From) is no
        # header recipient; the group's members are.
        self.assertEqual(d.listed(), ['"a@other.example"', '"ann@other.example"', '"b@other.example"',
                                      '"jroe@other.example"'])
        self.assertEqual(d.text_field(61), "Bo <bo@other.example>")
        self.assertEqual(d.fields[114], '""bo@other.example""')
        self.assertIsNone(d.life)
        self.assertEqual(d.attachments["INTERNET.HDR"], header_block(raw))

    def test_dates(self):
        berlin = zoneinfo.ZoneInfo("Europe/Berlin")
        d = self.convert(message([("Date", "28 Dec 2026 06:05"), ("Subject", "unzoned")]))
        self.assertEqual(int(d.fields[45]), int(datetime.datetime(2026, 12, 28, 6, 5, tzinfo=berlin).timestamp()))
        d = self.convert(message([("Date", "Sat, 4 Jul 2026 23:59:01 -0700"), ("Subject", "summer")]))
        self.assertEqual(int(d.fields[45]), int(email.utils.parsedate_to_datetime(
            "Sat, 4 Jul 2026 23:59:01 -0700").timestamp()))
        # A malformed date gives no date of its own: the host's creation time.
        d = self.convert(message([("Date", "the day before yesterday"), ("Subject", "no date")]))
        self.assertLess(abs(int(d.fields[45]) - time.time()), 600)

    def test_reply_to_lists_from_and_resent_from_counts_as_from(self):
        d = self.convert(message([("From", "Jo <jo@other.example>"), ("Reply-To", "desk@other.example")]))
        self.assertEqual(d.listed(), ['"jo@other.example"'])
        self.assertEqual(d.fields[114], '""desk@other.example""')
        # A resent message: the Resent-From before the first From wins.
        d = self.convert(message([("Resent-From", "Rs <rs@other.example>"), ("Resent-To", "jsmith@demo.example"),
                                  ("From", "orig@other.example"), ("To", "old@other.example")]))
        self.assertEqual(d.fields[114], '""rs@other.example""')
        self.assertEqual(d.listed(), ['"old@other.example"'])

    def test_received_chains(self):
        for hops in (29, 30, 31):
            raw = message([("Received", f"from h{i}") for i in range(hops)] + [("Subject", f"{hops} hops")])
            d = self.convert(raw)
            self.assertEqual(d.life, 250 if hops >= 30 else None, hops)
            self.assertEqual(d.text_field(116), f"{hops} hops")

    def test_whole_message_for_a_charset_outside_the_table(self):
        raw = message([("Subject", "utf-8 text")], body="gr\u00fc\u00df dich\n", charset="utf-8")
        d = self.convert(raw)
        self.assertEqual(d.attachments["INTERNET.MSG"], raw)
        self.assertNotIn("INTERNET.HDR", d.attachments)

    def test_kept_block_has_crlf_and_no_nul(self):
        raw = b"Subject: lf only\nX-Odd: a\x00b\nTo: Ann <ann@other.example>\n\nbody\n"
        d = self.convert(raw)
        self.assertEqual(d.attachments["INTERNET.HDR"],
                         b"Subject: lf only\r\nX-Odd: ab\r\nTo: Ann <ann@other.example>\r\n")

    def test_postmaster_sender_and_header_recipient_limits(self):
        d = self.convert(message([("From", "postmaster@demo.example")]))
        self.assertEqual((d.fields[107], d.fields[110], d.fields[114]), ('"DEMO"', '"TOLVANE"', '""postmaster""'))
        to = ", ".join(f"u{i}@other.example" for i in range(501))
        d = self.convert(message([("To", to)]))
        self.assertEqual(len(d.listed()), 500)
        to = ",\r\n ".join(f"N{i} <n{i}@other.example>" for i in range(10000))
        d = self.convert(message([("To", to)]))
        self.assertEqual(len(d.listed()), 500)
        self.assertIn(("jsmith", False), d.users)
        self.assertTrue(d.fields[97].startswith("'N0 <n0@other.example>, N1 <n1@other.example>"))


if __name__ == "__main__":
    unittest.main()
