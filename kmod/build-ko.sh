#!/usr/bin/env bash
# build-ko.sh OUTDIR [KDIR [make args...]]
# Builds OUTDIR/ethdbg.ko with kbuild in OUTDIR/obj (a copy of the sources,
# so the source folder stays clean). KDIR defaults to the tree that Debian's
# linux-headers-amd64 brings in.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=$1; shift
kdir=${1:-}
[ $# -gt 0 ] && shift
if [ -z "$kdir" ]; then
  rel=$("$here/headers-release.sh") || { echo "build-ko: no kernel headers (linux-headers-amd64)" >&2; exit 1; }
  kdir=/usr/src/linux-headers-$rel
fi
obj=$out/obj
mkdir -p "$obj"
for f in ethdbg.c Kbuild Makefile; do
  cmp -s "$here/$f" "$obj/$f" || cp "$here/$f" "$obj/$f"
done
# Without the kernel's vmlinux kbuild skips BTF for the module and says so.
make -s -C "$kdir" M="$obj" "$@" modules 2>&1 | { grep -v '^Skipping BTF generation' || true; }
[ "${PIPESTATUS[0]}" = 0 ] || exit 1
cp "$obj/ethdbg.ko" "$out/ethdbg.ko"
