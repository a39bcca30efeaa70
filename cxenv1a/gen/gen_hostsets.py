#!/usr/bin/env python3
"""Builds the host character table and the C++ tables derived from it.

  gen_hostsets.py tsv   rewrites cxenv1a/hostsets.tsv from the fixed points
                        below plus the layout rules that complete the sets
  gen_hostsets.py cpp   rewrites cxenv1a/hostsets_table.cpp from the TSV

Only the Python standard library is used (codecs, unicodedata), so a
developer can regenerate offline; the build uses the committed output.
"""
import os
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
TSV = os.path.join(HERE, "..", "hostsets.tsv")
CPP = os.path.join(HERE, "..", "hostsets_table.cpp")
NSETS = 14  # sets 0-13 are tabled; the double-byte sets are arithmetic

# ---- fixed points: (set, index) -> character, kind "pinned" ----
PINNED = {}


def pin(s, i, ch):
    PINNED[(s, i)] = ch


for i, ch in {2: "\u02dc", 4: "\u00ad", 6: "\u00b4", 7: "\u00a8", 14: "\u02da", 17: "\u00b8",
              19: "\u02c6", 21: "\u00af", 23: "ß"}.items():
    pin(1, i, ch)
for i, ch in enumerate("ÁáÂâÄäÀàÅåÆæÇçÉéÊêËëÈèÍíÎîÏïÌìÑñÓóÔôÖöÒòÚúÛûÜüÙùŸÿÃã"):
    pin(1, 26 + i, ch)
for i, ch in enumerate("ØøÕõÝýÐðÞþ"):
    pin(1, 80 + i, ch)
pin(1, 166, "Œ"); pin(1, 167, "œ"); pin(1, 174, "Ś"); pin(1, 176, "Š"); pin(1, 177, "š")
# Set 3: the PC box drawings and shades, bytes 176-223 of the PC code page.
for i in range(48):
    pin(3, i, bytes([176 + i]).decode("cp437"))
for i, ch in {0: "•", 1: "○", 2: "■", 3: "·", 5: "¶", 6: "§", 7: "¡", 8: "¿", 9: "«", 10: "»",
              11: "£", 12: "¥", 13: "₧", 14: "ƒ", 15: "ª", 16: "º", 17: "½", 18: "¼", 19: "¢",
              20: "²", 21: "ⁿ", 22: "®", 23: "©", 24: "¤", 25: "¾", 26: "³", 28: "\u2019",
              29: "\u2018", 31: "\u201d", 32: "\u201c", 33: "\u2013", 34: "\u2014", 35: "‹",
              36: "›", 39: "†", 40: "‡", 41: "™", 56: "…", 62: "‚", 63: "„", 75: "‰",
              78: "¹"}.items():
    pin(4, i, ch)
for i, ch in enumerate("♥♦♣♠♂♀☼☺☻♪♫▬⌂‼"):
    pin(5, i, ch)
for i, ch in {15: "↨", 16: "⌐", 17: "∟", 18: "◘", 19: "◙"}.items():
    pin(5, i, ch)
for i, ch in {1: "±", 2: "≤", 3: "≥", 8: "÷", 13: "≈", 14: "≡", 16: "∩", 19: "∞", 20: "¬",
              21: "→", 22: "←", 23: "↑", 24: "↓", 25: "↔", 26: "↕", 27: "►", 28: "◄",
              29: "▲", 30: "▼", 31: "∙", 36: "°", 39: "×"}.items():
    pin(6, i, ch)
pin(7, 0, "⌠"); pin(7, 1, "⌡"); pin(7, 4, "√")
for i, ch in {1: "α", 6: "Γ", 9: "δ", 11: "ε", 16: "Θ", 25: "μ", 33: "π", 36: "Σ", 37: "σ",
              41: "τ", 44: "Φ", 45: "φ", 50: "Ω", 83: "\u0384", 85: "\u0385", 162: "\u0390",
              183: "\u03b0"}.items():
    pin(8, i, ch)
for i in range(63):
    pin(11, i, chr(0xFF61 + i))
pin(13, 38, "\u060c"); pin(13, 39, "\u061b"); pin(13, 40, "\u061f")

# Second homes of a character: decode to it, never chosen for it.
ALIASES = {(1, 14): None, (4, 77): "\u00ad", (6, 32): "\u00b7", (8, 84): "\u00a8"}
del ALIASES[(1, 14)]  # (1,14) is the ring above, its own character


def complete():
    """The project's layout for the slots no fixed point decides."""
    table = {k: (v, "pinned") for k, v in PINNED.items()}
    for k, v in ALIASES.items():
        table[k] = (v, "alias")

    def put(s, i, ch):
        assert (s, i) not in table, (s, i, ch)
        table[(s, i)] = (ch, "project")

    placed = {v for (v, kind) in table.values() if kind != "alias"}
    # Set 1: remaining spacing diacritics in the free slots below 23.
    free = [i for i in range(23) if (1, i) not in table]
    for ch in "\u02d8\u02d9\u02db\u02dd\u02c7":
        put(1, free.pop(0), ch)
    placed |= set("\u02d8\u02d9\u02db\u02dd\u02c7")
    # Set 1: the Latin letters of the Latin-2/3/4/5 parts and CP1250, as
    # capital-even / small-odd pairs in the free slots.
    letters = set()
    for cp in ("iso8859_2", "iso8859_3", "iso8859_4", "iso8859_9", "cp1250"):
        for b in range(0x80, 0x100):
            try:
                u = bytes([b]).decode(cp)
            except UnicodeDecodeError:
                continue
            if unicodedata.category(u).startswith("L") and u not in placed and u != "µ":
                letters.add(u)
    # A pinned capital whose small partner is free takes it at +1.
    for (s, i), (ch, kind) in list(table.items()):
        if s == 1 and kind == "pinned" and i % 2 == 0 and ch.lower() in letters and (1, i + 1) not in table:
            put(1, i + 1, ch.lower())
            letters.discard(ch.lower())
    pairs, singles = [], []
    for u in sorted(letters):
        if u.isupper():
            lo = {"İ": "ı"}.get(u, u.lower())
            if lo in letters:
                pairs.append((u, lo))
                continue
        singles.append(u)
    paired_small = {lo for _, lo in pairs}
    singles = [u for u in singles if u not in paired_small]
    slot = 90
    for up, lo in pairs:
        while (1, slot) in table or (1, slot + 1) in table:
            slot += 2
        put(1, slot, up); put(1, slot + 1, lo)
        slot += 2
    for u in singles:
        while (1, slot) in table:
            slot += 1
        put(1, slot, u)
        slot += 1
    assert slot <= 242, slot
    # Set 8: Greek capital/small pairs in alphabet order, two spare pairs.
    caps = "ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠΡΣΤΥΦΧΨΩ"
    slots = [0] + list(range(4, 37, 2)) + list(range(40, 51, 2))
    for up, i in zip(caps, slots):
        for j, ch in ((i, up), (i + 1, up.lower())):
            if (8, j) not in table:
                put(8, j, ch)
            else:
                assert table[(8, j)][0] == ch, (j, ch)
    put(8, 39, "ς")
    for n, (up, lo) in enumerate(zip("ΆΈΉΊΌΎΏΪΫ", "άέήίόύώϊϋ")):
        put(8, 52 + 2 * n, up); put(8, 53 + 2 * n, lo)
    # Set 9: the 27 Hebrew letters, finals included.
    for i in range(27):
        put(9, i, chr(0x05D0 + i))
    # Set 10: Russian pairs, the other Cyrillic letters, the numero sign.
    ru = "АБВГДЕЁЖЗИЙКЛМНОПРСТУФХЦЧШЩЪЫЬЭЮЯ"
    for n, up in enumerate(ru):
        put(10, 2 * n, up); put(10, 2 * n + 1, up.lower())
    for n, up in enumerate("ЂЃЄЅІЇЈЉЊЋЌЎЏҐ"):
        put(10, 66 + 2 * n, up); put(10, 67 + 2 * n, up.lower())
    put(10, 94, "№")
    # Set 13: the Arabic characters of the Arabic part around the pinned
    # punctuation.
    arabic = [bytes([b]).decode("iso8859_6") for b in list(range(0xC1, 0xDB)) + list(range(0xE0, 0xF3))]
    idx = [i for i in range(38)] + list(range(41, 48))
    for i, ch in zip(idx, arabic):
        put(13, i, ch)
    return table


def write_tsv():
    table = complete()
    with open(TSV, "w", encoding="utf-8") as f:
        f.write("# host character table: set, index, Unicode, kind (pinned|project|alias), name\n")
        for (s, i) in sorted(table):
            ch, kind = table[(s, i)]
            f.write(f"{s}\t{i}\tU+{ord(ch):04X}\t{kind}\t{unicodedata.name(ch, '-')}\n")


def read_tsv():
    rows = []
    with open(TSV, encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            s, i, u, kind, _ = line.rstrip("\n").split("\t")
            rows.append((int(s), int(i), int(u[2:], 16), kind))
    return rows


def c_array(values, per_line=12, fmt="0x{:04X}"):
    out = []
    for n in range(0, len(values), per_line):
        out.append("    " + ", ".join(fmt.format(v) for v in values[n:n + per_line]) + ",")
    return "\n".join(out)


def write_cpp():
    rows = read_tsv()
    uni = [[0] * 256 for _ in range(NSETS)]
    for i in range(1, 128):
        uni[0][i] = i
    reverse = {}
    for s, i, u, kind in rows:
        assert 1 <= s < NSETS and 0 <= i < 256 and uni[s][i] == 0, (s, i)
        uni[s][i] = u
        if kind != "alias":
            assert u not in reverse, hex(u)
            reverse[u] = (s << 8) | i
    reverse.setdefault(0x00B5, reverse[0x03BC])  # micro sign: the Greek small mu
    host_of = {v: k for k, v in reverse.items()}
    # Upper-case partners inside sets 1-13, for upper-casing host text.
    upper = []
    for u, h in sorted(reverse.items()):
        up = chr(u).upper()
        if len(up) == 1 and up != chr(u) and ord(up) in reverse:
            upper.append((h, reverse[ord(up)]))
    upper.sort()
    # Simple lower-case fold over the BMP (compare keys).
    fold = []
    for cp in range(0x10000):
        if 0xD800 <= cp < 0xE000:
            continue
        lo = chr(cp).lower()
        if len(lo) == 1 and ord(lo) != cp and ord(lo) < 0x10000:
            fold.append((cp, ord(lo)))
    # East Asian wide/full-width ranges of the BMP (terminal columns).
    wide, start = [], None
    for cp in range(0x10000):
        w = unicodedata.east_asian_width(chr(cp)) in ("W", "F") and not (0xD800 <= cp < 0xE000)
        if w and start is None:
            start = cp
        if not w and start is not None:
            wide.append((start, cp - 1)); start = None
    # Half-width katakana -> full width; voiced joins by NFKC.
    full, voiced = [], []
    for i in range(63):
        ch = chr(0xFF61 + i)
        n = unicodedata.normalize("NFKC", ch)
        if ch in "\uff9e\uff9f":
            n = {"\uff9e": "\u309b", "\uff9f": "\u309c"}[ch]  # lone marks: the spacing forms
        assert len(n) == 1
        full.append(ord(n))
        j = []
        for mark in "\uff9e\uff9f":
            m = unicodedata.normalize("NFKC", ch + mark)
            j.append(ord(m) if len(m) == 1 else 0)
        voiced.extend(j)

    with open(CPP, "w", encoding="utf-8") as f:
        f.write("// Generated by cxenv1a/gen/gen_hostsets.py from cxenv1a/hostsets.tsv; do not edit.\n")
        f.write('#include "hosttext_private.h"\n\n')
        f.write("const uint16_t cx_hostset_unicode[CX_TABLED_SETS][256] = {\n")
        for s in range(NSETS):
            f.write(f"  {{  // set {s}\n{c_array(uni[s])}\n  }},\n")
        f.write("};\n\n")
        f.write(f"const CxCodePair cx_hostset_from_unicode[{len(reverse)}] = {{\n")
        f.write(c_array([f"{{0x{u:04X}, 0x{h:04X}}}" for u, h in sorted(reverse.items())], 6, "{}"))
        f.write(f"\n}};\nconst size_t cx_hostset_from_unicode_count = {len(reverse)};\n\n")
        f.write(f"const CxCodePair cx_hostset_upper[{len(upper)}] = {{\n")
        f.write(c_array([f"{{0x{a:04X}, 0x{b:04X}}}" for a, b in upper], 6, "{}"))
        f.write(f"\n}};\nconst size_t cx_hostset_upper_count = {len(upper)};\n\n")
        f.write(f"const CxCodePair cx_unicode_fold[{len(fold)}] = {{\n")
        f.write(c_array([f"{{0x{a:04X}, 0x{b:04X}}}" for a, b in fold], 6, "{}"))
        f.write(f"\n}};\nconst size_t cx_unicode_fold_count = {len(fold)};\n\n")
        f.write(f"const CxCodePair cx_unicode_wide[{len(wide)}] = {{\n")
        f.write(c_array([f"{{0x{a:04X}, 0x{b:04X}}}" for a, b in wide], 6, "{}"))
        f.write(f"\n}};\nconst size_t cx_unicode_wide_count = {len(wide)};\n\n")
        f.write("const uint16_t cx_kana_full[63] = {\n" + c_array(full) + "\n};\n\n")
        f.write("// [i][0] with the voiced mark, [i][1] with the semi-voiced mark; 0 = no join.\n")
        f.write("const uint16_t cx_kana_joined[63][2] = {\n")
        f.write(c_array([f"{{0x{voiced[2*i]:04X}, 0x{voiced[2*i+1]:04X}}}" for i in range(63)], 6, "{}"))
        f.write("\n};\n")


if __name__ == "__main__":
    what = sys.argv[1] if len(sys.argv) > 1 else "cpp"
    if what == "tsv":
        write_tsv()
    elif what == "cpp":
        write_cpp()
    else:
        sys.exit("usage: gen_hostsets.py tsv|cpp")
