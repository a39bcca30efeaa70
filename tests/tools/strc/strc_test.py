"""The strings compiler, checked from outside: the file the build wrote is
read back with struct alone, and bad sources fail with the entry they name."""
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("TOLVANE_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
BIN = os.environ.get("TOLVANE_BIN") or os.path.join(SOURCE, "build", "bin")
STRC = os.path.join(SOURCE, "tools", "strc", "strc.py")


def slurp(path, mode="rb"):
    with open(path, mode, encoding=None if "b" in mode else "utf-8") as f:
        return f.read()


def read_strings_file(data):
    """{(code, variant): {number: bytes without NUL}} and the header words."""
    file_id, stamp = struct.unpack_from("<II", data, 16)
    blocks = {}
    pos = 24
    order = []
    while True:
        code, variant, count, size, offset = struct.unpack_from("<2s4sHHI", data, pos)
        pos += 14
        if offset == 0:
            break
        texts = {}
        area = offset + 4 * count
        for i in range(count):
            toff, tlen = struct.unpack_from("<HH", data, offset + 4 * i)
            if tlen == 0:
                continue
            raw = data[area + toff:area + toff + tlen]
            assert raw.endswith(b"\0"), f"entry {i} of {code} is not NUL-ended"
            assert toff + tlen <= size
            texts[i] = raw[:-1]
        key = (code.decode("ascii"), variant.rstrip(b"\0").decode("ascii"))
        blocks[key] = (count, texts)
        order.append(key)
    return file_id, stamp, order, blocks


def source_entries(folder):
    out = {}
    for name in os.listdir(folder):
        if name.endswith(".txt"):
            for line in slurp(os.path.join(folder, name), "r").splitlines():
                m = re.match(r"(\d+)\s+(STR_\w+)\s?(.*)$", line)
                if m:
                    text = m.group(3).strip()
                    if len(text) >= 2 and text[0] == text[-1] == '"':
                        text = text[1:-1]
                    out[int(m.group(1))] = (m.group(2), text)
    return out


def compile_tree(files, stamp="0x33DF5541"):
    """Runs the compiler on {relative path: text}; (exit code, stderr, file bytes)."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "strings")
        for rel, text in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
        out = os.path.join(tmp, "tolvane.fil")
        hdr = os.path.join(tmp, "strings.h")
        p = subprocess.run([sys.executable, STRC, "--source", src, "--output", out, "--header", hdr,
                            "--stamp", stamp], capture_output=True, text=True)
        data = slurp(out) if os.path.exists(out) else None
        header = slurp(hdr, "r") if os.path.exists(hdr) else None
        return p.returncode, p.stderr, data, header


class BuiltFile(unittest.TestCase):
    def test_the_build_wrote_the_us_block_first(self):
        data = slurp(os.path.join(BIN, "tolvane.fil"))
        file_id, stamp, order, blocks = read_strings_file(data)
        self.assertEqual(file_id, 5)
        self.assertGreaterEqual(stamp, 0x33DF5541)
        self.assertEqual(order[0], ("us", ""))
        src = source_entries(os.path.join(SOURCE, "strings", "us"))
        count, texts = blocks[("us", "")]
        self.assertEqual(count, max(src) + 1)
        self.assertEqual(sorted(texts), sorted(n for n, (_, t) in src.items()))
        for number, (_, text) in src.items():
            if "\\" not in text:
                self.assertEqual(texts[number], text.encode("latin-1"), f"entry {number}")

    def test_header_names_every_entry(self):
        header = slurp(os.path.join(BIN, "..", "generated", "tolvane_strings.h"), "r")
        for number, (name, _) in source_entries(os.path.join(SOURCE, "strings", "us")).items():
            self.assertIn(f"  {name} = {number},", header)


class Compiler(unittest.TestCase):
    def test_text_the_code_page_cannot_hold_names_its_entry(self):
        cases = [
            ("de", "7 STR_X Preis 5 \u20ac\n", "entry 7"),           # no euro sign in latin-1
            ("jp", "12 STR_X \u0152uvre\n", "entry 12"),             # no OE ligature in cp932
            ("cs", "3 STR_X \u4e02\n", "entry 3"),                   # GBK extension, trail < 0xA1
            ("ru", "9 STR_X caf\u00e9\n", "entry 9"),                # no e-acute in 8859-5
        ]
        for code, text, want in cases:
            with self.subTest(code=code):
                us = "".join(f"{n} STR_X {n}\n" for n in [int(text.split()[0])])
                rc, err, data, _ = compile_tree({"us/a.txt": us, f"{code}/a.txt": text})
                self.assertNotEqual(rc, 0)
                self.assertIn(want, err)
                self.assertIsNone(data, "no file is written on failure")

    def test_native_code_pages(self):
        rc, err, data, _ = compile_tree({
            "us/a.txt": "1 STR_A plain\n2 STR_B \"  padded \"\n4 STR_C tab\\there\n",
            "jp/a.txt": "1 STR_A \u65e5\u672c\n",
            "de/a.txt": "1 STR_A gr\u00fc\u00dfe\n2 STR_B \"\"\n",
            "kr/a.txt": "1 STR_A \ud55c\n",
        })
        self.assertEqual(rc, 0, err)
        _, _, order, blocks = read_strings_file(data)
        self.assertEqual([c for c, _ in order], ["us", "de", "jp", "kr"])
        self.assertEqual(blocks[("us", "")][0], 5)
        self.assertEqual(blocks[("us", "")][1], {1: b"plain", 2: b"  padded ", 4: b"tab\there"})
        self.assertEqual(blocks[("jp", "")][1][1], b"\x93\xfa\x96\x7b")
        self.assertEqual(blocks[("de", "")][1], {1: b"gr\xfc\xdfe", 2: b""})
        self.assertEqual(blocks[("kr", "")][1][1], b"\xc7\xd1")

    def test_bad_sources(self):
        cases = [
            ({"de/a.txt": "1 STR_A x\n"}, 'no "us" folder'),
            ({"us/a.txt": "1 STR_A x\n", "us/b.txt": "1 STR_B y\n"}, "entry 1 is also given"),
            ({"us/a.txt": "1 STR_A x\n2 STR_A y\n"}, "name STR_A is also entry 1"),
            ({"us/a.txt": "1 STR_A x\n", "de/a.txt": "1 STR_B x\n"}, "entry 1 is 'STR_A'"),
            ({"us/a.txt": "1 lower x\n"}, "entry 1: name 'lower'"),
            ({"us/a.txt": "1 STR_A bad \\q escape\n"}, "unknown escape"),
            ({"us/a.txt": "x STR_A y\n"}, "expected NUMBER NAME TEXT"),
            ({"us/a.txt": "1 STR_A x\n", "zz/a.txt": "1 STR_A x\n"}, "not a language code"),
            ({"us/a.txt": "16383 STR_A x\n"}, "entry 16383 is beyond"),
        ]
        for files, want in cases:
            with self.subTest(want=want):
                rc, err, _, _ = compile_tree(files)
                self.assertNotEqual(rc, 0)
                self.assertIn(want, err)

    def test_limits(self):
        rc, err, data, _ = compile_tree({"us/a.txt": "16382 STR_LAST x\n"})
        self.assertEqual(rc, 0, err)
        self.assertEqual(read_strings_file(data)[3][("us", "")][0], 16383)
        # The text area of a block is read in one piece of at most 65,535 bytes.
        big = "x" * 999
        fits = "".join(f"{n} STR_E{n} {big}\n" for n in range(65))       # 65,000 bytes
        rc, err, _, _ = compile_tree({"us/a.txt": fits})
        self.assertEqual(rc, 0, err)
        over = fits + "65 STR_E65 " + "x" * 535 + "\n"                  # 65,536 bytes
        rc, err, _, _ = compile_tree({"us/a.txt": over})
        self.assertNotEqual(rc, 0)
        self.assertIn("more than 65535", err)


if __name__ == "__main__":
    unittest.main()
