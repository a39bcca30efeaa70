"""Independent codecs for the stage tests: python3's own base64, quopri,
binascii, smtplib and email, and sharutils' uudecode. Usage:
codec_oracle.py OP IN OUT; IN and OUT hold records of a little-endian u32
length and that many bytes, one output record per input record."""
import base64
import binascii
import email
import email.policy
import email.utils
import os
import quopri
import smtplib
import struct
import subprocess
import sys
import tempfile


def records(path):
    data = open(path, "rb").read()
    at = 0
    while at < len(data):
        (n,) = struct.unpack_from("<I", data, at)
        yield data[at + 4:at + 4 + n]
        at += 4 + n


def b64enc(x):
    return base64.encodebytes(x).replace(b"\n", b"\r\n")


def b64dec(x):
    return binascii.a2b_base64(x)


def qpenc(x):
    return quopri.encodestring(x)


def qpdec(x):
    return quopri.decodestring(x)


def uu_lines(x):
    """binascii.a2b_uu line by line between the begin line and the end line."""
    lines = x.split(b"\r\n")
    assert lines[0].startswith(b"begin "), lines[0]
    out = b""
    for line in lines[1:]:
        if line == b"end":
            return out
        out += binascii.a2b_uu(line)
    raise ValueError("no end line")


def uudecode(x):
    with tempfile.TemporaryDirectory() as d:
        src = os.path.join(d, "in.uu")
        dst = os.path.join(d, "out.bin")
        open(src, "wb").write(x)
        subprocess.run(["uudecode", "-o", dst, src], check=True)
        return open(dst, "rb").read()


def dotstuff(x):
    return smtplib.quotedata(x.decode("latin-1")).encode("latin-1")


def to_addresses(x):
    """A folded To field as a mail reader sees it: its addresses, one a line."""
    msg = email.message_from_bytes(b"To: " + x + b"\r\n\r\nbody\r\n")
    return "\n".join(a for _, a in email.utils.getaddresses(msg.get_all("To", []))).encode()


def header_names(x):
    msg = email.message_from_bytes(x)
    return "\n".join(k.lower() for k in msg.keys()).encode()


def main():
    op, src, dst = sys.argv[1:4]
    fn = globals()[op]
    with open(dst, "wb") as f:
        for x in records(src):
            y = fn(x)
            f.write(struct.pack("<I", len(y)) + y)


main()
