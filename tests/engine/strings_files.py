"""Writes strings files for the loader's tests with python's struct module,
independently of the strings compiler: python3 strings_files.py DIR STAMP"""
import struct
import sys


def block(texts, pad=False):
    """(entry table, text area) of {number: bytes or None (offset 0 item)}."""
    count = max(texts) + 1 if texts else 0
    area = bytearray(b"\0" if pad else b"")
    table = bytearray(4 * count)
    for n in range(count):
        t = texts.get(n)
        if t is None:
            continue
        data = t + b"\0"
        struct.pack_into("<HH", table, 4 * n, len(area), len(data))
        area += data
    return count, bytes(table), bytes(area)


def build(blocks, file_id=5, stamp=0, end=True):
    """blocks: [(code, variant, count, table, area)]."""
    head = b"test prefix 1234" + struct.pack("<II", file_id, stamp)
    offset = len(head) + 14 * (len(blocks) + (1 if end else 0))
    directory, body = b"", b""
    for code, variant, count, table, area in blocks:
        directory += struct.pack("<2s4sHHI", code, variant, count, len(area), offset + len(body))
        body += table + area
    if end:
        directory += struct.pack("<2s4sHHI", b"\0\0", b"\0" * 4, 0, 0, 0)
    return head + directory + body


def main():
    out, stamp = sys.argv[1], int(sys.argv[2], 0)
    us = block({0: b"zero", 1: b"one", 2: b"two", 3: b"three"})
    us_ab = block({0: None, 1: b"ONE-AB", 4: b"FOUR-AB", 6: None}, pad=True)
    us_xy = block({2: b"TWO-XY"}, pad=True)
    de = block({0: b"null", 1: b"eins"})
    xx = block({0: b"xx-zero"})
    good = [(b"us", b"\0" * 4, *us), (b"US", b"ab\0\0", *us_ab), (b"us", b"xy\0\0", *us_xy),
            (b"de", b"\0" * 4, *de), (b"xx", b"\0" * 4, *xx)]
    files = {
        "good.fil": build(good, stamp=stamp),
        "badid.fil": build(good, file_id=6, stamp=stamp),
        "stamplow.fil": build(good, stamp=stamp - 1),
        "noend.fil": build(good, stamp=stamp, end=False),
        "short.fil": b"test prefix 1234\x05\0\0",
    }
    # A text whose length does not reach its NUL, one beyond its area, and a
    # file cut inside the text area.
    count, table, area = us
    t = bytearray(table)
    struct.pack_into("<HH", t, 4, 5, 3)  # "one" without its NUL
    files["nonul.fil"] = build([(b"us", b"\0" * 4, count, bytes(t), area)], stamp=stamp)
    t = bytearray(table)
    struct.pack_into("<HH", t, 12, len(area) - 2, 6)
    files["beyond.fil"] = build([(b"us", b"\0" * 4, count, bytes(t), area)], stamp=stamp)
    files["cut.fil"] = build([(b"us", b"\0" * 4, *us)], stamp=stamp)[:-4]
    for name, data in files.items():
        with open(f"{out}/{name}", "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
