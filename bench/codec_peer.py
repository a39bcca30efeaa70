"""The four codec stages against python3's binascii on the same inputs in the
same run: runs bin/bench_codec (which writes its inputs and its encodings),
times b2a_base64 (with its newline), a2b_base64, b2a_qp and a2b_qp on them,
and prints the MB/s of both and the ratio."""
import binascii
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.environ.get("TOLVANE_BIN", os.path.join(HERE, "..", "build", "bin"))
BENCH = os.path.join(BIN, "bench_codec")
TARGET_RATIO = 4.0
TARGET_BYTES_PER_SECOND = 2e9


def best_rate(fn, data, rounds=3):
    """Bytes per second of the fastest of a few rounds."""
    best = None
    for _ in range(rounds):
        t0 = time.perf_counter()
        fn(data)
        dt = time.perf_counter() - t0
        best = dt if best is None or dt < best else best
    return len(data) / best


def main():
    if not os.path.exists(BENCH):
        print("codec_peer: %s is not built" % BENCH)
        return 1
    with tempfile.TemporaryDirectory() as d:
        env = dict(os.environ, CODEC_BENCH_DUMP=d)
        run = subprocess.run([BENCH, "--benchmark_format=json"] + sys.argv[1:], env=env,
                             stdout=subprocess.PIPE, check=True)
        ours = {b["name"]: b["bytes_per_second"] for b in json.loads(run.stdout)["benchmarks"]}
        read = lambda name: open(os.path.join(d, name), "rb").read()
        random_bytes, text = read("random.bin"), read("text.txt")
        b64, qp = read("b64.txt"), read("qp.txt")
    peers = {
        "BM_Base64Encode": ("b2a_base64", best_rate(binascii.b2a_base64, random_bytes)),
        "BM_Base64Decode": ("a2b_base64", best_rate(binascii.a2b_base64, b64)),
        "BM_QpEncode": ("b2a_qp", best_rate(binascii.b2a_qp, text)),
        "BM_QpDecode": ("a2b_qp", best_rate(binascii.a2b_qp, qp)),
    }
    print("%-16s %10s %-11s %10s %7s" % ("codec", "ours MB/s", "peer", "MB/s", "ratio"))
    for name, (peer, rate) in peers.items():
        mine = ours.get(name)
        if mine is None:
            print("%-16s missing from the benchmark run" % name)
            continue
        ratio = mine / rate
        note = "" if ratio >= TARGET_RATIO and mine >= TARGET_BYTES_PER_SECOND else "  (below target)"
        print("%-16s %10.0f %-11s %10.0f %6.1fx%s" % (name, mine / 1e6, peer, rate / 1e6, ratio, note))
    return 0


sys.exit(main())
