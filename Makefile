# Front door. `make test` and `make run` set everything up on a fresh Debian machine.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-san test test-release test-san bench fuzz run clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

build-san: deps
	cmake -S . -B build-san -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONVAR_SANITIZE=ON $(CMAKE_FLAGS)
	cmake --build build-san -j $(JOBS)

test-release: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-san: build-san
	cd build-san && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)

test: test-release test-san

bench: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVAR_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b" --benchmark_min_time=0.2 || exit 1; done

run: build
	@scripts/run-demo.sh

clean:
	rm -rf build build-san build-fuzz
