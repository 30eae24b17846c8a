# Entry points: make build | make run | make test | make bench | make format | make clean
.PHONY: all build run test bench mips format clean
JOBS ?= $(shell nproc)

all: build

build:
	@./scripts/deps.sh base
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

# Starts the agent in the foreground; its trace file lands in build/run/.
run: build
	mkdir -p build/run
	cd build/run && exec ../bin/vxagent

test:
	./scripts/test.sh

# Cross-build for the device (big-endian MIPS32) into build-mips/.
mips:
	@./scripts/deps.sh base device
	cmake -S . -B build-mips -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-mips -j $(JOBS)

bench: build
	@./scripts/deps.sh engine
	@if [ -x scripts/bench.sh ]; then ./scripts/bench.sh; else echo "no benchmarks yet"; fi

# Lays out every C/C++ file as .clang-format says (the lint stage checks it).
format:
	@./scripts/deps.sh lint
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-san build-mips build-fuzz build-logs
