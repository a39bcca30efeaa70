"""Lists the placeholder bodies still in the engine library, the gateway
program and its services, so what remains to be built is visible in every test run. Fails
only when a placeholder names another routine than the one it stands in.

Also listed: stubs that do not use the macro, namely the stand-in's direct
"not yet" answers (its TCP service layer and IPC channel) and the services'
bodies that ignore every argument and do nothing or answer a constant (the
SNMP sub-agent as long as it is not registered)."""
import os
import re
import sys

SOURCE = os.environ.get("TOLVANE_SOURCE") or os.path.join(os.path.dirname(__file__), "..", "..")
FOLDERS = ["engine", "hostmsg", "access", "inetconv", "ldap"] + [os.path.join("services", s) for s in ("snmp", "smtp", "tcp", "pop3", "imap4", "mailbox")]
MACRO = re.compile(r'CXE_PLACEHOLDER(?:_VOID|_ANSWER)?\("(\w+)"')
# The routine whose body a placeholder stands in: the last definition head
# "name(...) {" before it.
HEAD = re.compile(r'\b(\w+)\([^;{}]*\)\s*(?:const\s*)?\{')
# Stubs without the macro: the stand-in's own "not yet" answer called directly,
# and (in services/) a definition whose every parameter name is commented out
# and whose body is empty or one return.
DIRECT = re.compile(r'cxenv_not_yet\("(\w+)"\)')
DIRECT_FOLDERS = ["cxenv1a", "engine", "hostmsg", "access", "inetconv", "ldap", "services", "tools"]
EMPTY_DEF = re.compile(r'\b(\w+)\(([^;{}()]*)\)\s*(?:const\s*)?\{\s*(?://[^\n]*\n\s*)*(?:return\s+[^;{}]+;)?\s*\}')
NAME_COMMENTED = re.compile(r'/\*\s*\w+\s*\*/')


def ignores_all(params):
    args = [a for a in params.split(",") if a.strip() and a.strip() != "void"]
    return bool(args) and all(NAME_COMMENTED.search(a) for a in args)


def unmarked_stubs():
    """(file, routine) of every stub that does not use the placeholder macro."""
    found = []
    for folder in DIRECT_FOLDERS:
        for dirpath, _, names in sorted(os.walk(os.path.join(SOURCE, folder))):
            for name in sorted(names):
                if not name.endswith(".cpp"):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, SOURCE)
                if rel == os.path.join("cxenv1a", "diag.cpp"):
                    continue  # the answer itself
                text = open(path, encoding="utf-8").read()
                found += [(rel, m.group(1)) for m in DIRECT.finditer(text)]
                if rel.startswith("services" + os.sep):
                    found += [(rel, m.group(1)) for m in EMPTY_DEF.finditer(text) if ignores_all(m.group(2))]
    return found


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
    stubs = unmarked_stubs()
    by_file = {}
    for rel, name in stubs:
        by_file.setdefault(rel, []).append(name)
    for rel, names in by_file.items():
        print(f"{rel}: {len(names)} without the macro")
        print("  " + " ".join(dict.fromkeys(names)))
    print(f"stubs without the placeholder macro: {len(stubs)}")
    for rel, name, owner in bad:
        print(f"MISMATCH {rel}: placeholder {name!r} stands in {owner!r}", file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
