"""Reads and writes the engine's stat file (104 bytes) and set file (1024
bytes) with python's struct module, from the files' published layouts and
independently of the engine:

  stats_files.py read-stat FILE          one "name value" line per field
  stats_files.py read-set FILE           prefix fields, then "item TAG LEN HEX"
  stats_files.py write-set FILE VARIANT  a set file for the engine's reader
"""
import struct
import sys

STAT_FIELDS = [
    "time", "c0", "c1", "c2", "c3", "c7", "s3", "s7", "c4", "c8", "s4", "s8",
    "c5", "s5", "c6", "s6", "c13", "c11", "s13", "s11", "c14", "c12", "s14",
    "s12", "uptime", "reset",
]

# The engine's items: tag, width, value written by the "good" variant.
ENGINE_ITEMS = [
    (0x8000, 2, 0x0102), (0x8001, 1, 17), (0x8002, 4, 70000),
    (0x8003, 2, 3), (0x8005, 4, 123456), (0x8006, 4, 4242),
    (0x8007, 4, 25), (0x8008, 4, 8), (0x8009, 4, 9), (0x800A, 4, 10),
    (0x800B, 4, 11), (0x800C, 4, 12), (0x800D, 4, 13),
]
WIDTH_CODE = {1: "<B", 2: "<H", 4: "<I"}


def read_stat(path):
    data = open(path, "rb").read()
    print("size", len(data))
    if len(data) != 104:
        return 1
    for name, value in zip(STAT_FIELDS, struct.unpack("<26I", data)):
        print(name, value)
    return 0


def read_set(path):
    data = open(path, "rb").read()
    print("size", len(data))
    if len(data) != 1024:
        return 1
    mark, magic, first, product, ftype, major, minor = struct.unpack_from("<B3sIBBBB", data, 0)
    print("mark", mark)
    print("magic", magic.decode("latin-1"))
    print("first", first)
    print("product", product)
    print("type", ftype)
    print("major", major)
    print("minor", minor)
    print("reserved_zero", int(data[12:26] == bytes(14)))
    at = first
    while at + 2 <= 1024:
        (tag,) = struct.unpack_from("<H", data, at)
        if tag == 0:
            break
        tag, length = struct.unpack_from("<HH", data, at)
        print("item %04x %d %s" % (tag, length, data[at + 4:at + 4 + length].hex() or "-"))
        at += 4 + length
    print("end", at)
    print("zero_after", int(data[at:] == bytes(1024 - at)))
    return 0


def item(tag, width, value):
    return struct.pack("<HH", tag, width) + struct.pack(WIDTH_CODE[width], value)


def write_set(path, variant):
    minor = 2 if variant == "minor2" else (0 if variant == "minor0" else 1)
    ftype = 19 if variant == "type19" else 18
    head = struct.pack("<B3sIBBBB", 0xFF, b"QMC", 26, 20, ftype, 4, minor) + bytes(14)
    body = b""
    for tag, width, value in ENGINE_ITEMS:
        if tag == 0x8007 and variant == "snmp0":
            value = 0
        body += item(tag, width, value)
    # Items of the gateway program: 0x8004 is one of them.
    body += struct.pack("<HH", 0x8004, 3) + b"abc"
    body += struct.pack("<HH", 0x9001, 2) + b"\x07\x00"
    if variant == "damaged":
        # An engine item of the wrong width, then a length past the end.
        body = item(0x8002, 2, 5) + item(0x8006, 4, 77) + struct.pack("<HH", 0x9002, 2000)
    data = head + body
    data += bytes(1024 - len(data))
    if variant == "short":
        data = data[:1000]
    open(path, "wb").write(data)
    return 0


def main(argv):
    if argv[1] == "read-stat":
        return read_stat(argv[2])
    if argv[1] == "read-set":
        return read_set(argv[2])
    if argv[1] == "write-set":
        return write_set(argv[2], argv[3])
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
