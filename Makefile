# Entry points; see README.md.
.PHONY: setup build test release bench clean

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

clean:
	rm -rf build/debug build/release
