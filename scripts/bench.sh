#!/usr/bin/env bash
# make bench: vxagent side by side with iperf3 on the same path.
#
# bench/sidebyside.py runs in a private network namespace and makes a second
# one joined to it by a veth pair; two agents driven by the real vxctl CLI,
# and iperf3 between the same namespaces, give the goal table: UDP receive
# capacity (1472 and 200 bytes, two agents and one agent as both ends),
# unpaced UDP send rate, TCP with validation, paced rate accuracy, receiver
# CPU per datagram and per byte. Then the runtime micro-benchmarks.
#
# BENCH_SECONDS sets the length of one trial (default 2); extra arguments go
# to the driver (for example: trial --rate 100e6 --size 1472 --bursts).
# `bench.sh profile [--out DIR]` instead profiles the UDP receive path
# (bench/profile.py: callgrind, perf, arrival bursts, drops per rate).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bench="$top/build/bench"

"$top/scripts/deps.sh" base engine
command -v iperf3 >/dev/null || { echo "bench: iperf3 is not installed" >&2; exit 1; }
cmake --build "$top/build" --target vxagent vxctl >/dev/null
if [ "${1:-}" = profile ]; then
  shift
  exec python3 "$top/bench/profile.py" "$top/build" "$@"
fi
"$top/scripts/in-ns.sh" --net -- python3 "$top/bench/sidebyside.py" "$top/build" "$@"
if [ $# -eq 0 ] && [ -x "$bench/bench_runtime" ]; then
  echo
  echo "== runtime micro-benchmarks (bench/runtime)"
  "$bench/bench_runtime" --benchmark_min_time=0.2
fi
