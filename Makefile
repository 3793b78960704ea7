# Entry points; see README.md.
.PHONY: setup build test release bench fuzz clean

JOBS ?= $(shell nproc)

setup:
	./scripts/setup.sh

build: setup
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)

test: build
	ctest --preset debug -j $(JOBS)

release: setup
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

bench: release
	./scripts/run-benchmarks.sh build/release

# Long fuzzing runs, not part of the tests: FUZZ_MINUTES per target (default 1).
fuzz: setup
	./scripts/fuzz.sh

clean:
	rm -rf build/debug build/release build/fuzz
