"""Reads one composed message (dot-stuffed, as in a send file) with python3's
email parser, defects raised, and prints the preamble and one line per part:
its content type, the Subject of the message it belongs to, and its text."""
import email
import email.policy
import sys

STRICT = email.policy.default.clone(raise_on_defect=True)


def main(path):
    with open(path, "rb") as f:
        raw = f.read()
    lines = raw.split(b"\r\n")
    text = b"\r\n".join(line[1:] if line.startswith(b".") else line for line in lines)
    msg = email.message_from_bytes(text, policy=STRICT)
    print("preamble", msg.preamble)
    subject = msg["Subject"]

    def walk(part, subject):
        if part["Subject"] is not None:
            subject = part["Subject"]
        assert part.defects == [], part.defects
        body = "" if part.is_multipart() or part.get_content_type() == "message/rfc822" else \
            part.get_payload(decode=True).decode("latin-1")
        print(f"{part.get_content_type()} {subject}|{body}")
        if part.get_content_type() == "message/rfc822":
            for inner in part.get_payload():
                walk(inner, subject)
        elif part.is_multipart():
            for inner in part.get_payload():
                walk(inner, subject)

    walk(msg, subject)


main(sys.argv[1])
