"""The peer figure of bench_outbound: python3's email package building the
same 5 KB message (one recipient, a few 8-bit characters, quoted-printable
body) and writing it to a file, in a loop for two seconds."""
import email.message
import email.policy
import email.utils
import os
import tempfile
import time


def body_text():
    t, i = "", 0
    while len(t) < 5000:
        t += f"Line {i} of the quarterly report, with the figures for the " + \
             ("Grüße aus Köln " if i % 9 == 0 else "northern region ") + "and a short remark.\n"
        i += 1
    return t


def main():
    body = body_text()
    out = tempfile.mkdtemp(prefix="outbound-peer-", dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < 2.0:
        m = email.message.EmailMessage(policy=email.policy.SMTP)
        m["Message-Id"] = email.utils.make_msgid(domain="demo.example")
        m["Date"] = email.utils.formatdate(localtime=True)
        m["From"] = "jsmith@demo.example"
        m["To"] = "bob@example.org"
        m["Subject"] = "Report"
        m.set_content(body, charset="iso-8859-1", cte="quoted-printable")
        path = os.path.join(out, f"m{n}")
        with open(path, "wb") as f:
            f.write(m.as_bytes())
        os.unlink(path)
        n += 1
    os.rmdir(out)
    print(f"python3 email: {n / (time.perf_counter() - start):.0f} messages/s")


main()
