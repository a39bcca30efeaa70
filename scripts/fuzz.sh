#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (build-fuzz/) and runs each
# for FUZZ_SECONDS (default 30), starting from its seed corpus. New inputs go
# to build-fuzz/corpus/<target>/ (the checked-in seeds stay as they are);
# crashes land in build-fuzz/crash/. FUZZ_TARGETS picks targets by name.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${FUZZ_SECONDS:-30}
jobs=${JOBS:-$(nproc)}
if [ ! -f build-fuzz/build.ninja ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DTOLVANE_SANITIZE=fuzzer ${CMAKE_FLAGS:-}
fi
cmake --build build-fuzz -j "$jobs"
targets=${FUZZ_TARGETS:-$(ls fuzz/*_fuzz.cpp | sed 's#.*/##; s#_fuzz\.cpp$##')}
mkdir -p build-fuzz/crash
status=0
for t in $targets; do
  mkdir -p "build-fuzz/corpus/$t"
  echo "== $t (${secs}s)"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "build-fuzz/bin/fuzz_$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="build-fuzz/crash/$t-" "build-fuzz/corpus/$t" "fuzz/corpus/$t"; then
    echo "== $t: FAILED (see build-fuzz/crash/)"
    status=1
  fi
done
exit $status
