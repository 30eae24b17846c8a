# Entry points: make build | make run | make test | make bench | make format | make clean
#               make install | make package | make device
.PHONY: all build run test bench mips device format clean install package
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local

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

# Installs the host build (device programs, libquor, host tools, simulators)
# under PREFIX; DESTDIR=DIR stages the tree in DIR instead.
install: build
	DESTDIR='$(DESTDIR)' cmake --install build --prefix '$(PREFIX)'

# Debian packages into build-pkg/: vexil-tools and vexil-sim from the host
# build, vexil-device (mips) from the device build.
package: build mips
	@./scripts/deps.sh pkg
	rm -rf build-pkg
	cpack --config build/CPackConfig.cmake -B $(CURDIR)/build-pkg/host
	cpack --config build-mips/CPackConfig.cmake -B $(CURDIR)/build-pkg/device
	mv build-pkg/host/*.deb build-pkg/device/*.deb build-pkg/
	rm -rf build-pkg/host build-pkg/device
	@ls -1 build-pkg

# The emulated device: a big-endian MIPS kernel (built once, cached in
# ~/.cache/vexil-device), the device programs, ethdbg.ko and our init in an
# initramfs (build-device/), booted under qemu-system-mips on this terminal.
# vxagent answers on 127.0.0.1:51234; type "poweroff" (or Ctrl-A x) to end.
device:
	@./scripts/deps.sh base device device-vm
	./scripts/device/image.sh
	./scripts/device/boot.sh

bench: build
	@./scripts/deps.sh engine
	@if [ -x scripts/bench.sh ]; then ./scripts/bench.sh; else echo "no benchmarks yet"; fi

# Lays out every C/C++ file as .clang-format says (the lint stage checks it).
format:
	@./scripts/deps.sh lint
	git ls-files '*.c' '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build build-san build-mips build-fuzz build-logs build-pkg build-device
