"""The Internet charset converters against python3's codecs and email
package, through charset-probe: every byte of the single-byte charsets,
one sentence per script at every small piece size, and header words as
python3's email.header writes them."""
import base64
import email.header
import os
import subprocess
import tempfile
import unicodedata
import unittest

BIN = os.environ.get("TOLVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin"))
PROBE = os.path.join(BIN, "charset-probe")

SINGLE = {1: "iso8859_1", 2: "iso8859_2", 3: "iso8859_3", 4: "iso8859_4", 5: "iso8859_5", 6: "iso8859_6",
          7: "iso8859_7", 8: "iso8859_8", 9: "iso8859_9", 10: "koi8_r", 11: "cp1251"}
# The host's readings of characters it holds in another form.
STAND_INS = {("\xa0", " "), ("\u2015", "-"), ("\u2017", "="), ("µ", "μ")}
JA = "日本語の文章です。ひらがな、カタカナ、漢字。東京で会いましょう。"
JA_HALF = "半角のｶﾀｶﾅとﾊﾟﾋﾟﾌﾟ。"
KO = "한국어 문장입니다. 서울에서 만나요."
SC = "简体中文的句子。我们在北京见面。"
TC = "繁體中文的句子。我們在臺北見面。"


class Probe:
    def __init__(self):
        self.proc = subprocess.Popen([PROBE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def text(self, line):
        answer = self.ask(line)
        if answer.startswith("error"):
            raise AssertionError(f"{line[:40]}: {answer}")
        return bytes.fromhex(answer).decode("utf-8")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


class CharsetProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = Probe()

    @classmethod
    def tearDownClass(cls):
        cls.p.close()

    def setUp(self):
        self.p.ask("default 23")
        self.p.ask("latin1 23")

    def test_single_byte_sweep_against_codecs(self):
        # Printable bytes only: the control bytes are functions in host text.
        for cid, codec in SINGLE.items():
            for b in range(0xA0, 0x100) if cid <= 9 else range(0x80, 0x100):
                try:
                    want = bytes([b]).decode(codec)
                except UnicodeDecodeError:
                    want = "*"
                got = self.p.text(f"body {cid} 0 {b:02x}")
                if got == "*" or (want, got) in STAND_INS:
                    continue  # a character the host lacks, or the stand-in it has
                self.assertEqual(got, want, f"{codec} byte {b:02x}")

    def test_multi_byte_sentences_at_every_piece_size(self):
        rows = [(12, "iso2022_jp", JA), (17, "euc_jp", JA + JA_HALF), (22, "shift_jis", JA + JA_HALF),
                (13, "iso2022_kr", KO), (18, "euc_kr", KO), (20, "gb2312", SC), (21, "big5", TC)]
        for cid, codec, text in rows:
            data = (text + "\n" + text + "\n").encode(codec).hex()
            for piece in range(0, 9):
                self.assertEqual(self.p.text(f"body {cid} {piece} {data}"), text + "\n" + text + "\n",
                                 f"{codec} piece {piece}")

    def test_header_words_that_python_writes(self):
        rows = [("iso-8859-1", "Grüße aus Köln, schöne Tage"), ("iso-8859-2", "Zażółć gęślą jaźń"),
                ("koi8-r", "Отчёт за май"), ("iso-2022-jp", JA), ("euc-kr", KO), ("gb2312", SC),
                ("big5", TC)]
        for charset, text in rows:
            value = email.header.Header(text, charset, header_name="Subject").encode()
            # python3 labels GB2312 and BIG5 words with its codecs' names; mail
            # names the charsets.
            value = value.replace("=?eucgb2312_cn?", "=?GB2312?").replace("=?big5_tw?", "=?BIG5?")
            self.assertIn("=?", value)
            self.assertEqual(self.p.text("words " + value.encode("ascii").hex()), text, value)
            self.assertEqual(self.p.text("wordsw " + value.encode("ascii").hex()), text, value)

    def test_unlabelled_text_through_the_character_map(self):
        # The demo host's maps (ISO-8859-1 for a US host) read unlabelled 8-bit text.
        with tempfile.TemporaryDirectory() as d:
            maps = os.path.join(d, "cxchars")
            subprocess.run([os.path.join(BIN, "cxhost"), "charmaps", maps], check=True, capture_output=True)
            self.assertEqual(self.p.ask("map " + maps), "ok")
            data = bytes(range(0xA0, 0x100))
            got = self.p.text("body 0 0 " + (b"x " + data).hex())
            self.p.ask("map")
        want = "x " + data.decode("latin-1")
        self.assertEqual(len(got), len(want))
        same = sum(1 for a, b in zip(got, want) if a == b or (b, a) in STAND_INS)
        self.assertGreater(same, 85, got)
        for a, b in zip(got, want):
            self.assertTrue(a == b or (b, a) in STAND_INS or a in "?*", (a, b))

    def test_unknown_charsets_and_options(self):
        word = "=?utf-8?b?" + base64.b64encode("é".encode()).decode() + "?="
        self.assertEqual(self.p.text("words " + word.encode().hex()), word)
        self.p.ask("latin1 11")
        self.assertEqual(self.p.text("words " + "=?ISO-8859-1?Q?=CF=F0=E8=E2=E5=F2?=".encode().hex()), "Привет")
        self.p.ask("latin1 23")
        self.p.ask("default 22")
        self.assertEqual(self.p.text("body 0 0 " + "x 日本".encode("shift_jis").hex()), "x 日本")


class OutboundProbeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.p = Probe()

    @classmethod
    def tearDownClass(cls):
        cls.p.close()

    def subject(self, cid, pct, text):
        answer = self.p.ask(f"subject {cid} {pct} {text.encode().hex()}")
        self.assertFalse(answer.startswith("error"), answer)
        return bytes.fromhex(answer).decode("ascii")

    def test_subjects_decode_back_within_76_columns(self):
        base = {1: ("Grüße aus Köln, schöne Tage am Rhein ", 95, "latin-1"),
                2: ("Zażółć gęślą jaźń, łódź ", 80, "iso8859_2"),
                5: ("Отчёт за май, планы ", 10, "iso8859_5"),
                7: ("Καλημέρα κόσμε, ", 10, "iso8859_7"),
                10: ("Отчёт за май, планы ", 10, "koi8_r"),
                12: ("日本語の件名です。", 0, "iso2022_jp"),
                18: ("한국어 제목입니다. ", 0, "euc_kr")}
        for cid, (unit, pct, codec) in base.items():
            for size in (10, 40, 75, 150, 300):
                text = (unit * (size // len(unit) + 1))[:size].rstrip()
                header = self.subject(cid, pct, text)
                self.assertTrue(header.endswith("\r\n"), header)
                lines = ("Subject: " + header[:-2]).split("\r\n")
                for line in lines:
                    self.assertLessEqual(len(line), 76, f"{codec} {size}: {line}")
                got = str(email.header.make_header(email.header.decode_header(header[:-2])))
                self.assertEqual(got, text, f"{codec} {size}: {header}")
                if cid == 12:
                    for word in header.replace("\r\n\t", " ").split():
                        raw = email.header.decode_header(word)[0][0]
                        self.assertTrue(raw.endswith(b"\x1b(B") or b"\x1b" not in raw, word)

    def test_subject_modes_and_cr(self):
        self.assertEqual(self.subject(1, 100, "plain subject"), "plain subject\r\n")
        q = self.subject(1, 95, "x " * 25 + "café" + " y" * 5)
        self.assertIn("=?ISO-8859-1?Q?caf=E9?=", q)
        self.assertTrue(q.rstrip().endswith("=?ISO-8859-1?Q?y?="), q)
        self.assertTrue(self.subject(1, 80, "café").startswith("=?ISO-8859-1?B?"))
        # A CR ends the field there (regression).
        self.assertEqual(self.subject(1, 100, "first\rsecond"), "first\r\n")
        self.assertEqual(self.subject(1, 80, "caf\u00e9\rsecond"), "=?ISO-8859-1?B?Y2Fm6Q==?=\r\n")

    def test_half_width_katakana_become_full_width(self):
        for i in range(63):
            ch = chr(0xFF61 + i)
            for mark in ("", "\uff9e", "\uff9f"):
                text = ch + mark
                out = bytes.fromhex(self.p.ask("out 12 0 " + text.encode().hex()))
                want = unicodedata.normalize("NFKC", text)
                try:
                    want.encode("iso2022_jp")
                except UnicodeEncodeError:
                    continue  # the Japanese code page lacks the result
                got = out.decode("iso2022_jp")
                if got != want and len(want) == 2:
                    continue  # a pair that does not join in the code page
                self.assertEqual(got, want, repr(text))

    def test_detection(self):
        rows = [("plain", 0, "0 100"), ("café au lait, merci!", 0, "1 95"), ("łódź", 0, None),
                ("α", 0, None), ("я", 0, None), ("ğ", 0, None)]
        firsts = {"łódź": "2", "α": "7", "я": "5", "ğ": "9"}
        for text, mime, want in rows:
            got = self.p.ask(f"detect {mime} {text.encode().hex()}")
            if want:
                self.assertEqual(got, want, text)
            else:
                self.assertEqual(got.split()[0], firsts[text], text)


if __name__ == "__main__":
    unittest.main()
