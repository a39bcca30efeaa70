#!/usr/bin/env python3
"""Builds the character-set tables of the Internet converters.

  gen_charset_tables.py single  rewrites inetconv/charset_single_tables.cpp
  gen_charset_tables.py cns     rewrites inetconv/charset_cns_tables.cpp
  gen_charset_tables.py base    rewrites inetconv/charset_baseletter_table.cpp
  gen_charset_tables.py check   exits 1 when a committed file differs

Inputs: the host character table cxenv1a/hostsets.tsv and the published
charsets as python3's codecs give them; the BIG5 / CNS 11643 correspondence
comes from the system's iconv (BIG5 -> EUC-TW), reached through ctypes.
Only the Python standard library is used; the build uses the committed
output.
"""
import ctypes
import ctypes.util
import os
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "..", "..")
TSV = os.path.join(ROOT, "cxenv1a", "hostsets.tsv")
SINGLE = os.path.join(ROOT, "inetconv", "charset_single_tables.cpp")
CNS = os.path.join(ROOT, "inetconv", "charset_cns_tables.cpp")
BASE = os.path.join(ROOT, "inetconv", "charset_baseletter_table.cpp")

# CharsetId -> python codec, for the single-byte sets.
CODECS = {1: "iso8859_1", 2: "iso8859_2", 3: "iso8859_3", 4: "iso8859_4", 5: "iso8859_5",
          6: "iso8859_6", 7: "iso8859_7", 8: "iso8859_8", 9: "iso8859_9", 10: "koi8_r",
          11: "cp1251"}
# Mask bit of each id (ISO-8859-5 and KOI8-R share one; 0 is plain ASCII).
MASK = {1: 0x001, 2: 0x002, 3: 0x004, 4: 0x008, 5: 0x010, 6: 0x020, 7: 0x040, 8: 0x080,
        9: 0x100, 10: 0x010, 0: 0x200}
ISO_PARTS = range(1, 10)
# Letters whose language has its own part: taken at that part's byte.
LANGUAGE_PART = {ch: 9 for ch in "ĞğİıŞş"}


def read_hostsets():
    """(set, index) -> code point, and code point -> host value by the
    stand-in's priority for the tabled sets (aliases never chosen)."""
    uni, reverse = {}, {}
    with open(TSV, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            s, i, u, kind, _ = line.rstrip("\n").split("\t")
            s, i, u = int(s), int(i), int(u[2:], 16)
            uni[(s, i)] = (u, kind)
            if kind != "alias":
                reverse[u] = (s << 8) | i
    reverse.setdefault(0x00B5, reverse[0x03BC])  # micro sign: the Greek small mu
    # The stand-in's own fallbacks for characters of no set.
    for u, h in ((0x00A0, 0x20), (0x2015, ord("-")), (0x2017, ord("="))):
        reverse.setdefault(u, h)
    return uni, reverse


def decode(codec, b):
    try:
        return bytes([b]).decode(codec)
    except UnicodeDecodeError:
        return None


def host_of(reverse, ch):
    if ch is None:
        return 0
    cp = ord(ch)
    if cp < 0x80:
        return cp
    return reverse.get(cp, 0)


def c_rows(values, per_line=12, fmt="0x{:04X}"):
    out = []
    for n in range(0, len(values), per_line):
        out.append("    " + ", ".join(fmt.format(v) for v in values[n:n + per_line]) + ",")
    return "\n".join(out)


def inbound(reverse):
    tables = {}
    for cid in (1, 2, 3, 4, 5, 7, 9):
        tables[cid] = [host_of(reverse, decode(CODECS[cid], b)) for b in range(0xA0, 0x100)]
    for cid in (10, 11):
        tables[cid] = [host_of(reverse, decode(CODECS[cid], b)) for b in range(0x80, 0x100)]
    # ISO-8859-6: entry 0 (0xC1) is never read; the lookup handles the rest.
    tables[6] = [0] + [host_of(reverse, decode(CODECS[6], b)) for b in range(0xC2, 0xF3)]
    tables[8] = ([host_of(reverse, decode(CODECS[8], b)) for b in range(0xA0, 0xBF)] +
                 [host_of(reverse, decode(CODECS[8], b)) for b in range(0xDF, 0xFB)])
    return tables


def byte_in(cid, ch):
    try:
        e = ch.encode(CODECS[cid])
    except UnicodeEncodeError:
        return None
    return e[0] if len(e) == 1 and e[0] >= 0x80 else None


def choose_byte(ch):
    """The one byte of a character across the ISO-8859 parts, and its mask."""
    where = {cid: byte_in(cid, ch) for cid in ISO_PARTS}
    where = {cid: b for cid, b in where.items() if b is not None}
    if not where:
        return 0, 0
    if ch in LANGUAGE_PART:
        byte = where[LANGUAGE_PART[ch]]
    else:
        counts = {}
        for b in where.values():
            counts[b] = counts.get(b, 0) + 1
        # Most parts share it; on a tie, the byte of the lowest part.
        byte = max(counts, key=lambda b: (counts[b], -min(c for c, x in where.items() if x == b)))
    mask = 0
    for cid, b in where.items():
        if b == byte:
            mask |= MASK[cid]
    return byte, mask


def outbound(uni):
    def char(s, i):
        v = uni.get((s, i))
        return chr(v[0]) if v else None

    set1 = []
    for i in range(242):
        ch = char(1, i)
        byte, mask = choose_byte(ch) if ch else (0, 0)
        if ch:
            assert byte_in(10, ch) is None, ("a set-1 character in KOI8-R", i)
        set1.append((byte, mask))
    # Pinned rows.
    set1[4] = (0xAD, 0x3FF)
    set1[23] = (0xDF, 0x10F)
    set1[26] = (0xC1, 0x10F)

    def sym_list(s):
        rows = []
        for i in range(256):
            ch = char(s, i)
            if not ch:
                continue
            byte, mask = choose_byte(ch)
            if not mask:
                continue
            koi = byte_in(10, ch) or 0
            rows.append((i, byte, mask, koi))
        return rows

    set4 = sym_list(4)
    set6 = sym_list(6)
    set8 = [byte_in(7, char(8, i)) or 0 if char(8, i) else 0 for i in range(70)]
    set9 = [byte_in(8, char(9, i)) or 0 if char(9, i) else 0 for i in range(27)]
    set10 = [[byte_in(cid, char(10, i)) or 0 if char(10, i) else 0 for i in range(136)]
             for cid in (5, 10)]
    set13 = []
    for i in range(256):
        ch = char(13, i)
        if ch:
            b = byte_in(6, ch)
            if b:
                set13.append((i, b))
    return set1, set4, set6, set8, set9, set10, set13


def render_single():
    uni, reverse = read_hostsets()
    ins = inbound(reverse)
    set1, set4, set6, set8, set9, set10, set13 = outbound(uni)
    assert len(set4) == 24 and len(set6) == 6 and len(set13) == 48, (len(set4), len(set6), len(set13))
    o = []
    o.append("// Generated; do not edit. Made by inetconv/gen/gen_charset_tables.py from")
    o.append("// cxenv1a/hostsets.tsv and python3's codecs.")
    o.append('#include "inetconv/charset_single_private.h"\n')
    o.append("// Host character value of each byte (0 = none).")
    for cid in (1, 2, 3, 4, 5, 7, 9):
        o.append(f"// {CODECS[cid]}: 0xA0-0xFF")
        o.append(f"const uint16_t sb_in_{CODECS[cid]}[96] = {{")
        o.append(c_rows(ins[cid]) + "\n};")
    o.append("// koi8_r: 0x80-0xFF")
    o.append("const uint16_t sb_in_koi8_r[128] = {")
    o.append(c_rows(ins[10]) + "\n};")
    o.append("// cp1251: 0x80-0xFF")
    o.append("const uint16_t sb_in_cp1251[128] = {")
    o.append(c_rows(ins[11]) + "\n};")
    o.append("// iso8859_6: 0xC1-0xF2, 0xC1 unused")
    o.append("const uint16_t sb_in_iso8859_6[50] = {")
    o.append(c_rows(ins[6]) + "\n};")
    o.append("// iso8859_8: 0xA0-0xBE, then 0xDF-0xFA")
    o.append("const uint16_t sb_in_iso8859_8[59] = {")
    o.append(c_rows(ins[8]) + "\n};\n")
    o.append("// Set 1: the ISO-8859 byte of each character and the mask of the parts holding it there.")
    o.append("const SbOutMasked sb_out_set1[242] = {")
    o.append(c_rows([f"{{0x{b:02X}, 0x{m:03X}}}" for b, m in set1], 6, "{}") + "\n};")
    o.append("// Sets 4 and 6: {character, byte, mask, KOI8-R byte or 0}.")
    o.append("const SbOutListed sb_out_set4[24] = {")
    o.append(c_rows([f"{{{i}, 0x{b:02X}, 0x{m:03X}, 0x{k:02X}}}" for i, b, m, k in set4], 4, "{}") + "\n};")
    o.append("const SbOutListed sb_out_set6[6] = {")
    o.append(c_rows([f"{{{i}, 0x{b:02X}, 0x{m:03X}, 0x{k:02X}}}" for i, b, m, k in set6], 4, "{}") + "\n};")
    o.append("// Set 8 in ISO-8859-7, set 9 in ISO-8859-8, set 10 in ISO-8859-5 and KOI8-R (0 = none).")
    o.append("const uint8_t sb_out_set8[70] = {\n" + c_rows(set8, 16, "0x{:02X}") + "\n};")
    o.append("const uint8_t sb_out_set9[27] = {\n" + c_rows(set9, 16, "0x{:02X}") + "\n};")
    o.append("const uint8_t sb_out_set10[2][136] = {")
    for t in set10:
        o.append("  {\n" + c_rows(t, 16, "0x{:02X}") + "\n  },")
    o.append("};")
    o.append("// Set 13 in ISO-8859-6: {character, byte}.")
    o.append("const SbOutPair sb_out_set13[48] = {")
    o.append(c_rows([f"{{{i}, 0x{b:02X}}}" for i, b in set13], 8, "{}") + "\n};")
    return "\n".join(o) + "\n"


# ---- BIG5 <-> CNS 11643 ----

def big5_to_cns_sweep():
    """Every BIG5 code -> (plane, 7-bit CNS pair) by the system's iconv."""
    libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)
    libc.iconv_open.restype = ctypes.c_void_p
    libc.iconv_open.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    libc.iconv.restype = ctypes.c_size_t
    libc.iconv.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t),
                           ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_size_t)]
    libc.iconv_close.argtypes = [ctypes.c_void_p]
    cd = libc.iconv_open(b"EUC-TW", b"BIG5")
    assert cd != ctypes.c_void_p(-1).value
    out = {}
    for lead in range(0x81, 0xFF):
        for trail in list(range(0x40, 0x7F)) + list(range(0xA1, 0xFF)):
            src = bytes([lead, trail])
            inbuf = ctypes.create_string_buffer(src, 2)
            outbuf = ctypes.create_string_buffer(8)
            ip = ctypes.c_char_p(ctypes.addressof(inbuf))
            op = ctypes.c_char_p(ctypes.addressof(outbuf))
            il, ol = ctypes.c_size_t(2), ctypes.c_size_t(8)
            libc.iconv(cd, None, None, None, None)
            r = libc.iconv(cd, ctypes.byref(ip), ctypes.byref(il), ctypes.byref(op), ctypes.byref(ol))
            if r == ctypes.c_size_t(-1).value or il.value:
                continue
            e = outbuf.raw[:8 - ol.value]
            if len(e) == 2 and e[0] >= 0xA1:
                out[(lead << 8) | trail] = (1, ((e[0] & 0x7F) << 8) | (e[1] & 0x7F))
            elif len(e) == 4 and e[0] == 0x8E:
                out[(lead << 8) | trail] = (e[1] - 0xA0, ((e[2] & 0x7F) << 8) | (e[3] & 0x7F))
    libc.iconv_close(cd)
    return out


def big5_index(code):
    lead, trail = code >> 8, code & 0xFF
    t = trail - 0x40 if trail < 0x7F else trail - 0x62
    return lead * 157 + t


def cns_index(pair):
    return ((pair >> 8) - 0x21) * 94 + ((pair & 0xFF) - 0x21)


def render_cns():
    sweep = big5_to_cns_sweep()
    items = sorted((big5_index(b), plane, cns_index(c)) for b, (plane, c) in sweep.items())
    # Runs where both linear indexes advance together become ranges; the
    # rest are single exceptions.
    ranges, singles = [], []
    run = None
    for bi, plane, ci in items:
        if run and run[1] == plane and bi == run[0] + run[3] and ci == run[2] + run[3]:
            run[3] += 1
            continue
        if run:
            (ranges if run[3] > 1 else singles).append(tuple(run))
        run = [bi, plane, ci, 1]
    if run:
        (ranges if run[3] > 1 else singles).append(tuple(run))
    o = []
    o.append("// Generated; do not edit. Made by inetconv/gen/gen_charset_tables.py from a sweep")
    o.append("// of the system's iconv over every BIG5 code (BIG5 -> EUC-TW).")
    o.append('#include "inetconv/charset_multi_private.h"\n')
    o.append("// {BIG5 linear index, CNS plane, CNS linear index, count}, by BIG5 index.")
    o.append(f"const CnsRange cns_ranges[{len(ranges)}] = {{")
    o.append(c_rows([f"{{{a}, {p}, {c}, {n}}}" for a, p, c, n in ranges], 4, "{}") + "\n};")
    o.append(f"const size_t cns_range_count = {len(ranges)};")
    o.append("// Single codes outside the ranges, same form with count 1.")
    o.append(f"const CnsRange cns_singles[{len(singles)}] = {{")
    o.append(c_rows([f"{{{a}, {p}, {c}, 1}}" for a, p, c, _ in singles], 4, "{}") + "\n};")
    o.append(f"const size_t cns_single_count = {len(singles)};")
    return "\n".join(o) + "\n"


# ---- base letters of host set 1 ----

# The two-letter replacements, by index.
PAIRS = ["AE", "ae", "IJ", "ij", "OE", "oe"]
# Letters without a decomposition, with why each gets its letter.
HAND = {
    "ß": "s",  # sharp s: one letter only, and "ss" is no pair of the list
    "Ø": "O", "ø": "o",  # o with stroke
    "Ð": "D", "ð": "d",  # eth: the letter it is written like
    "Þ": "T", "þ": "t",  # thorn: the first letter of its usual "th"
    "Đ": "D", "đ": "d", "Ħ": "H", "ħ": "h", "Ł": "L", "ł": "l", "Ŧ": "T", "ŧ": "t",  # strokes
    "ı": "i",  # dotless i
    "Ŋ": "N", "ŋ": "n",  # eng
    "ĸ": "k",  # kra: written like a small capital k
}


def base_letter(ch):
    for i, pair in enumerate(PAIRS):
        if unicodedata.normalize("NFKD", ch) == pair or {"Æ": "AE", "æ": "ae", "Œ": "OE", "œ": "oe"}.get(ch) == pair:
            return i
    if ch in HAND:
        return ord(HAND[ch])
    d = unicodedata.normalize("NFD", ch)[0]
    if "A" <= d <= "Z" or "a" <= d <= "z":
        return ord(d)
    return ord("*")


def render_base():
    uni, _ = read_hostsets()
    values = []
    for i in range(242):
        v = uni.get((1, i))
        values.append(ord("*") if i < 23 or not v else base_letter(chr(v[0])))
    o = []
    o.append("// Generated; do not edit. Made by inetconv/gen/gen_charset_tables.py from")
    o.append("// cxenv1a/hostsets.tsv and python3's unicodedata (NFD base letters, and a short")
    o.append("// hand table for letters without a decomposition).")
    o.append('#include "inetconv/charset_out_private.h"\n')
    o.append("// The ASCII letter of each character of host set 1, '*' for none, or 0-5: an")
    o.append("// index into base_letter_pairs.")
    o.append("const uint8_t base_letter_table[242] = {")
    o.append(c_rows(values, 16, "0x{:02X}") + "\n};")
    o.append("const char base_letter_pairs[6][3] = {" + ", ".join(f'"{p}"' for p in PAIRS) + "};")
    return "\n".join(o) + "\n"


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "check"
    targets = {"single": (SINGLE, render_single), "cns": (CNS, render_cns), "base": (BASE, render_base)}
    if what in targets:
        path, fn = targets[what]
        with open(path, "w", encoding="utf-8") as f:
            f.write(fn())
        return 0
    if what == "check":
        bad = 0
        for name, (path, fn) in targets.items():
            if not os.path.exists(path):
                continue
            with open(path, encoding="utf-8") as f:
                if f.read() != fn():
                    print(f"{os.path.relpath(path, ROOT)} differs from the generator's output")
                    bad = 1
        return bad
    sys.exit("usage: gen_charset_tables.py single|cns|base|check")


if __name__ == "__main__":
    sys.exit(main())
