"""Full-width katakana of the stand-in against NFKC (Python's unicodedata).

Every half-width katakana, alone and followed by each voicing mark, must
give NFKC's single character; lone voicing marks give the spacing forms,
which the Japanese code page holds (NFKC's combining marks it lacks); a
joined form the code page lacks is not joined."""
import os
import subprocess
import sys
import unicodedata

probe = os.path.join(os.environ.get("TOLVANE_BIN", "build/bin"), "hosttext-probe")
proc = subprocess.Popen([probe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def ask(line):
    proc.stdin.write(line + "\n")
    proc.stdin.flush()
    return proc.stdout.readline().split()


def can_encode(ch):
    try:
        return len(ch.encode("cp932")) == 2
    except UnicodeEncodeError:
        return False


ask("lang 1a")
failures = []
LONE = {0xFF9E: 0x309B, 0xFF9F: 0x309C}
for i in range(63):
    ch = chr(0xFF61 + i)
    for mark in (0, 61, 62):
        used, uni = ask(f"zen {0x0B00 + i:x} {0x0B00 + mark if mark else 0:x}")
        joined = unicodedata.normalize("NFKC", ch + chr(0xFF61 + mark)) if mark else ""
        if mark and len(joined) == 1 and can_encode(joined):
            want = ("2", ord(joined))
        else:
            want = ("1", LONE.get(ord(ch), ord(unicodedata.normalize("NFKC", ch))))
        if (used, int(uni, 16)) != want:
            failures.append((hex(0xFF61 + i), mark, used, uni, want))
proc.stdin.close()
proc.wait()
if failures:
    print("mismatches:", failures)
    sys.exit(1)
print("ok")
