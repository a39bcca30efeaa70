#!/usr/bin/env python3
"""Reads a log window's file the way an operator's tool would: finds the one
end marker, puts the text in time order (after the marker to the file's end,
then from the start to the marker) and checks every line's time stamp.

Prints the texts (stamps taken off, continuation lines joined) one per line;
exits 1 with a reason on stderr when the file is not well formed."""
import re
import sys

MARKER = b"\r\n" + b"-=" * 26 + b"-\r\n"
STAMP = re.compile(rb"^(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])-\d\d ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] $")
BLANKS = b" " * 18


def fail(why):
    sys.stderr.write(why + "\n")
    sys.exit(1)


def main():
    data = open(sys.argv[1], "rb").read()
    if len(MARKER) != 57:
        fail("marker length")
    at = data.find(MARKER)
    if at < 0:
        fail("no end marker")
    if data.find(MARKER, at + 1) >= 0:
        fail("more than one end marker")
    wrapped = at + len(MARKER) < len(data)
    # Text written after a wrap starts with its own line break.
    ordered = data[at + len(MARKER):] + data[:at]
    lines = ordered.split(b"\r\n")
    if wrapped:
        lines = lines[1:]  # the oldest line was cut by newer text
        while lines and lines[0].startswith(BLANKS):
            lines = lines[1:]  # and so were its continuations
    texts = []
    for line in lines:
        head, body = line[:18], line[18:]
        if head == BLANKS and texts:
            texts[-1] += body
        elif STAMP.match(head):
            texts.append(body)
        else:
            fail("line without a stamp: %r" % line[:40])
    for t in texts:
        sys.stdout.write(t.decode("latin-1") + "\n")


if __name__ == "__main__":
    main()
