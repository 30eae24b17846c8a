#!/usr/bin/env bash
# hwsim-console.sh [quorhwtst arguments...]
#
# Runs quorhwtst against the simulated MoCA driver and chips (libhwsim.so)
# without touching the machine's files: in a private mount namespace a tmpfs
# on /etc/mocaf holds ".iface.cfg" naming the simulated device node. Needs
# root (unshare, mount).
#
#   HWSIM_NODE  the simulated node, a regular file whose path has no "en"
#               (default /tmp/hwsim-vemo); it keeps the simulated hardware
#               from one run to the next, delete it for a power-on state
#   VX_BUILD    build folder with bin/quorhwtst and lib/libhwsim.so
#               (default build/ of this tree)
#   VX_EMU      command that runs programs of that build (e.g. "qemu-mips -L
#               /usr/mips-linux-gnu" for the device build)
# Installed as <prefix>/bin/hwsim-console (package vexil-sim), it preloads
# <prefix>/lib/vexil/libhwsim.so into <prefix>/sbin/quorhwtst, or else into
# the quorhwtst found on PATH.
# HWSIM_LOG and HWSIM_FAULT pass through to the simulator (see hwsim.h).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${VX_BUILD:-}" ] && [ -f "$here/../lib/vexil/libhwsim.so" ]; then
  lib=$(cd "$here/../lib/vexil" && pwd)/libhwsim.so
  console=$here/../sbin/quorhwtst
  [ -x "$console" ] || console=$(PATH=$PATH:/usr/local/sbin:/usr/sbin command -v quorhwtst) ||
    { echo "hwsim-console: quorhwtst not found" >&2; exit 2; }
else
  build=$(cd "${VX_BUILD:-$here/../../build}" && pwd)
  lib=$build/lib/libhwsim.so console=$build/bin/quorhwtst
fi
node=${HWSIM_NODE:-/tmp/hwsim-vemo}
case "$node" in
  *en*) echo "hwsim-console.sh: HWSIM_NODE must not contain \"en\" (it would be taken for a network interface)" >&2
        exit 2 ;;
esac
[ -e "$node" ] || : >"$node"
node=$(readlink -f "$node")
scratch=$(mktemp -d /tmp/hwsim-ns.XXXXXX)
trap 'rmdir "$scratch" 2>/dev/null || true' EXIT
rc=0
unshare -m --propagation private -- bash -c '
  set -e
  scratch=$1 node=$2 lib=$3 console=$4; shift 4
  mount -t tmpfs tmpfs "$scratch"
  if [ ! -d /etc/mocaf ]; then
    mkdir "$scratch/upper" "$scratch/work"
    mount -t overlay overlay -o "lowerdir=/etc,upperdir=$scratch/upper,workdir=$scratch/work" /etc
    mkdir /etc/mocaf
  fi
  mount -t tmpfs tmpfs /etc/mocaf
  printf %s "$node" >/etc/mocaf/.iface.cfg
  if [ -n "${VX_EMU:-}" ]; then
    QEMU_SET_ENV=LD_PRELOAD=$lib exec $VX_EMU "$console" "$@"
  fi
  LD_PRELOAD=$lib exec "$console" "$@"
' hwsim-console "$scratch" "$node" "$lib" "$console" "$@" || rc=$?
exit $rc
