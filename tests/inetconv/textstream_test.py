"""The line reader over files and memory texts, against bytes.splitlines
(which splits at CR, LF and CR LF only): long lines, line ends straddling
every refill of the 4096-byte reads, mixed ends, no final line end."""
import os
import subprocess
import tempfile
import unittest

BIN = os.environ.get("TOLVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
PROG = os.path.join(BIN, "inetconv_linereader_prog")


def read_with(mode, paths):
    """Per path: (pieces, count) as the reader handed them out."""
    out = subprocess.run([PROG, mode, *paths], capture_output=True, text=True, check=True, timeout=120).stdout
    result = {}
    current = None
    for line in out.splitlines():
        if line.startswith("FILE "):
            current = line[5:]
            result[current] = ([], None)
        elif line.startswith("COUNT "):
            result[current] = (result[current][0], int(line[6:]))
        elif line.startswith("ERROR"):
            raise AssertionError(f"{current}: {line}")
        else:
            counted, _, hexed = line.partition(" ")
            result[current][0].append((counted == "1", bytes.fromhex(hexed)))
    return result


def lines_of(pieces):
    """Joins the pieces of each line; a piece that counted a line ends it."""
    lines, current, open_piece = [], b"", False
    for counted, piece in pieces:
        current += piece
        open_piece = True
        if counted:
            lines.append(current)
            current, open_piece = b"", False
    if open_piece and current:
        lines.append(current)
    return lines


def samples():
    """(name, bytes) cases; each is also shifted against the reads."""
    cases = []
    for n in (511, 512, 513, 4095, 4096, 4097):
        for end in (b"\r\n", b"\n", b"\r"):
            cases.append((f"len{n}-{end.hex()}", (b"x" * n + end) * 3 + b"tail"))
    cases.append(("mixed", b"a\rb\r\nc\n\nd\r\re\n\r" * 400))
    cases.append(("no-final-end", b"one\r\ntwo\r\nthree"))
    cases.append(("only-ends", b"\r\n\r\n\n\r\r"))
    cases.append(("empty", b""))
    cases.append(("crlf-every-byte", b"".join(b"y" * (k % 7) + b"\r\n" for k in range(3000))))
    return cases


class LineReaderTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def write(self, name, data):
        path = os.path.join(self.tmp.name, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def check(self, cases):
        files = {self.write(name, data): data for name, data in cases}
        for mode in ("file", "mem"):
            got = read_with(mode, list(files))
            for path, data in files.items():
                pieces, count = got[path]
                want = data.splitlines()
                with self.subTest(mode=mode, case=os.path.basename(path)):
                    self.assertEqual(lines_of(pieces), want)
                    ends = len(want) - (0 if data.endswith((b"\r", b"\n")) or not data else 1)
                    self.assertEqual(count, ends)
                    self.assertTrue(all(len(p) <= 4095 for _, p in pieces))

    def test_lines_equal_splitlines(self):
        self.check(samples())

    def test_every_alignment_against_the_reads(self):
        # A first line of k bytes moves every later line end by one byte per
        # case, so a CR LF lands on each side of each refill boundary.
        body = b"".join(b"z" * n + e for n, e in ((700, b"\r\n"), (4000, b"\r\n"), (3, b"\r"), (5000, b"\n"),
                                                  (511, b"\r\n"), (4095, b"\r\n")))
        cases = [(f"shift{k}", b"s" * k + b"\r\n" + body) for k in range(0, 4100, 37)]
        cases += [(f"edge{k}", b"e" * k + b"\r\nnext\r\n") for k in range(4080, 4110)]
        cases += [(f"twice{k}", b"f" * k + b"\r\n" + b"g" * (4096 - 2) + b"\r\nend") for k in range(500, 530)]
        self.check(cases)

    def test_cr_as_last_byte_of_a_read_is_one_line_end(self):
        # The CR is byte 4096, the last of the first read, and its LF the
        # first byte of the second: one line end, no empty line between.
        data = b"a" * 100 + b"\r\n" + b"h" * 3993 + b"\r\n" + b"body\r\n"
        files = [self.write("cr-at-refill", data)]
        pieces, count = read_with("file", files)[files[0]]
        self.assertEqual(lines_of(pieces), [b"a" * 100, b"h" * 3993, b"body"])
        self.assertEqual(count, 3)
        # The same in a header block: the empty line after it is the only one.
        data = b"From: a\r\nSubject: " + b"s" * 4077 + b"\r\n\r\nbody\r\n"
        files = [self.write("header-at-refill", data)]
        pieces, count = read_with("file", files)[files[0]]
        self.assertEqual(lines_of(pieces), [b"From: a", b"Subject: " + b"s" * 4077, b"", b"body"])
        self.assertEqual(count, 4)

    def test_a_line_without_end_comes_in_pieces(self):
        files = [self.write("long", b"q" * 6000)]
        for mode in ("file", "mem"):
            pieces, count = read_with(mode, files)[files[0]]
            self.assertEqual([len(p) for _, p in pieces], [4095, 1905], mode)
            self.assertEqual(count, 0, mode)

    def test_the_three_line_example(self):
        files = [self.write("abc", b"a\rb\r\nc\n")]
        for mode in ("file", "mem"):
            pieces, count = read_with(mode, files)[files[0]]
            self.assertEqual(lines_of(pieces), [b"a", b"b", b"c"])
            self.assertEqual(count, 3)


if __name__ == "__main__":
    unittest.main()
