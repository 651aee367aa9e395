# Thin front door over the CMake presets; see README.md.
JOBS ?= $(shell nproc)

.PHONY: all build build-asan test test-default test-asan run bench clean

all: build

build:
	cmake --preset default
	cmake --build --preset default -j $(JOBS)

build-asan:
	cmake --preset asan
	cmake --build --preset asan -j $(JOBS)

test-default: build
	ctest --preset default -j $(JOBS)

test-asan: build-asan
	ctest --preset asan -j $(JOBS)

# Every test, in the optimised build and under the sanitizers.
test: test-default test-asan

run: build
	tools/run-main

# Kernel and runtime speed as fractions of this machine's limits.
bench: build
	build/default/bench/kernel_bench
	build/default/bench/decode_bench --format q8
	build/default/bench/decode_bench --format q8 --threads 2
	build/default/bench/decode_bench --format q4
	build/default/bench/decode_bench --format q4 --threads 2

clean:
	rm -rf build
