# Front door: `make run` runs the default example, `make test` runs every
# test in the optimised and in the sanitizer build.

JOBS ?= $(shell nproc)
GENERATOR := $(if $(shell command -v ninja),-G Ninja,)
EXAMPLE ?= ring
RELEASE := build/release
ASAN := build/asan
FUZZ := build/fuzz
FUZZ_SECONDS ?= 60

GENERIC := build/generic

.PHONY: all build run test test-release test-asan test-generic bench fuzz fuzz-run clean

all: build

build:
	cmake -S . -B $(RELEASE) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(RELEASE) -j $(JOBS)

run: build
	cd examples/$(EXAMPLE) && ../../$(RELEASE)/vmnet

test: test-release test-asan test-generic

test-release: build
	ctest --test-dir $(RELEASE) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMNET_SANITIZE=ON >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)

# The whole suite again with every instruction on the interpreter's generic
# path: a second reference for the specialised handlers.
test-generic:
	cmake -S . -B $(GENERIC) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVMNET_GENERIC_DISPATCH=ON >/dev/null
	cmake --build $(GENERIC) -j $(JOBS)
	ctest --test-dir $(GENERIC) --output-on-failure -j $(JOBS)

# Microbenchmarks, the far-cell map comparison, then the whole runs.
bench:
	cmake -S . -B $(RELEASE) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release -DVMNET_BENCH=ON >/dev/null
	cmake --build $(RELEASE) -j $(JOBS)
	$(RELEASE)/bench/micro --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
	$(RELEASE)/bench/maps
	$(RELEASE)/bench/wholerun --repeat 5

# libFuzzer harnesses (clang): `make fuzz-run FUZZ_SECONDS=600` runs each
# for that long, keeping what it finds in fuzz/corpus-*.
fuzz:
	CXX=clang++ cmake -S . -B $(FUZZ) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMNET_FUZZ=ON -DVMNET_TESTS=OFF >/dev/null
	cmake --build $(FUZZ) -j $(JOBS)

fuzz-run: fuzz
	for h in image machine dis; do \
	  mkdir -p fuzz/corpus-$$h && \
	  $(FUZZ)/fuzz/fuzz_$$h fuzz/corpus-$$h fuzz/seeds/$$h -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 || exit 1; \
	done

clean:
	rm -rf build
