"""Lists the placeholder bodies still in the engine library, the gateway
program and its services, so what remains to be built is visible in every test run. Fails
only when a placeholder names another routine than the one it stands in."""
import os
import re
import sys

SOURCE = os.environ.get("TOLVANE_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
FOLDERS = ["engine", "hostmsg", "access", "inetconv", "ldap"] + [os.path.join("services", s) for s in ("snmp", "smtp", "tcp", "pop3", "imap4", "mailbox")]
MACRO = re.compile(r'CXE_PLACEHOLDER(?:_VOID|_ANSWER)?\("(\w+)"')
# The routine whose body a placeholder stands in: the last definition head
# "name(...) {" before it.
HEAD = re.compile(r'\b(\w+)\([^;{}]*\)\s*(?:const\s*)?\{')


def scan(path):
    text = open(path, encoding="utf-8").read()
    found = []
    for m in MACRO.finditer(text):
        if path.endswith("placeholder.h"):
            continue
        heads = list(HEAD.finditer(text, 0, m.start()))
        owner = heads[-1].group(1) if heads else None
        found.append((m.group(1), owner))
    return found


def main():
    bad = []
    total = 0
    for folder in FOLDERS:
        root = os.path.join(SOURCE, folder)
        if not os.path.isdir(root):
            continue
        for name in sorted(os.listdir(root)):
            if not name.endswith(".cpp"):
                continue
            rel = os.path.join(folder, name)
            found = scan(os.path.join(root, name))
            if not found:
                continue
            total += len(found)
            print(f"{rel}: {len(found)}")
            print("  " + " ".join(n for n, _ in found))
            bad += [(rel, n, o) for n, o in found if n != o]
    print(f"placeholders still present: {total}")
    for rel, name, owner in bad:
        print(f"MISMATCH {rel}: placeholder {name!r} stands in {owner!r}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
