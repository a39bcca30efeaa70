#!/usr/bin/env python3
"""The strings compiler: turns the UTF-8 text sources (strings/<language>/*.txt)
into the strings file the gateway loads, and into a C++ header of named
entry constants so code never writes a bare entry number.

Source line:  NUMBER NAME TEXT
  NUMBER  the entry number (decimal)
  NAME    the C++ constant, STR_ and upper-case letters, digits, underscores
  TEXT    the rest of the line; in double quotes when it has leading or
          trailing blanks or is empty; escapes \\n \\t \\\\ \\" \\xHH
Blank lines and lines starting with # are ignored. "us" defines the names;
every other language may give any subset of the entries, under the same
number and name. Each language is encoded into its native code page, and a
text the code page cannot hold fails the build with its entry number."""
import argparse
import os
import re
import struct
import sys

# Two-letter codes and host language numbers, in the loader's search order.
LANGUAGES = [
    ("af", 0), ("ar", 2), ("ca", 4), ("ch", 5), ("cs", 6), ("ct", 7), ("cz", 8), ("dk", 9),
    ("de", 10), ("sd", 11), ("oz", 12), ("uk", 13), ("us", 14), ("es", 15), ("ea", 16), ("fr", 17),
    ("cf", 18), ("ga", 19), ("gr", 20), ("he", 21), ("hr", 22), ("ma", 23), ("is", 24), ("it", 25),
    ("jp", 26), ("kr", 27), ("nl", 28), ("no", 29), ("pl", 30), ("po", 31), ("br", 32), ("ru", 34),
    ("so", 36), ("sl", 35), ("su", 37), ("sv", 38), ("tr", 39),
]
LANG_NUMBER = dict(LANGUAGES)

FILE_PREFIX = b"tolvane strings\x1a"  # 16 bytes the loader does not read
MAX_ENTRIES = 16383                   # a block's table is read in one piece
MAX_TEXT_AREA = 65535
DIR_ENTRY = struct.Struct("<2s4sHHI")  # code, variant, count, text size, table offset
NAME_RE = re.compile(r"STR_[A-Z0-9_]+$")


class SourceError(Exception):
    pass


def codec_of(number):
    """The native code page of a host language number (Python codec name)."""
    if number == 26:
        return "cp932"
    if number == 6:
        return "gbk"
    if number == 7:
        return "cp950"
    if number == 27:
        return "euc_kr"
    if number in (1, 3, 8, 22, 23, 30, 33):
        return "iso8859_2"
    if number in (35, 36, 37, 38):
        return "iso8859_4"
    return {34: "iso8859_5", 2: "iso8859_6", 20: "iso8859_7", 21: "iso8859_8",
            39: "iso8859_9"}.get(number, "iso8859_1")


def unescape(text, where):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        if i + 1 >= len(text):
            raise SourceError(f"{where}: backslash at the end of the text")
        e = text[i + 1]
        if e in "nt\\\"":
            out.append({"n": "\n", "t": "\t", "\\": "\\", '"': '"'}[e])
            i += 2
        elif e == "x" and re.fullmatch(r"[0-9A-Fa-f]{2}", text[i + 2:i + 4] or ""):
            out.append(chr(int(text[i + 2:i + 4], 16)))
            i += 4
        else:
            raise SourceError(f"{where}: unknown escape \\{e}")
    return "".join(out)


def parse_file(path):
    """[(number, name, text, where)] of one source file."""
    entries = []
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            line = raw.rstrip("\r\n")
            where = f"{path}:{lineno}"
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            m = re.match(r"(\d+)\s+(\S+)(?:\s(.*))?$", line)
            if not m:
                raise SourceError(f"{where}: expected NUMBER NAME TEXT")
            number, name, text = int(m.group(1)), m.group(2), (m.group(3) or "").strip()
            if not NAME_RE.match(name):
                raise SourceError(f"{where}: entry {number}: name {name!r} is not STR_ and upper case")
            if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
                text = text[1:-1]
            if "\0" in text or "\\x00" in text:
                raise SourceError(f"{where}: entry {number}: a text cannot hold NUL")
            entries.append((number, name, unescape(text, f"{where}: entry {number}"), where))
    return entries


def read_language(folder):
    entries = {}
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".txt"):
            continue
        for number, cname, text, where in parse_file(os.path.join(folder, name)):
            if number in entries:
                raise SourceError(f"{where}: entry {number} is also given at {entries[number][2]}")
            if number >= MAX_ENTRIES:
                raise SourceError(f"{where}: entry {number} is beyond the last entry {MAX_ENTRIES - 1}")
            entries[number] = (cname, text, where)
    return entries


def encode_language(code, entries):
    """The block of one language: (entry count, table + text area bytes)."""
    codec = codec_of(LANG_NUMBER[code])
    count = max(entries) + 1 if entries else 0
    table = bytearray(4 * count)
    area = bytearray()
    for number in sorted(entries):
        name, text, where = entries[number]
        try:
            data = text.encode(codec)
        except UnicodeEncodeError as e:
            bad = text[e.start]
            raise SourceError(f"{where}: entry {number} ({name}): the code page {codec} of language "
                              f"{code!r} cannot hold {bad!r} (U+{ord(bad):04X})")
        if codec == "gbk" and gbk_outside_gb2312_trails(data):
            raise SourceError(f"{where}: entry {number} ({name}): the code page {codec} of language "
                              f"{code!r} cannot hold a character of this text (trail byte below 0xA1)")
        data += b"\0"
        if len(data) > 0xFFFF:
            raise SourceError(f"{where}: entry {number} ({name}): text longer than 65,534 bytes")
        struct.pack_into("<HH", table, 4 * number, len(area), len(data))
        area += data
    if len(area) > MAX_TEXT_AREA:
        raise SourceError(f"language {code!r}: texts take {len(area)} bytes, more than {MAX_TEXT_AREA}")
    return count, bytes(table), bytes(area)


def gbk_outside_gb2312_trails(data):
    # The engine steps such text with trails A1-FE only; a GBK extension
    # character would be cut in two.
    i = 0
    while i < len(data):
        if data[i] >= 0x81:
            if i + 1 >= len(data) or data[i + 1] < 0xA1:
                return True
            i += 2
        else:
            i += 1
    return False


def build(source_dir, file_id, stamp):
    codes = sorted(d for d in os.listdir(source_dir) if os.path.isdir(os.path.join(source_dir, d)))
    for c in codes:
        if c not in LANG_NUMBER:
            raise SourceError(f"{source_dir}/{c}: not a language code of the language table")
    if "us" not in codes:
        raise SourceError(f"{source_dir}: no \"us\" folder")
    codes.remove("us")
    codes.insert(0, "us")
    langs = {c: read_language(os.path.join(source_dir, c)) for c in codes}
    names = {number: name for number, (name, _, _) in langs["us"].items()}
    seen = {}
    for number, name in names.items():
        if name in seen:
            raise SourceError(f"{langs['us'][number][2]}: name {name} is also entry {seen[name]}")
        seen[name] = number
    for c in codes[1:]:
        for number, (name, _, where) in langs[c].items():
            if names.get(number) != name:
                raise SourceError(f"{where}: entry {number} is {names.get(number)!r} in \"us\", not {name!r}")

    blocks = [(c, *encode_language(c, langs[c])) for c in codes]
    offset = 24 + DIR_ENTRY.size * (len(blocks) + 1)
    directory = bytearray()
    body = bytearray()
    for code, count, table, area in blocks:
        directory += DIR_ENTRY.pack(code.encode("ascii"), b"\0" * 4, count, len(area), offset + len(body))
        body += table + area
    directory += DIR_ENTRY.pack(b"\0\0", b"\0" * 4, 0, 0, 0)
    data = FILE_PREFIX + struct.pack("<II", file_id, stamp) + bytes(directory) + bytes(body)
    return data, names


def header_text(names, file_id, stamp):
    lines = [
        "// Generated by the strings compiler from strings/us/*.txt; do not edit.",
        "#pragma once",
        "#include <cstdint>",
        "",
        f"constexpr uint32_t STR_FILE_ID = {file_id};",
        f"constexpr uint32_t STR_FILE_STAMP = 0x{stamp:08X};",
        "",
        "enum : uint32_t {",
    ]
    lines += [f"  {names[n]} = {n}," for n in sorted(names)]
    lines += ["};", ""]
    return "\n".join(lines)


def write_if_changed(path, data):
    # An unchanged header must keep its time, or every engine file rebuilds.
    if isinstance(data, str):
        data = data.encode("utf-8")
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", required=True, help="the strings folder (one sub-folder per language)")
    ap.add_argument("--output", required=True, help="the strings file to write")
    ap.add_argument("--header", help="the C++ header of entry constants to write")
    ap.add_argument("--id", type=lambda v: int(v, 0), default=5)
    ap.add_argument("--stamp", type=lambda v: int(v, 0), required=True)
    args = ap.parse_args(argv)
    try:
        data, names = build(args.source, args.id, args.stamp)
    except (SourceError, UnicodeDecodeError, OSError) as e:
        print(f"strc: {e}", file=sys.stderr)
        return 1
    write_if_changed(args.output, data)
    if args.header:
        write_if_changed(args.header, header_text(names, args.id, args.stamp))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
