"""Older and Macintosh body forms end to end: python's smtplib sends to the
gateway's SMTP server (port 25) in a private network namespace, the received
message becomes a host message for the demo user jsmith, and `cxhost drain`
reads it back: its items in order, each text item whole as UTF-8 beside the
listing, each attachment with its name, flags, typed values and bytes (by
SHA-256 over the drained forks). Rows: an RFC 1154 Encoding header over text
and a sharutils uuencoded file; BinHex blocks written by macutils' binhex in
plain text; an application/applefile part and a multipart/appledouble pair;
a long ISO-8859-1 text drained whole."""
import email.message
import email.mime.application
import email.mime.multipart
import email.mime.text
import hashlib
import os
import re
import smtplib
import struct
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, os.path.join(HERE, "..", "inetconv"))
import netns  # noqa: E402

netns.enter()

from gateway_net import GatewayCase, log_of  # noqa: E402

BOX = "DEMO.PO1.jsmith"
ITEM = re.compile(r"^\s*attachment kind (\d+) state \d+ name (\S+|'[^']*') data (\d+) bytes(.*)$", re.M)


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Drained:
    """One drained host message: its listing, its attachment lines in order
    (kind, name, size, the rest of the line), its text items as UTF-8 and
    the SHA-256 of its forks."""

    def __init__(self, box, name):
        with open(os.path.join(box, name + ".txt"), encoding="utf-8") as f:
            self.listing = f.read()
        self.items = [(int(m[1]), m[2].strip("'"), int(m[3]), m[4]) for m in ITEM.finditer(self.listing)]
        texts = os.path.join(box, name + ".utf8")
        self.texts = []
        for n in sorted(os.listdir(texts)):
            with open(os.path.join(texts, n), encoding="utf-8") as f:
                self.texts.append(f.read())
        forks = os.path.join(box, name + ".d")
        self.forks = set()
        for n in os.listdir(forks):
            with open(os.path.join(forks, n), "rb") as f:
                self.forks.add(sha(f.read()))

    def files(self):
        """The attachments that are no text item and no kept header block."""
        return [i for i in self.items if i[0] != 4 and i[1] != "'INTERNET.HDR'" and i[1] != "INTERNET.HDR"]


class Bodies(GatewayCase):
    def setUp(self):
        self.new_host()
        self.start("/smtp")
        self.seen = set()

    def send(self, data):
        """The message, its line ends made CR LF (smtplib sends bytes as they
        are), to jsmith; the host message it became."""
        with smtplib.SMTP("127.0.0.1", 25, timeout=30) as s:
            self.assertEqual(s.sendmail("bo@other.example", ["jsmith@demo.example"], self.crlf(data)), {})
        return self.drained_one()

    def drained_one(self):
        """Drains until the message is there: the one new host message."""
        box = os.path.join(self.host.root, "drain", BOX)

        def new():
            self.cxhost("drain")
            names = {n[:-4] for n in os.listdir(box) if n.endswith(".txt")} if os.path.isdir(box) else set()
            return names - self.seen

        try:
            names = netns.wait_for(new, 30, "a host message for jsmith")
        except AssertionError:
            self.fail(log_of(self.host)[-3000:])
        self.assertEqual(len(names), 1, names)
        self.seen |= names
        self.assertEqual(self.spool("receive"), [])
        self.assertEqual(os.listdir(os.path.join(self.gw, "cxprob")), [])
        return Drained(box, names.pop())

    @staticmethod
    def crlf(text):
        return text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")

    def test_an_rfc1154_encoding_header_gives_its_items_in_order(self):
        data = bytes((i * 37 + 11) % 256 for i in range(300))
        uu = subprocess.run(["uuencode", "data.bin"], input=data, capture_output=True, check=True).stdout
        uu_lines = uu.count(b"\n")
        first, last = b"line one\nline two\nline three\n", b"after the file\nlast line\n"
        body = first + uu + last
        head = (f"From: bo@other.example\nTo: jsmith@demo.example\nSubject: rfc1154\n"
                f"Encoding: 3 TEXT, {uu_lines} UUENCODE, 2 TEXT\n\n").encode()
        d = self.send(head + body)
        # Text, the file, text: in the list's order, each as many lines as it says.
        self.assertEqual(d.texts, [first.decode(), last.decode()], d.listing)
        kinds = [(k, n) for k, n, _, _ in d.items if n != "INTERNET.HDR"]
        self.assertEqual(kinds, [(4, "(none)"), (1, "data.bin"), (4, "(none)")], d.listing)
        (att,) = d.files()
        self.assertEqual(att[2], len(data))
        self.assertIn("value 2=0644", att[3])
        self.assertIn(sha(data), d.forks)

    def test_a_long_text_item_is_drained_whole_as_utf8(self):
        text = "".join(f"Zeile {i}: Gr\u00fc\u00dfe aus K\u00f6ln, \u00e0 bient\u00f4t\n" for i in range(400))
        m = email.message.EmailMessage()
        m["From"] = "bo@other.example"
        m["To"] = "jsmith@demo.example"
        m["Subject"] = "long latin"
        m.set_content(text, charset="iso-8859-1", cte="quoted-printable")
        d = self.send(m.as_bytes())
        self.assertGreater(len(text.encode()), 4 * 4096)  # past what the listing shows
        self.assertEqual(d.texts, [text])

    def binhex(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return subprocess.run(["binhex", "-d", path], capture_output=True, check=True).stdout

    def test_binhex_blocks_in_plain_text_are_attachments_of_their_text(self):
        rows = [
            ("one line", self.binhex("note.txt", b"hello mac\n")),
            ("many lines", self.binhex("big.bin", bytes((i * 7) % 251 for i in range(2000)))),
        ]
        for what, block in rows:
            with self.subTest(what):
                block = self.crlf(block)
                self.assertTrue(block.startswith(b"("), block[:80])
                sent = (b"From: bo@other.example\r\nTo: jsmith@demo.example\r\nSubject: binhex\r\n\r\n"
                        b"before the block\r\n\r\n" + block + b"\r\nafter the block\r\n")
                d = self.send(sent)
                self.assertEqual(len(d.texts), 1, d.listing)
                self.assertIn("before the block", d.texts[0])
                self.assertIn("after the block", d.texts[0])
                self.assertNotIn(":", d.texts[0])
                (att,) = d.files()
                # Until the BinHex converter is there: the block's text as sent.
                kept = block[:block.rindex(b":") + 1] + b"\r\n"
                self.assertEqual(att[2], len(kept), d.listing)
                self.assertIn(sha(kept), d.forks)

    @staticmethod
    def apple(magic, entries):
        """An AppleSingle (0x00051600) or AppleDouble (0x00051607) file of
        (entry id, bytes) entries."""
        head = struct.pack(">II16sH", magic, 0x00020000, b"", len(entries))
        at = len(head) + 12 * len(entries)
        table, tail = b"", b""
        for eid, data in entries:
            table += struct.pack(">III", eid, at + len(tail), len(data))
            tail += data
        return head + table + tail

    def test_applefile_parts_are_ordinary_attachments_of_their_bytes(self):
        finder = b"TEXTttxt" + bytes(24)
        single = self.apple(0x00051600, [(3, b"Read Me"), (9, finder), (1, b"the data fork\r")])
        m = email.message.EmailMessage()
        m["From"] = "bo@other.example"
        m["To"] = "jsmith@demo.example"
        m["Subject"] = "applesingle"
        m.set_content("a Mac file\n", charset="us-ascii")
        m.add_attachment(single, maintype="application", subtype="applefile", filename="ReadMe")
        d = self.send(m.as_bytes())
        self.assertEqual(d.texts, ["a Mac file\n"])
        (att,) = d.files()
        self.assertEqual((att[0], att[1], att[2]), (1, "ReadMe", len(single)))
        self.assertIn("flags 0x1", att[3])
        self.assertIn(sha(single), d.forks)

        # AppleDouble: the header file and the data fork, not paired until
        # the AppleDouble decoder is there: two attachments of one parallel group.
        header = self.apple(0x00051607, [(3, b"Report"), (9, finder), (2, b"resource bytes")])
        fork = b"%PDF-1.4 not really\n" + bytes(range(256))
        outer = email.mime.multipart.MIMEMultipart()
        outer["From"] = "bo@other.example"
        outer["To"] = "jsmith@demo.example"
        outer["Subject"] = "appledouble"
        outer.attach(email.mime.text.MIMEText("a Mac file in two parts\n"))
        pair = email.mime.multipart.MIMEMultipart("appledouble")
        # The header part named as mail programs name it: application/applefile
        # reads no name parameter, its Content-Disposition filename counts.
        head_part = email.mime.application.MIMEApplication(header, "applefile")
        head_part.add_header("Content-Disposition", "attachment", filename="Report")
        pair.attach(head_part)
        pair.attach(email.mime.application.MIMEApplication(fork, "octet-stream", name="Report"))
        outer.attach(pair)
        d = self.send(outer.as_bytes())
        self.assertEqual(d.texts, ["a Mac file in two parts\n"])
        files = d.files()
        self.assertEqual([(k, n, s) for k, n, s, _ in files], [(1, "Report", len(header)), (1, "Report", len(fork))],
                         d.listing)
        for f in files:
            self.assertIn("flags 0x81", f[3])
        self.assertIn(sha(header), d.forks)
        self.assertIn(sha(fork), d.forks)


if __name__ == "__main__":
    unittest.main(verbosity=1)
