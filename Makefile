# Front door: `make run` builds the program and runs the default example;
# `make test` builds and runs every test, optimised, under ASan + UBSan and
# on the interpreter's generic path. Each kind of build has a folder of its
# own, so that one never breaks another.

JOBS ?= $(shell nproc)
EXAMPLE ?= ring
PREFIX ?= /usr/local
RELEASE := build/release
BENCH := build/bench
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60
HARNESSES := image machine dis network compiler

# What every target needs, as Debian packages.
DEPS := make cmake ninja-build g++ pkgconf libxbyak-dev libgtest-dev libbenchmark-dev clang libclang-rt-14-dev \
        groff-base

.PHONY: all build run test test-release test-asan test-generic test-tsan bench bench-build fuzz fuzz-run fuzz-smoke \
        install package screenshots deps clean

all: build

# The program, its library and its tools.
PROGRAMS := vmnet vmnet_lib vmasm_tool vmdis vmtrace
build:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target $(PROGRAMS)

# Only the program.
run:
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS) --target vmnet
	cd examples/$(EXAMPLE) && ../../$(RELEASE)/vmnet

# The four suites build and run at once, each one's output kept together.
test:
	$(MAKE) --no-print-directory -j4 --output-sync=target test-release test-asan test-generic test-tsan

# One line naming the package when an optional dependency is missing.
need = @test -e $(1) || { echo "make $@ needs $(2): apt-get install $(3) (or make deps)"; exit 1; }

# Configures, builds and tests with CMake preset $(1) (CMakePresets.json).
define suite
	$(call need,/usr/include/gtest/gtest.h,GoogleTest,libgtest-dev)
	$(call need,/usr/include/xbyak/xbyak.h,Xbyak (the compiler's assembler),libxbyak-dev)
	cmake --preset $(1) >/dev/null
	cmake --build --preset $(1) -j $(JOBS)
	ctest --preset $(1) -j $(JOBS)
endef

test-release:
	$(call suite,release)

# Under ASan + UBSan, with the compiler of hot code compiling everything a
# run comes to at once, so that the whole suite runs compiled code.
test-asan:
	$(call suite,asan)

# The whole suite again with every instruction on the interpreter's generic
# path (and no compiled code): a second reference for the specialised
# handlers.
test-generic:
	$(call suite,generic)

# The whole suite under ThreadSanitizer with the engine in its stress mode:
# every machine run goes to the worker threads, in short slices, and all
# the code they come to is compiled at once, by whichever thread comes first.
test-tsan:
	$(call suite,tsan)

# Microbenchmarks, the far-cell map comparison, then the whole runs.
bench-build:
	$(call need,/usr/include/benchmark/benchmark.h,Google Benchmark,libbenchmark-dev)
	cmake --preset bench >/dev/null
	cmake --build --preset bench -j $(JOBS)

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
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)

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

# A picture of each example's run, drawn by vmtrace and shot in headless
# Chromium, into build/screenshots/ (look at them).
screenshots: build
	$(call need,/usr/bin/chromium,Chromium,chromium)
	tests/screenshots.sh $(RELEASE) build/screenshots

deps:
	apt-get update
	DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $(DEPS)

clean:
	rm -rf build
