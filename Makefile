# Front door: `make run` runs the default example, `make test` runs every
# test in the optimised and in the sanitizer build.

JOBS ?= $(shell nproc)
GENERATOR := $(if $(shell command -v ninja),-G Ninja,)
EXAMPLE ?= ring
RELEASE := build/release
ASAN := build/asan

.PHONY: all build run test test-release test-asan bench fuzz fuzz-run clean

all: build

build:
	cmake -S . -B $(RELEASE) $(GENERATOR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(RELEASE) -j $(JOBS)

run: build
	cd examples/$(EXAMPLE) && ../../$(RELEASE)/vmnet

test: test-release test-asan

test-release: build
	ctest --test-dir $(RELEASE) --output-on-failure -j $(JOBS)

test-asan:
	cmake -S . -B $(ASAN) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMNET_SANITIZE=ON >/dev/null
	cmake --build $(ASAN) -j $(JOBS)
	ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)

clean:
	rm -rf build
