"""Checks the positional directives of the strings-file texts: every text
uses its indexes 0..n-1 once each and holds at most ten directives; every
translation takes the same arguments as the "us" text; and every call site
that logs or formats an entry (where the caller is one of the known writers
below) passes as many arguments as the text's directives take, of a kind a
directive letter can print."""
import os
import re
import sys

SOURCE = os.environ.get("TOLVANE_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
sys.path.insert(0, os.path.join(SOURCE, "tools", "strc"))
import strc  # noqa: E402

LETTERS = "zjcbxkwymrdtspnq"
TEXT_LETTERS = "s"
DIRECTIVE = re.compile(r"%([+-]?)(\d*)([" + LETTERS + r"])(\d)")
MAX_DIRECTIVES = 10
FOLDERS = ["engine", "hostmsg", "access", "inetconv", "services", "ldap", "convert"]

# Writers whose argument at the given position is a strings-table entry
# number; the arguments after it fill the entry's directives.
ENTRY_WRITERS = {"options_log": 2}
# Writers whose argument at the given position is a format; where that is
# cxe_string(table, STR_...), the arguments after it fill its directives.
FORMAT_WRITERS = {
    "CxeLogMsg": 2,
    "CxeLogMsgNoLock": 2,
    "CxeSprintf": 1,
    "CxeLogWinPrintf": 2,
    "CxeLogWinPrintfLevel": 5,
    "CxeAppendTextf": 1,
}


def directives(text):
    """[(index, letter)] in text order, read as the formatter reads them."""
    found = []
    i = text.find("%")
    while i >= 0:
        m = DIRECTIVE.match(text, i)
        if m:
            found.append((int(m.group(4)), m.group(3)))
            i = text.find("%", m.end())
        else:
            i = text.find("%", i + 1)
    return found


def signature(text):
    """Letters by index, or an error text."""
    found = directives(text)
    if len(found) > MAX_DIRECTIVES:
        return None, f"{len(found)} directives, at most {MAX_DIRECTIVES}"
    indexes = sorted(i for i, _ in found)
    if indexes != list(range(len(found))):
        return None, f"indexes {indexes} are not 0..{len(found) - 1} once each"
    return [letter for _, letter in sorted(found)], None


def split_args(text, start):
    """The top-level arguments of the call whose "(" is at start, and the end."""
    args, depth, cur, i = [], 0, [], start + 1
    while i < len(text):
        c = text[i]
        if c in "\"'":
            j = i + 1
            while j < len(text) and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            cur.append(text[i:j + 1])
            i = j + 1
            continue
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                args.append("".join(cur).strip())
                return args, i
            depth -= 1
        elif c == "," and depth == 0:
            args.append("".join(cur).strip())
            cur = []
            i += 1
            continue
        cur.append(c)
        i += 1
    return None, i


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: " " * len(m.group(0)), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def arg_kind(arg):
    """'text', 'number' or None when the expression says nothing."""
    if re.fullmatch(r'(?:u8)?"(?:[^"\\]|\\.)*"(?:\s*"(?:[^"\\]|\\.)*")*', arg) or arg.startswith("cxe_string("):
        return "text"
    if re.search(r"\.c_str\(\)$", arg):
        return "text"
    if re.fullmatch(r"-?(?:0x[0-9A-Fa-f]+|\d+)[uUlL]*", arg) or re.fullmatch(r"(?!STR_)[A-Z][A-Z0-9_]+", arg):
        return "number"
    return None


def entry_of(arg):
    m = re.fullmatch(r"(STR_[A-Z0-9_]+)", arg)
    if m:
        return m.group(1)
    m = re.fullmatch(r"cxe_string\(.*,\s*(STR_[A-Z0-9_]+)\)", arg, flags=re.S)
    return m.group(1) if m else None


def call_sites(path):
    """[(line, writer, entry name, [arguments after the entry])]."""
    text = strip_comments(open(path, encoding="utf-8").read())
    names = "|".join(list(ENTRY_WRITERS) + list(FORMAT_WRITERS))
    sites = []
    for m in re.finditer(r"\b(" + names + r")\s*\(", text):
        args, _ = split_args(text, m.end() - 1)
        writer = m.group(1)
        at = ENTRY_WRITERS.get(writer, FORMAT_WRITERS.get(writer))
        if not args or len(args) <= at:
            continue
        arg = args[at]
        entry = entry_of(arg) if writer in FORMAT_WRITERS and arg.startswith("cxe_string(") else None
        if writer in ENTRY_WRITERS:
            entry = entry_of(arg)
        if entry:
            line = text.count("\n", 0, m.start()) + 1
            sites.append((line, writer, entry, args[at + 1:]))
    return sites


def check_texts(languages):
    errors = []
    us = languages.get("us", {})
    for code, entries in sorted(languages.items()):
        for number, (name, text, where) in sorted(entries.items()):
            sig, err = signature(text)
            if err:
                errors.append(f"{where}: {name}: {err}")
                continue
            if code != "us" and number in us:
                want, _ = signature(us[number][1])
                if want is not None and sig != want:
                    errors.append(f"{where}: {name}: arguments {sig} differ from the us text's {want}")
    return errors


def check_callers(by_name):
    errors, checked = [], 0
    for folder in FOLDERS:
        root = os.path.join(SOURCE, folder)
        for dirpath, _, files in os.walk(root):
            for f in sorted(files):
                if not f.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, f)
                rel = os.path.relpath(path, SOURCE)
                for line, writer, entry, args in call_sites(path):
                    where = f"{rel}:{line}: {writer} {entry}"
                    if entry not in by_name:
                        errors.append(f"{where}: no such entry")
                        continue
                    sig, err = signature(by_name[entry])
                    if err:
                        continue  # reported with the texts
                    checked += 1
                    if len(args) != len(sig):
                        errors.append(f"{where}: {len(args)} arguments for {len(sig)} directives {sig}")
                        continue
                    for k, (arg, letter) in enumerate(zip(args, sig)):
                        kind = arg_kind(arg)
                        if kind == "text" and letter not in TEXT_LETTERS:
                            errors.append(f"{where}: argument {k} ({arg}) is a text, directive %{letter}{k} is not")
                        if kind == "number" and letter in TEXT_LETTERS + "p":
                            errors.append(f"{where}: argument {k} ({arg}) is a number, directive %{letter}{k} is not")
    return errors, checked


def self_test():
    """The checker's own rules on fixed cases, so a broken rule cannot pass
    every text unseen."""
    cases = [
        ("%2k0 %s1", (["k", "s"], None)),
        ("%s1 then %d0", (["d", "s"], None)),
        ("100% %d %v0 %%d0", (["d"], None)),
        ("%s0 %s0", (None, "indexes [0, 0] are not 0..1 once each")),
        ("%s1", (None, "indexes [1] are not 0..0 once each")),
        ("".join(f"%d{i}" for i in range(10)) + "%s0", (None, "11 directives, at most 10")),
    ]
    bad = [f"self-test {t!r}: {signature(t)} != {want}" for t, want in cases if signature(t) != want]
    args, _ = split_args('f(ctx, 4, STR_A, "a,b", g(x, y), \'c\')', 1)
    if args != ["ctx", "4", "STR_A", '"a,b"', "g(x, y)", "'c'"]:
        bad.append(f"self-test split: {args}")
    return bad


def main():
    errors = self_test()
    folder = os.path.join(SOURCE, "strings")
    languages = {}
    for code in sorted(os.listdir(folder)):
        if os.path.isdir(os.path.join(folder, code)):
            languages[code] = strc.read_language(os.path.join(folder, code))
    errors += check_texts(languages)
    by_name = {name: text for name, text, _ in languages.get("us", {}).values()}
    caller_errors, checked = check_callers(by_name)
    errors += caller_errors
    print(f"texts: {sum(len(e) for e in languages.values())}, call sites checked: {checked}")
    for e in errors:
        print(e, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
