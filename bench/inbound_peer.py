"""The peer figure of bench_inbound: python3's email package parsing the
same two messages (email.message_from_bytes) and decoding every part
(get_payload(decode=True)), in a loop for two seconds each."""
import email
import time


def plain_message():
    t, i = "From: Bo <bo@other.example>\r\nTo: jsmith@demo.example\r\nSubject: Report\r\n\r\n", 0
    while len(t) < 5000:
        t += f"Line {i} of the quarterly report, with the figures for the northern region.\r\n"
        i += 1
    return t.encode()


def mime_message():
    qp = "".join(f"Gr=C3=BC=C3=9Fe, line {i} of the text part.\r\n" for i in range(40))
    b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n" * 40
    return ("From: Bo <bo@other.example>\r\nTo: jsmith@demo.example\r\nSubject: Parts\r\nMIME-Version: 1.0\r\n"
            "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
            qp + "--b\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" + b64 +
            "--b\r\nContent-Type: message/rfc822\r\n\r\nFrom: x@y.example\r\nSubject: inner\r\n\r\ninner text\r\n"
            "--b--\r\n").encode()


def rate(data):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 2.0:
        m = email.message_from_bytes(data)
        for part in m.walk():
            part.get_payload(decode=True)
        n += 1
    return n / (time.perf_counter() - start)


def main():
    for name, data in (("plain 5 KB", plain_message()), ("three parts", mime_message())):
        print(f"python3 email, {name}: {rate(data):.0f} messages/s")


main()
