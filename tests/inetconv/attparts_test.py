"""Attachments end to end: files attached with `cxhost send --attach`, taken by
`tolvane /single /smtp`, and every send file read back by python3's email
parser (with MIME) or by sharutils' uudecode (without): each attachment must
come back as the bytes of its file."""
import hashlib
import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# outbound_test moves to the system interpreter when this one lacks its peers.
from outbound_test import SendFile  # noqa: E402  a send file taken apart and checked
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes

UUDECODE = "/usr/bin/uudecode"


def binary(n, seed):
    """n bytes of data that no text measure takes for text."""
    rnd = random.Random(seed)
    data = bytearray(rnd.getrandbits(8) for _ in range(n))
    if n:
        data[0] |= 0x80
    return bytes(data)


SEVEN_BIT = b"".join(b"line %02d of a short text file\n" % i for i in range(30))
# Lines below 101 characters with about 5 % 8-bit bytes.
MOSTLY_SEVEN = b"".join(b"Gr\xfc\xdfe line %02d with some words\n" % i for i in range(20))

MIME_ROWS = [
    # file name, content, content type, transfer encoding (None: none), payload as sent
    ("plain.txt", SEVEN_BIT, "text/plain", None, SEVEN_BIT.replace(b"\n", b"\r\n")),
    ("long.txt", SEVEN_BIT + b"x" * 150 + b"\n", "application/octet-stream", "base64", None),
    ("mostly.txt", MOSTLY_SEVEN, "application/octet-stream", "quoted-printable", None),
    ("nul.txt", b"text with\x00a NUL\n", "application/octet-stream", "base64", None),
    ("bare-cr.txt", b"one\rtwo\rthree\r", "text/plain", None, b"one\r\ntwo\r\nthree\r\n"),
    ("bare-lf.txt", b"one\ntwo\n.\nthree", "text/plain", None, b"one\r\ntwo\r\n.\r\nthree"),
    ('we"ird\\name.bin', binary(100, 1), "application/octet-stream", "base64", None),
] + [("data%d.bin" % n, binary(n, n), "application/octet-stream", "base64", None)
     for n in (0, 1, 57, 4095, 4096, 4097, 70000)]


def sha(data):
    return hashlib.sha256(data).hexdigest()


class Attachments(unittest.TestCase):
    def setUp(self):
        self.tmpdir = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmpdir.cleanup)
        self.h = tv.Host(self.tmpdir.name, env_extra={"CXENV_TCP_PORT_SMTP": "0", "CXENV_TCP_BIND": "127.0.0.1"})
        self.send_dir = os.path.join(self.h.gw, "send")
        self.files = os.path.join(self.tmpdir.name, "files")
        os.makedirs(self.files)

    def send(self, rows, body="See the attached files."):
        args = [tv.CXHOST, "-d", self.h.root, "send", "--from", "jsmith", "--to", "bob@one.example",
                "--subject", "Files", "--body", body]
        for name, content, *_ in rows:
            path = os.path.join(self.files, name)
            with open(path, "wb") as f:
                f.write(content)
            args += ["--attach", path]
        r = subprocess.run(args, capture_output=True, text=True, env=self.h.env())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def convert(self, *options):
        r = self.h.run("/single", "/smtp", *options, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        files = [SendFile(self, os.path.join(self.send_dir, n)) for n in sorted(os.listdir(self.send_dir))]
        self.assertEqual(len(files), 1, [f.name for f in files])
        return files[0]

    def test_each_file_is_a_part_that_decodes_to_its_bytes(self):
        self.send(MIME_ROWS)
        f = self.convert("/mime")
        self.assertEqual(f.msg.get_content_type(), "multipart/mixed")
        parts = list(f.msg.iter_parts())
        self.assertEqual(len(parts), 1 + len(MIME_ROWS))
        self.assertEqual(parts[0].get_content_disposition(), "inline")
        for part, (name, content, ctype, cte, sent) in zip(parts[1:], MIME_ROWS):
            with self.subTest(name):
                self.assertEqual(part.get_content_type(), ctype)
                self.assertEqual(part.get("Content-Transfer-Encoding"), cte)
                self.assertEqual(part.get_content_disposition(), "attachment")
                self.assertEqual(part.get_filename(), name)
                if ctype == "application/octet-stream":
                    self.assertEqual(part.get_param("name"), name)
                self.assertEqual(sha(part.get_payload(decode=True)), sha(content if sent is None else sent))

    def test_one_file_alone_is_the_whole_message(self):
        content = binary(5000, 7)
        self.send([("alone.bin", content)], body="")
        f = self.convert("/mime")
        self.assertEqual(f.msg.get_content_type(), "application/octet-stream")
        self.assertEqual(f.msg.get_filename(), "alone.bin")
        self.assertEqual(f.msg.get_payload(decode=True), content)

    def uudecoded(self, text, name):
        """The file of the uuencoded block that begins "begin 644 NAME"."""
        m = re.search(r"^begin 644 %s\r\n.*?^end\r\n" % re.escape(name), text, re.M | re.S)
        self.assertIsNotNone(m, text[:2000])
        src = os.path.join(self.tmpdir.name, "block.uu")
        out = os.path.join(self.tmpdir.name, "block.out")
        with open(src, "w", newline="") as fh:
            fh.write(m.group(0).replace("\r\n", "\n"))
        r = subprocess.run([UUDECODE, "-o", out, src], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(out, "rb") as fh:
            return fh.read()

    def test_without_mime_binary_files_are_uuencoded_and_text_follows_a_banner(self):
        rows = [("plain.txt", SEVEN_BIT)] + [("data%d.bin" % n, binary(n, n)) for n in (0, 1, 57, 4095, 4096, 4097, 70000)]
        self.send(rows)
        f = self.convert()
        for h in f.msg.keys():
            self.assertFalse(h.lower().startswith(("content-", "mime-")), h)
        text = f.msg.get_payload()
        self.assertIn("------- Attached file: plain.txt -------\r\n\r\n" +
                      SEVEN_BIT.decode().replace("\n", "\r\n"), text)
        self.assertNotIn("begin 644 plain.txt", text)
        for name, content in rows[1:]:
            with self.subTest(name):
                self.assertEqual(sha(self.uudecoded(text, name)), sha(content))

    def test_uuencode_all_sends_text_uuencoded_too(self):
        self.send([("plain.txt", SEVEN_BIT)])
        text = self.convert("/uueaa").msg.get_payload()
        self.assertNotIn("Attached file", text)
        self.assertEqual(self.uudecoded(text, "plain.txt"), SEVEN_BIT)


if __name__ == "__main__":
    unittest.main()
