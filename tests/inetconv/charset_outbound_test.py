"""Outgoing mail in each script end to end: a host message whose subject,
body and sender display name are in one language is sent with `cxhost send`
on a `cxhost init` host, `tolvane /single /smtp /mime` writes the send file,
and python3's email reads it back: the body part is in the charset that holds
the script and carries the text sent, and the Subject and the From display
name decode to it. Charsets python3 lacks (ISO-2022-CN) are read with iconv."""
import codecs
import email
import email.header
import email.policy
import os
import subprocess
import sys
import tempfile
import unicodedata
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tolvane_test as tv  # noqa: E402  the demo host and its gateway processes

# name, process language of the host text (CXENV_LANG), options, given name,
# surname, subject, body, the body's charset, the text expected back (None:
# as sent).
ROWS = [
    ("german", None, (), "Jürgen", "Öztürk-Weiß", "Grüße aus Köln", "Schöne Grüße, bis Dienstag.", "iso-8859-1", None),
    ("polish", None, (), "Łukasz", "Żółć", "Zażółć gęślą jaźń", "Pchnąć w tę łódź jeża lub ośm skrzyń fig.",
     "iso-8859-2", None),
    ("turkish", None, (), "Ağca", "Yılmaz", "Günaydın, çağrı", "Pijamalı hasta yağız şoföre çabucak güvendi.",
     "iso-8859-9", None),
    ("russian", None, (), "Иван", "Петров", "Отчёт за май", "Съешь же ещё этих мягких французских булок.",
     "iso-8859-5", None),
    ("russian-koi8", None, ("/koi8",), "Иван", "Петров", "Отчёт за май",
     "Съешь же ещё этих мягких французских булок.", "koi8-r", None),
    ("greek", None, (), "Νίκος", "Παπαδόπουλος", "Καλημέρα κόσμε", "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία.",
     "iso-8859-7", None),
    ("hebrew", None, (), "דוד", "כהן", "שלום עולם", "דג סקרן שט בים מאוכזב ולפתע מצא חברה.", "iso-8859-8", None),
    ("japanese", None, (), "太郎", "山田", "会議のお知らせ ｶﾀｶﾅ", "明日の会議は東京で行います。ﾃｽﾄ ｶﾞｷﾞ", "iso-2022-jp",
     "nfkc"),
    ("korean", None, (), "민수", "김", "회의 안내", "내일 서울에서 회의가 있습니다.", "iso-2022-kr", None),
    ("simplified", "cs", (), "小明", "王", "会议通知", "我们明天在北京见面。", "iso-2022-cn", None),
    ("traditional", "ct", (), "大文", "陳", "會議通知", "我們明天在臺北見面。", "iso-2022-cn", None),
]


def iconv(data, charset):
    r = subprocess.run(["iconv", "-f", charset, "-t", "UTF-8"], input=data, capture_output=True, check=True)
    return r.stdout.decode("utf-8")


def decode(data, charset):
    try:
        codecs.lookup(charset)
    except LookupError:
        return iconv(data, charset)
    return data.decode(charset)


def header_text(raw):
    """A header value with its encoded words decoded (iconv where python3
    has no codec)."""
    out = []
    for chunk, charset in email.header.decode_header(raw):
        out.append(decode(chunk, charset) if charset else chunk if isinstance(chunk, str) else chunk.decode("ascii"))
    return "".join(out)


def message_of(path):
    with open(path, "rb") as f:
        lines = f.read().split(b"\r\n")
    at = lines.index(b"DATA") + 1
    body = lines[at:-3]
    text = b"\r\n".join(line[1:] if line.startswith(b".") else line for line in body) + b"\r\n"
    return email.message_from_bytes(text, policy=email.policy.compat32), text


class OutboundScripts(unittest.TestCase):
    def one(self, lang, options, given, surname, subject, body, mime=True):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        edits = [('50091="Jo" 50093="Smith"', f'50091="{given}" 50093="{surname}"')]
        h = tv.Host(tmp.name, directory_edits=edits,
                    env_extra={"CXENV_TCP_PORT_SMTP": "0", "CXENV_TCP_BIND": "127.0.0.1"})
        env = h.env()
        if lang:
            env["CXENV_LANG"] = lang
        r = subprocess.run([tv.CXHOST, "-d", h.root, "send", "--from", "jsmith", "--to", "bob@one.example",
                            "--subject", subject, "--body", body], capture_output=True, text=True, env=env)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        r = h.run("/single", "/smtp", *(("/mime",) if mime else ()), *options, timeout=60)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        send = os.path.join(h.gw, "send")
        (name,) = os.listdir(send)
        return message_of(os.path.join(send, name))

    def test_each_script_goes_out_in_a_charset_that_holds_it(self):
        for name, lang, options, given, surname, subject, body, charset, expect in ROWS:
            with self.subTest(name):
                msg, _ = self.one(lang, options, given, surname, subject, body)
                want = (lambda t: unicodedata.normalize("NFKC", t)) if expect == "nfkc" else (lambda t: t)
                self.assertEqual(msg.get_content_charset(), charset)
                text = decode(msg.get_payload(decode=True), charset).replace("\r\n", "\n").rstrip("\n")
                self.assertEqual(text, want(body))
                self.assertEqual(header_text(msg["Subject"]), want(subject))
                display, address = email.utils.parseaddr(header_text(msg["From"]))
                self.assertEqual(address, "jsmith@demo.example")
                self.assertEqual(display, f"{given} {surname}")
                for line in msg.as_bytes().split(b"\n"):
                    self.assertLessEqual(len(line.rstrip(b"\r")), 998)

    def test_without_mime_the_text_is_seven_bit_and_ends_in_ascii(self):
        subject, body = "会議のお知らせ", "明日の会議は東京で行います。"
        msg, raw = self.one(None, (), "太郎", "山田", subject, body, mime=False)
        self.assertTrue(all(b < 0x80 for b in raw), "7-bit throughout")
        self.assertIsNone(msg["Content-Type"])
        raw_subject = msg["Subject"].encode("ascii")
        self.assertTrue(raw_subject.endswith(b"\x1b(B"), raw_subject)
        self.assertEqual(iconv(raw_subject, "ISO-2022-JP"), subject)
        payload = msg.get_payload().encode("ascii")
        self.assertEqual(iconv(payload, "ISO-2022-JP").replace("\r\n", "\n").rstrip("\n"), body)


if __name__ == "__main__":
    unittest.main()
