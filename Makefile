# Front door: `make run` builds the program and runs the default example;
# `make test` builds and runs every test, optimised, under ASan + UBSan and
# on the interpreter's generic path. Each kind of build has a folder of its
# own, so that one never breaks another.

JOBS ?= $(shell nproc)
GENERATOR := $(if $(shell command -v ninja),-G Ninja,)
EXAMPLE ?= ring
PREFIX ?= /usr/local
RELEASE := build/release
ASAN := build/asan
GENERIC := build/generic
TSAN := build/tsan
BENCH := build/bench
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60
HARNESSES := image machine dis network compiler

# What every target needs, as Debian packages.
DEPS := make cmake g++ libxbyak-dev libgtest-dev libbenchmark-dev clang libclang-rt-14-dev groff-base

.PHONY: all build run test test-release test-asan test-generic test-tsan bench bench-build fuzz fuzz-run fuzz-smoke \
        install package screenshots deps clean

all: build

# Only the program and its tools: no test framework needed.
build:
	cmake -S . -B $(RELEASE) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVMNET_TESTS=OFF >/dev/null
	cmake --build $(RELEASE) -j $(JOBS)

# Only the program.
run:
	cmake -S . -B $(RELEASE) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVMNET_TESTS=OFF >/dev/null
	cmake --build $(RELEASE) -j $(JOBS) --target vmnet
	cd examples/$(EXAMPLE) && ../../$(RELEASE)/vmnet

# The four suites build and run at once, each one's output kept together.
test:
	$(MAKE) --no-print-directory -j4 --output-sync=target test-release test-asan test-generic test-tsan

# One line naming the package when an optional dependency is missing.
need = @test -e $(1) || { echo "make $@ needs $(2): apt-get install $(3) (or make deps)"; exit 1; }

# Configures build folder $(1) with the options $(2), builds it and runs its
# tests.
define suite
	$(call need,/usr/include/gtest/gtest.h,GoogleTest,libgtest-dev)
	$(call need,/usr/include/xbyak/xbyak.h,Xbyak (the compiler's assembler),libxbyak-dev)
	cmake -S . -B $(1) $(GENERATOR) $(2) >/dev/null
	cmake --build $(1) -j $(JOBS)
	ctest --test-dir $(1) --output-on-failure -j $(JOBS)
endef

test-release:
	$(call suite,$(RELEASE),-DCMAKE_BUILD_TYPE=Release -DVMNET_TESTS=ON)

# Under ASan + UBSan, with the compiler of hot code compiling everything a
# run comes to at once, so that the whole suite runs compiled code.
test-asan:
	$(call suite,$(ASAN),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMNET_SANITIZE=ON -DVMNET_COMPILE_EAGER=ON)

# The whole suite again with every instruction on the interpreter's generic
# path (and no compiled code): a second reference for the specialised
# handlers.
test-generic:
	$(call suite,$(GENERIC),-DCMAKE_BUILD_TYPE=Release -DVMNET_GENERIC_DISPATCH=ON -DVMNET_COMPILE=OFF)

# The whole suite under ThreadSanitizer with the engine in its stress mode:
# every machine run goes to the worker threads, in short slices, and all
# the code they come to is compiled at once, by whichever thread comes first.
test-tsan:
	$(call suite,$(TSAN),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMNET_TSAN=ON -DVMNET_STRESS_ENGINE=ON -DVMNET_COMPILE_EAGER=ON)

# Microbenchmarks, the far-cell map comparison, then the whole runs.
bench-build:
	$(call need,/usr/include/benchmark/benchmark.h,Google Benchmark,libbenchmark-dev)
	cmake -S . -B $(BENCH) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVMNET_TESTS=OFF -DVMNET_BENCH=ON >/dev/null
	cmake --build $(BENCH) -j $(JOBS)

bench: bench-build
	$(BENCH)/bench/micro --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	$(BENCH)/bench/maps
	$(BENCH)/bench/wholerun --repeat 5

# libFuzzer harnesses (clang): `make fuzz-run FUZZ_SECONDS=600` runs each
# for that long, keeping what it finds in fuzz/corpus-*; `make fuzz-smoke`
# runs each for a few seconds.
fuzz:
	$(call need,/usr/bin/clang++,clang,clang libclang-rt-14-dev)
	$(call need,$(shell clang++ -print-file-name=libclang_rt.fuzzer-x86_64.a 2>/dev/null || echo /nonexistent),the fuzzer runtime,libclang-rt-14-dev)
	CXX=clang++ cmake -S . -B $(FUZZ) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMNET_FUZZ=ON -DVMNET_TESTS=OFF >/dev/null
	cmake --build $(FUZZ) -j $(JOBS)

# A random network can hold a machine that computes for ever without ever
# coming back to a state: fuzz_network runs in a child process whose inputs
# that take over 20 s are dropped, not reported (and do not fail the run).
fuzz-run: fuzz
	for h in $(HARNESSES); do \
	  mkdir -p fuzz/corpus-$$h && \
	  extra=$$(test $$h = network && echo "-fork=1 -ignore_timeouts=1 -timeout=20 -timeout_exitcode=0"); \
	  $(FUZZ)/fuzz/fuzz_$$h fuzz/corpus-$$h fuzz/seeds/$$h -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$extra || exit 1; \
	done

fuzz-smoke:
	$(MAKE) fuzz-run FUZZ_SECONDS=5

install: build
	cmake --install $(RELEASE) --prefix $(PREFIX)

# build/release/vmnet_<version>_amd64.deb
package: build
	cd $(RELEASE) && cpack -G DEB

# A picture of each example's run, of a failed run and of a long one, drawn
# by vmtrace and shot in headless Chromium, into build/screenshots/ (look at
# them); those shown in docs/ are copied there.
screenshots: build
	$(call need,/usr/bin/chromium,Chromium,chromium)
	tests/screenshots.sh $(RELEASE) build/screenshots
	cp build/screenshots/ring.png docs/ring-run.png
	cp build/screenshots/failed.png docs/failed-run.png
	cp build/screenshots/long.png docs/long-run.png

deps:
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(DEPS)

clean:
	rm -rf build
