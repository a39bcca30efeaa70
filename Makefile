# Front door: `make test` and `make run` work on a fresh machine.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
# One optimised build (-O2 -g, assertions kept) for make run, bench and test.
BUILD_TYPE ?= RelWithDebInfo
# A compiler warning fails the build (WERROR=OFF for a quick local try), so none lands.
WERROR ?= ON
# The build directory is configured again whenever the type or WERROR changes.
BUILD_STAMP := build/.configured-$(BUILD_TYPE)-werror-$(WERROR)

.PHONY: all deps build test run asan tsan fuzz bench clean

all: build

deps:
	@bash scripts/deps.sh

$(BUILD_STAMP):
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTOLVANE_WERROR=$(WERROR) $(CMAKE_FLAGS)
	rm -f build/.configured-*
	touch $@

build: deps $(BUILD_STAMP)
	cmake --build build -j $(JOBS)

test: build
	ctest --test-dir build --output-on-failure -j $(JOBS) --timeout 300

run: build
	@bash scripts/run.sh

build-asan/build.ninja:
	cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=address $(CMAKE_FLAGS)

asan: deps build-asan/build.ninja
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS) --timeout 600

build-tsan/build.ninja:
	cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOLVANE_SANITIZE=thread $(CMAKE_FLAGS)

tsan: deps build-tsan/build.ninja
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j $(JOBS) --timeout 600

# libFuzzer targets built with clang in build-fuzz/, each run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 30
fuzz:
	@bash scripts/deps.sh fuzz
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) bash scripts/fuzz.sh

# The benchmarks of the ordinary build, run once each (never a test).
# Then each peer script (a benchmark against an independent implementation)
# and each benchmark script.
bench: build
	@bash scripts/deps.sh bench
	@for b in build/bin/bench_*; do echo "== $$b"; "$$b" $(BENCH_FLAGS) || exit 1; done
	@for p in bench/*_peer.py; do [ -e "$$p" ] || continue; echo "== $$p"; \
	  TOLVANE_BIN=build/bin python3 "$$p" $(BENCH_FLAGS) || exit 1; done
	@for p in bench/*_bench.py; do [ -e "$$p" ] || continue; echo "== $$p"; \
	  TOLVANE_BIN=build/bin python3 "$$p" $(BENCH_FLAGS) || exit 1; done

clean:
	rm -rf build build-asan build-tsan build-fuzz
