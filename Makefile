# Front door: `make run` builds the program and its tools and runs the
# default example; `make test` builds and runs every test, optimised, under
# ASan + UBSan, on the interpreter's generic path and under TSan. Both first
# install the Debian packages they need that are missing (as root; any other
# user is told the command). Each kind of build has a folder of its own (the
# presets of CMakePresets.json), so that one never breaks another.

SHELL := /bin/bash
.SHELLFLAGS := -o pipefail -c

JOBS ?= $(shell nproc)
EXAMPLE ?= ring
PREFIX ?= /usr/local
RELEASE := build/release
BENCH := build/bench
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60
HARNESSES := image machine dis network compiler
# OFF builds a program that interprets all code, without the compiler of
# hot code and without its assembler, Xbyak: slower, and only when asked.
VMNET_COMPILE ?= ON

# What each target needs, as Debian packages.
DEPS_BUILD := make cmake ninja-build g++ libgtest-dev libedit-dev $(if $(filter ON,$(VMNET_COMPILE)),libxbyak-dev)
DEPS_TEST := $(DEPS_BUILD) libxbyak-dev pkgconf groff-base dpkg-dev file lintian
DEPS_PACKAGE := $(DEPS_BUILD) dpkg-dev file
DEPS_BENCH := $(DEPS_BUILD) libbenchmark-dev
DEPS_FUZZ := $(DEPS_BUILD) clang libclang-rt-14-dev
# The test of vmtrace's page in a browser runs where these are, and is
# skipped elsewhere: `make test` does not ask for them, `make deps` does.
DEPS_BROWSER := chromium nodejs
DEPS := $(sort $(DEPS_TEST) $(DEPS_BENCH) $(DEPS_FUZZ) $(DEPS_BROWSER))
setup = @.ci/setup $(1)

.PHONY: all build run test test-release test-asan test-generic test-tsan bench bench-build fuzz fuzz-run fuzz-smoke \
        install package screenshots deps clean

all: build

# The program, its library and its tools.
PROGRAMS := vmnet vmnet_lib vmasm_tool vmdis vmtrace vmdbg vmnet_man vmnet_debian
build:
	$(call setup,$(DEPS_BUILD))
	cmake --preset release -DVMNET_COMPILE=$(VMNET_COMPILE) >/dev/null
	cmake --build --preset release -j $(JOBS) --target $(PROGRAMS)

run: build
	cd examples/$(EXAMPLE) && ../../$(RELEASE)/vmnet

# The four suites build and run at once, each line of their output as it
# comes, marked with its suite.
test:
	$(call setup,$(DEPS_TEST))
	$(MAKE) --no-print-directory -j4 test-release test-asan test-generic test-tsan MARK=1

# Configures, builds and tests with CMake preset $(1) (CMakePresets.json),
# the options $(2) added.
define suite
	$(call setup,$(DEPS_TEST))
	{ cmake --preset $(1) $(2) >/dev/null && cmake --build --preset $(1) -j $(JOBS) && \
	  ctest --preset $(1) -j $(JOBS); } 2>&1 $(if $(MARK),| sed -u 's/^/$(1)| /')
endef

test-release:
	$(call suite,release,-DVMNET_COMPILE=$(VMNET_COMPILE))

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
	$(call setup,$(DEPS_BENCH))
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
	$(call setup,$(DEPS_FUZZ))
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
	$(call setup,$(DEPS_PACKAGE))
	cd $(RELEASE) && cpack -G DEB

# A picture of each example's run, of a failed run and of a long one, drawn
# by vmtrace and shot in headless Chromium, and the ring example's page,
# into build/screenshots/ (look at them); those shown in docs/ are copied
# there.
screenshots: build
	$(call setup,chromium)
	tests/screenshots.sh $(RELEASE) build/screenshots
	cp build/screenshots/ring.png docs/ring-run.png
	cp build/screenshots/failed.png docs/failed-run.png
	cp build/screenshots/long.png docs/long-run.png
	cp build/screenshots/ring-page.png docs/ring-page.png

# Everything every target needs.
deps:
	$(call setup,$(DEPS))

clean:
	rm -rf build
