#!/usr/bin/env bash
# The whole suite, stage by stage, ending with one summary line per stage:
#   lint      format and layer checks of the source tree
#   host      plain host build, unit and end-to-end tests
#   sanitize  the same tests built with ASan + UBSan
#   mips      the device build (big-endian MIPS32) under qemu-mips
#   fuzz      each libFuzzer target for a bounded time (clang)
#   kmod      the kernel module booted on a real kernel under qemu-system
#   device    every device program on the emulated device: a big-endian MIPS
#             kernel booted under qemu-system-mips (scripts/device/)
# A stage whose toolchain cannot be had is reported as skipped. Exit status
# is non-zero when any stage fails.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=${VX_JOBS:-$(nproc)}
only=${VX_STAGES:-lint host sanitize mips fuzz kmod device}
logdir="$top/build-logs"
mkdir -p "$logdir"
summary=()
failed=0

have() { command -v "$1" >/dev/null 2>&1; }

# configure DIR ARGS...: configure and build; returns non-zero on failure.
build_dir() {
  local dir=$1 target=$2; shift 2
  cmake -S "$top" -B "$dir" -G Ninja "$@" >"$logdir/$(basename "$dir").configure.log" 2>&1 &&
    cmake --build "$dir" -j "$jobs" ${target:+--target $target} >"$logdir/$(basename "$dir").build.log" 2>&1
}

# stage NAME DIR CTEST-ARGS...: runs ctest and records "NAME: P passed, F failed".
run_ctest() {
  local name=$1 dir=$2; shift 2
  local log="$logdir/$name.ctest.log"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 "$@" >"$log" 2>&1
  local rc=$?
  local line total nfail
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    if grep -q 'No tests were found' "$log"; then
      summary+=("$name: skipped (no tests in this stage)"); return 0
    fi
    summary+=("$name: 0 passed, 1 failed (ctest did not finish, see $log)"); failed=1; return 1
  fi
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  nfail=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  summary+=("$name: $((total - nfail)) passed, $nfail failed")
  tail -n 40 "$log" | grep -E 'Failed|\*\*\*|Timeout|Exception' | head -n 30
  if [ "$rc" != 0 ] || [ "$nfail" != 0 ]; then failed=1; return 1; fi
  return 0
}

build_fail() {
  summary+=("$1: 0 passed, 1 failed (build failed, see $logdir/$(basename "$2").build.log)")
  failed=1
  tail -n 30 "$logdir/$(basename "$2").build.log" 2>/dev/null || tail -n 30 "$logdir/$(basename "$2").configure.log"
}

echo "== installing missing packages"
"$top/scripts/deps.sh"

for stage in $only; do
  echo "== stage $stage"
  case $stage in
    lint)
      log="$logdir/lint.log"
      "$top/scripts/lint.sh" >"$log" 2>&1
      line=$(tail -n 1 "$log")
      case $line in lint:*) summary+=("$line") ;; *) summary+=("lint: 0 passed, 1 failed (see $log)") ;; esac
      grep -v '^lint:' "$log" | head -n 30
      [ "${line##* }" = failed ] && [ "$(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$line")" = 0 ] || failed=1 ;;
    host)
      if build_dir "$top/build" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
        run_ctest host "$top/build" -LE 'kmod|fuzz'
      else build_fail host "$top/build"; fi ;;
    sanitize)
      if build_dir "$top/build-san" "" -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON; then
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
          run_ctest sanitize "$top/build-san" -LE 'kmod|fuzz|nosan'
      else build_fail sanitize "$top/build-san"; fi ;;
    mips)
      if ! have mips-linux-gnu-g++ || ! have qemu-mips; then
        summary+=("mips: skipped (mips-linux-gnu-g++ or qemu-mips not installable)")
      elif build_dir "$top/build-mips" "" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
             -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mips-linux-gnu.cmake"; then
        run_ctest mips "$top/build-mips" -LE 'kmod|fuzz|nomips'
      else build_fail mips "$top/build-mips"; fi ;;
    fuzz)
      if ! have clang++-14 && ! have clang++; then
        summary+=("fuzz: skipped (clang not installable)")
      else
        cxx=$(command -v clang++-14 || command -v clang++); cc=$(command -v clang-14 || command -v clang)
        if build_dir "$top/build-fuzz" fuzzers -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVX_FUZZ=ON \
             -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc"; then
          run_ctest fuzz "$top/build-fuzz" -L fuzz
        else build_fail fuzz "$top/build-fuzz"; fi
      fi ;;
    kmod)
      if [ -d "$top/build" ]; then run_ctest kmod "$top/build" -L kmod
      else summary+=("kmod: skipped (no host build)"); fi ;;
    device)
      # The image needs the device build (built here when the mips stage did
      # not run) and vxctl from the host build; the kernel is cached outside
      # the tree (scripts/device/kernel.sh).
      log="$logdir/device.log"
      if ! have mips-linux-gnu-g++ || ! have qemu-system-mips || [ ! -r /usr/src/linux-source-6.1.tar.xz ]; then
        summary+=("device: skipped (mips-linux-gnu-g++, qemu-system-mips or linux-source-6.1 not installable)")
      elif ! build_dir "$top/build" vxctl_cli -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
        build_fail device "$top/build"
      elif ! "$top/scripts/device/image.sh" "$top/build-device" >"$log" 2>&1; then
        summary+=("device: 0 passed, 1 failed (image build failed, see $log)"); failed=1
        tail -n 30 "$log"
      else
        "$top/scripts/in-ns.sh" --net -- python3 "$top/tests/device/device_test.py" \
          "$top/build-device" "$top/build/bin/vxctl" "$logdir/device.serial.log" >>"$log" 2>&1
        line=$(tail -n 1 "$log")
        case $line in device:*) summary+=("$line") ;; *) summary+=("device: 0 passed, 1 failed (see $log)") ;; esac
        grep -A3 '^FAIL' "$log" | head -n 40
        [ "$(sed -E 's/.* ([0-9]+) failed/\1/' <<<"$line")" = 0 ] || failed=1
      fi ;;
  esac
done

echo
echo "== summary"
printf '%s\n' "${summary[@]}"
exit $failed
