# Front door. `make test` and `make run` set everything up on a fresh Debian machine.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build build-san test test-release test-san test-windows windows bench fuzz run clean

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

# build-win32/Sonvar.dll, cross-built for 32-bit Windows; its type library is the one the Linux
# build's generator writes, so the Linux build comes first.
windows: build
	cmake -S . -B build-win32 -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
	  -DSONVAR_HOST_TLB=$(CURDIR)/build/Sonvar.tlb -DSONVAR_HOST_BUILD=$(CURDIR)/build $(CMAKE_FLAGS)
	cmake --build build-win32 -j $(JOBS)

# The Windows module's suites under Wine (a private prefix in build-win32, headless).
test-windows: windows
	cd build-win32 && ctest --output-on-failure

test: test-release test-san fuzz test-windows

bench: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DSONVAR_BENCH=ON $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)
	@for b in build/bench/bench_*; do [ -x "$$b" ] && "$$b" --benchmark_min_time=0.2 || exit 1; done

# libFuzzer targets, clang only: every library instrumented, each target run for FUZZ_SECONDS.
FUZZ_SECONDS ?= 20
FUZZ_DIR ?= build-fuzz
FUZZ_FLAGS := -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSONVAR_FUZZ=ON \
	  -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" $(CMAKE_FLAGS)
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	tests/fuzz/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

run: build
	@scripts/run-demo.sh

# `make install PREFIX=/opt/sonvar`: bin/, lib/sonvar/, lib/ladspa/, lib/lv2/, share/ under PREFIX.
PREFIX ?= /usr/local
install: build
	cmake --install build --prefix $(PREFIX)

clean:
	rm -rf build build-san build-fuzz build-win32
