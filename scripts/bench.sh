#!/usr/bin/env bash
# make bench: the engine side by side with iperf3 on the same path.
#
# Two vxagent processes in private network namespaces joined by a veth pair
# (10.99.1.1 <-> 10.99.1.2, addresses that exist only there); the test
# controller drives them through build/bench/bench_engine, and iperf3 runs
# between the same two namespaces. Figures:
#   TCP throughput: agent Send (256 KiB payload windows) -> agent Receive with
#     validation, as a ratio to iperf3's TCP throughput;
#   paced UDP accuracy at 1, 10 and 100 Mbit/s over 5 s (achieved/configured);
#   GetTime round-trip latency.
# Then the runtime micro-benchmarks, when built.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
bin="$top/build/bin"
bench="$top/build/bench"

if [ "${1:-}" != --inside ]; then
  "$top/scripts/deps.sh"
  command -v iperf3 >/dev/null || { echo "bench: iperf3 is not installed" >&2; exit 1; }
  cmake --build "$top/build" --target vxagent bench_engine >/dev/null
  "$top/scripts/in-ns.sh" --net -- "$0" --inside
  if [ -x "$bench/bench_runtime" ]; then
    echo "== runtime micro-benchmarks (bench/runtime)"
    "$bench/bench_runtime" --benchmark_min_time=0.2
  fi
  exit 0
fi

# ---- inside the first namespace (A) ----
work=$(mktemp -d /tmp/vxbench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/a" "$work/b"
# Namespace B: waits for its end of the veth pair, then runs agent B.
unshare -n -- sh -c "ip link set lo up; while ! ip link show vxbb >/dev/null 2>&1; do sleep 0.05; done;
  ip addr add 10.99.1.2/24 dev vxbb; ip link set vxbb up; cd '$work/b'; exec '$bin/vxagent'" >"$work/b/out.txt" 2>&1 &
bpid=$!
pids+=("$bpid")
sleep 0.2
ip link add vxba type veth peer name vxbb netns "$bpid"
ip addr add 10.99.1.1/24 dev vxba
ip link set vxba up
(cd "$work/a" && exec "$bin/vxagent") >"$work/a/out.txt" 2>&1 &
pids+=("$!")

wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/$1/$2") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "bench: nothing listens on $1:$2" >&2
  exit 1
}
wait_port 10.99.1.1 51234
wait_port 10.99.1.2 51234
sleep 0.3  # the probes were controllers too: let the agents listen again

echo "== engine: agent 10.99.1.1 -> agent 10.99.1.2 (veth)"
"$bench/bench_engine" 10.99.1.1 10.99.1.2 5 | tee "$work/engine.txt"

echo "== iperf3 on the same path"
nsenter -t "$bpid" -n iperf3 -s -D -1 --logfile "$work/iperf-s1.txt"
sleep 0.3
iperf3 -c 10.99.1.2 -t 5 -J >"$work/iperf-tcp.json"
for rate in 1 10 100; do
  nsenter -t "$bpid" -n iperf3 -s -D -1 --logfile "$work/iperf-s.txt"
  sleep 0.3
  iperf3 -c 10.99.1.2 -u -b "${rate}M" -l 1000 -t 5 -J >"$work/iperf-udp$rate.json"
done

python3 - "$work" <<'PY'
import json, os, sys
w = sys.argv[1]
eng = dict(l.split() for l in open(os.path.join(w, "engine.txt")) if l.strip())
def iperf(name, key):
    j = json.load(open(os.path.join(w, name)))
    return j["end"][key]
tcp_iperf = iperf("iperf-tcp.json", "sum_received")["bits_per_second"] / 1e6
tcp_agent = float(eng["tcp_mbit"])
print()
print("%-34s %12s %12s %8s" % ("figure", "vxagent", "iperf3", "ratio"))
print("%-34s %12.1f %12.1f %8.3f" % ("TCP throughput, Mbit/s", tcp_agent, tcp_iperf, tcp_agent / tcp_iperf))
print("%-34s %12s" % ("TCP windows failing validation", eng["tcp_invalid"]))
raw = float(eng["tcpraw_mbit"])
print("%-34s %12.1f %12.1f %8.3f" % ("TCP throughput unvalidated, Mbit/s", raw, tcp_iperf, raw / tcp_iperf))
for rate in (1, 10, 100):
    s = iperf("iperf-udp%d.json" % rate, "sum")
    ip_ach = s["bits_per_second"] / (rate * 1e6)
    print("%-34s %12.4f %12.4f" % ("UDP %d Mbit/s: achieved/configured" % rate, float(eng["udp%d_achieved_ratio" % rate]), ip_ach))
    print("%-34s %12.4f %12.4f" % ("UDP %d Mbit/s: received share" % rate, float(eng["udp%d_received_ratio" % rate]), 1 - s.get("lost_percent", 0) / 100))
print("%-34s %12s" % ("GetTime round trip median, us", eng["gettime_median_us"]))
print("%-34s %12s" % ("GetTime round trip p99, us", eng["gettime_p99_us"]))
PY
