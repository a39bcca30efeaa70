"""Received mail in each charset end to end, in the network test harness's
namespaces: python3's email and smtplib send messages with an explicit
charset to `tolvane /smtp`, `cxhost drain` reads the host message back, and
the body text item, the subject and the From display name are the text sent
in the host's own characters. Mail in a charset the gateway does not convert
(UTF-8 first of all) reaches the host whole, byte for byte, as the received
message attachment."""
import base64
import email.header
import email.message
import email.policy
import email.utils
import glob
import os
import quopri
import re
import smtplib
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "net"))
sys.path.insert(0, HERE)
import netns  # noqa: E402

netns.enter()

from tolvane_test import CXHOST, Host  # noqa: E402

LISTENING = "The SMTP daemon listens on port 25."
WHOLE = "INTERNET.MSG"
FIELD = re.compile(r"^\s*field (\d+) type \d+: '(.*)'$")
TEXT_ITEM = re.compile(r"^\s*attachment kind 4 .* text '(.*)'$")
ATTACHMENT = re.compile(r"^\s*attachment kind \d+ state \d+ name '([^']*)' data (\d+) bytes")

# label, python codec, transfer encoding, display name, subject, body.
ROWS = [
    ("ISO-8859-1", "iso-8859-1", "quoted-printable", "Jürgen Müller", "Grüße aus Köln", "Schöne Grüße, Ihr Jürgen."),
    ("ISO-8859-2", "iso-8859-2", "8bit", "Łukasz Żółć", "Zażółć gęślą jaźń", "Pchnąć w tę łódź jeża."),
    ("ISO-8859-5", "iso-8859-5", "base64", "Иван Петров", "Отчёт за май", "Съешь же ещё этих булок."),
    ("ISO-8859-7", "iso-8859-7", "base64", "Νίκος Παππάς", "Καλημέρα κόσμε", "Ξεσκεπάζω την ψυχοφθόρα βδελυγμία."),
    ("KOI8-R", "koi8-r", "8bit", "Иван Петров", "Отчёт за май", "Температура 5° ≈ норма, ёж ┘."),
    ("windows-1251", "cp1251", "8bit", "Иван Петров", "Отчёт — «план»", "Ещё «мягких» булок… и чаю — Ђорђе."),
    ("ISO-2022-JP", "iso-2022-jp", "7bit", "山田 太郎", "会議のお知らせ", "明日の会議は東京で行います。"),
    ("SHIFT_JIS", "shift_jis", "base64", "山田 太郎", "会議のお知らせ", "明日の会議は東京で行います。ｶﾀｶﾅ"),
    ("EUC-JP", "euc-jp", "8bit", "山田 太郎", "会議のお知らせ", "明日の会議は東京で行います。"),
    ("EUC-KR", "euc-kr", "8bit", "김 민수", "회의 안내", "내일 서울에서 회의가 있습니다."),
    ("ISO-2022-KR", "iso-2022-kr", "7bit", "김 민수", "회의 안내", "내일 서울에서 회의가 있습니다."),
    ("GB2312", "gb2312", "base64", "王 小明", "会议通知", "我们明天在北京见面。"),
    ("BIG5", "big5", "base64", "陳 大文", "會議通知", "我們明天在臺北見面。"),
]


def encoded(payload, cte):
    if cte == "quoted-printable":
        return quopri.encodestring(payload)
    if cte == "base64":
        return base64.encodebytes(payload)
    return payload


def word(label, codec, text):
    return "=?%s?B?%s?=" % (label, base64.b64encode(text.encode(codec)).decode("ascii"))


def message(row, label, codec, cte, name, subject, body):
    """The message with the line ends of SMTP; X-Row tells the drained host
    messages apart, which the inbound workers finish in any order."""
    head = [
        f"From: {word(label, codec, name)} <sender@example.org>",
        "To: jsmith@demo.example",
        f"Subject: {word(label, codec, subject)}",
        f"X-Row: {row}",
        "MIME-Version: 1.0",
        f"Content-Type: text/plain; charset={label}",
        f"Content-Transfer-Encoding: {cte}",
    ]
    data = encoded((body + "\n").encode(codec), cte).replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    return ("\r\n".join(head) + "\r\n\r\n").encode("ascii") + data


class Drained:
    """One host message as `cxhost drain` files it."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.text = f.read()
        self.fields = {}
        self.items = []
        self.attachments = []
        for line in self.text.splitlines():
            m = FIELD.match(line)
            if m:
                self.fields.setdefault(int(m.group(1)), m.group(2))
            m = TEXT_ITEM.match(line)
            if m:
                self.items.append(m.group(1).replace("\\n", "\n"))
            m = ATTACHMENT.match(line)
            if m:
                self.attachments.append(m.group(1))
        self.files = {}
        for f in glob.glob(path[: -len(".txt")] + ".d/*"):
            with open(f, "rb") as fh:
                self.files[os.path.basename(f)] = fh.read()


class Inbound(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.host = Host(cls.tmp.name)
        cls.proc = cls.host.start("/smtp", "/HN=gw.test")
        netns.wait_for(lambda: LISTENING in cls.host.log_text(), 10, LISTENING)
        cls.receive = os.path.join(cls.host.gw, "receive")

    @classmethod
    def tearDownClass(cls):
        cls.host.stop(cls.proc)
        cls.tmp.cleanup()

    def deliver(self, raw_messages):
        """Sends each message in its own transaction and drains the host: the
        host messages in the order sent."""
        drain = os.path.join(self.host.root, "drain", "DEMO.PO1.jsmith")
        before = set(glob.glob(os.path.join(drain, "*.tm.txt")))
        with smtplib.SMTP("127.0.0.1", 25, timeout=20) as s:
            s.helo("client.test")
            for raw in raw_messages:
                s.sendmail("sender@example.org", ["jsmith@demo.example"], raw)
        try:
            netns.wait_for(lambda: not os.listdir(self.receive), 60, "every received file taken")
        except AssertionError:
            print(self.host.log_text()[-4000:])
            raise
        taken = []

        def all_drained():
            r = subprocess.run([CXHOST, "-d", self.host.root, "drain"], capture_output=True, text=True,
                               env=self.host.env())
            self.assertEqual(r.returncode, 0, r.stderr)
            taken[:] = sorted(set(glob.glob(os.path.join(drain, "*.tm.txt"))) - before)
            return len(taken) == len(raw_messages)

        netns.wait_for(all_drained, 30, "every host message drained")
        self.assertEqual(glob.glob(os.path.join(self.host.gw, "cxprob", "*")), [], "no problem file")
        drained = [Drained(p) for p in taken]

        # The kept header block (or whole message) names its row.
        def row_of(d):
            for data in d.files.values():
                m = re.search(rb"\r\nX-Row: (\d+)\r\n", data)
                if m:
                    return int(m.group(1))
            self.fail("no kept header block names the row: " + d.text)

        return sorted(drained, key=row_of)

    def test_each_charset_of_the_table_reaches_the_host_as_its_own_text(self):
        drained = self.deliver([message(i, *row) for i, row in enumerate(ROWS)])
        for row, d in zip(ROWS, drained):
            label, _, _, name, subject, body = row
            with self.subTest(label):
                self.assertEqual(len(d.items), 1, d.text)
                self.assertEqual(d.items[0].rstrip("\n"), body)
                self.assertEqual(d.fields.get(116), subject)
                self.assertTrue(d.fields.get(61, "").startswith(name), d.fields.get(61))
                self.assertNotIn(WHOLE, d.attachments)

    def test_mail_in_other_charsets_arrives_whole(self):
        alternative = email.message.EmailMessage()
        alternative["From"] = "Zoë <zoe@example.org>"
        alternative["To"] = "jsmith@demo.example"
        alternative["Subject"] = "Ünïcödé everywhere"
        alternative["X-Row"] = "0"
        alternative.set_content("Grüße — ☃ ünd 日本語\n")
        alternative.add_alternative("<p>Grüße — ☃</p>\n", subtype="html")
        with_pdf = email.message.EmailMessage()
        with_pdf["From"] = "zoe@example.org"
        with_pdf["To"] = "jsmith@demo.example"
        with_pdf["Subject"] = "report"
        with_pdf["X-Row"] = "1"
        with_pdf.set_content("Der Bericht — anbei ☃\n")
        pdf = b"%PDF-1.4\n" + bytes(range(256)) * 40 + b"\n%%EOF\n"
        with_pdf.add_attachment(pdf, maintype="application", subtype="pdf", filename="report.pdf")
        cp1252 = ("From: zoe@example.org\r\nTo: jsmith@demo.example\r\nSubject: quotes\r\nX-Row: 2\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=windows-1252\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
                  ).encode() + "“Quoted” – €5\r\n".encode("cp1252")
        korean = ("From: kim@example.org\r\nTo: jsmith@demo.example\r\nSubject: hello\r\nX-Row: 3\r\nMIME-Version: 1.0\r\n"
                  "Content-Type: text/plain; charset=ks_c_5601-1987\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                  ).encode() + base64.encodebytes("안녕하세요\r\n".encode("cp949")).replace(b"\n", b"\r\n")
        sent = [m.as_bytes(policy=email.policy.SMTP) for m in (alternative, with_pdf)] + [cp1252, korean]
        drained = self.deliver(sent)
        for label, raw, d in zip(["alternative", "pdf", "windows-1252", "ks_c_5601-1987"], sent, drained):
            with self.subTest(label):
                self.assertIn(WHOLE, d.attachments, d.text)
                self.assertTrue(any(b.endswith(raw) for b in d.files.values()),
                                f"{WHOLE} ends with the message as sent: {sorted(d.files)}")
        self.assertTrue(any(b == pdf for b in drained[1].files.values()), "the PDF byte for byte")


if __name__ == "__main__":
    unittest.main()
