#!/usr/bin/env bash
# in-ns.sh [--net] [--mount] -- command...
# Runs a test command in private namespaces: --net gives it its own network
# stack with only loopback (up), --mount its own mount table (private
# propagation) so it may mount tmpfs over /tmp, /dev, /etc/... freely.
set -euo pipefail
net=0; mnt=0
while [ $# -gt 0 ]; do
  case "$1" in
    --net) net=1; shift ;;
    --mount) mnt=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
if [ "${VX_IN_NS:-}" = 1 ] || { [ $net = 0 ] && [ $mnt = 0 ]; }; then
  if [ "${VX_IN_NS:-}" = 1 ] && [ $net = 1 ]; then ip link set lo up; fi
  exec "$@"
fi
args=()
[ $net = 1 ] && args+=(-n)
[ $mnt = 1 ] && args+=(-m --propagation private)
me=$(readlink -f "$0")
fl=()
[ $net = 1 ] && fl+=(--net)
[ $mnt = 1 ] && fl+=(--mount)
VX_IN_NS=1 exec unshare "${args[@]}" -- "$me" "${fl[@]}" -- "$@"
