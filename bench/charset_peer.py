"""The charset converters against iconv(3) and python3's codecs on the same
corpora in the same run: runs bin/bench_charset (which times ours and iconv
and writes its corpora), times python3's decode and encode on them, and
prints MB/s of the charset's bytes for each and a ratio line, ours over
iconv."""
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("TOLVANE_BIN", os.path.join(HERE, "..", "build", "bin"))
BENCH = os.path.join(BIN, "bench_charset")
CODECS = {"ISO-8859-1": "latin-1", "ISO-8859-5": "iso8859_5", "KOI8-R": "koi8_r", "WINDOWS-1251": "cp1251",
          "ISO-8859-7": "iso8859_7", "ISO-2022-JP": "iso2022_jp", "CP932": "cp932", "EUC-JP": "euc_jp",
          "EUC-KR": "euc_kr", "ISO-2022-KR": "iso2022_kr", "GB2312": "gb2312", "ISO-2022-CN": None, "BIG5": "big5"}
TARGET_RATIO = 1.0


def best_rate(fn, size, rounds=2):
    best = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        best = dt if best is None or dt < best else best
    return size / best


def main():
    if not os.path.exists(BENCH):
        print("charset_peer: %s is not built" % BENCH)
        return 1
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, CHARSET_BENCH_DUMP=d)
        run = subprocess.run([BENCH, "--benchmark_format=json"] + sys.argv[1:], env=env,
                             stdout=subprocess.PIPE, check=True)
        rates = {b["name"]: b["bytes_per_second"] for b in json.loads(run.stdout)["benchmarks"]}
        print("%-22s %10s %10s %10s %7s" % ("row", "ours MB/s", "iconv", "python", "ratio"))
        for name, codec in CODECS.items():
            data = open(os.path.join(d, name + ".bin"), "rb").read()
            text = open(os.path.join(d, name + ".utf8"), "rb").read().decode()
            for way in ("In", "Out"):
                ours, peer = rates.get(f"BM_{way}/{name}"), rates.get(f"BM_Iconv{way}/{name}")
                if ours is None or peer is None:
                    continue
                py = 0.0
                if codec:
                    if way == "In":
                        py = best_rate(lambda: data.decode(codec), len(data))
                    else:
                        py = best_rate(lambda: text.encode(codec), len(data))
                ratio = ours / peer
                note = "" if ratio >= TARGET_RATIO else "  (below target)"
                print("%-22s %10.0f %10.0f %10.0f %6.2fx%s" % (f"{way} {name}", ours / 1e6, peer / 1e6, py / 1e6,
                                                               ratio, note))
                print("ratio %s %s %.2f" % (way.lower(), name, ratio))
            det = rates.get(f"BM_Detect/{name}")
            if det:
                print("%-22s %10.0f" % (f"Detect {name}", det / 1e6))
    return 0


sys.exit(main())
