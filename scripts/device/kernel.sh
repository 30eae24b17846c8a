#!/usr/bin/env bash
# kernel.sh: prints the folder holding the emulated device's kernel, building
# it first when the cache lacks it.
#
# The kernel is Debian's linux-source-6.1 cross-built with mips-linux-gnu-
# from allnoconfig plus scripts/device/kernel.config. It lives outside the
# checkout, in $VX_DEVICE_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/vexil-device),
# under <source package version>-<hash of the configuration and the recipe
# number below>, so a second run, from any checkout, reuses it. The folder holds:
#   vmlinux     the kernel qemu-system-mips boots
#   obj/        the configured, built tree that modules are built against
#   build.log   the build's output
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fragment=$here/kernel.config
tarball=/usr/src/linux-source-6.1.tar.xz
jobs=${VX_JOBS:-$(nproc)}
recipe=1  # raise when a change below makes earlier builds unfit

die() { echo "device kernel: $*" >&2; exit 1; }

[ -r "$tarball" ] || die "$tarball is missing (package linux-source-6.1)"
command -v mips-linux-gnu-gcc >/dev/null || die "mips-linux-gnu-gcc is missing (package gcc-mips-linux-gnu)"
version=$(dpkg-query -W -f='${Version}' linux-source-6.1 2>/dev/null) || die "linux-source-6.1 is not installed"
hash=$( (cat "$fragment"; echo "recipe $recipe") | sha256sum | cut -c1-12)
cache=${VX_DEVICE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vexil-device}
dir=$cache/$version-$hash
mkdir -p "$cache"

# One build at a time per cache; whoever waits reuses the result.
exec 9>"$cache/.lock"
flock 9
if [ -s "$dir/vmlinux" ]; then echo "$dir"; exit 0; fi

# The tree is built in place (kbuild records absolute paths); vmlinux at the
# top is copied last and marks a finished build.
tmp=$dir
rm -rf "$tmp"
mkdir -p "$tmp"
log=$tmp/build.log
echo "device kernel: building Linux $version for malta (big-endian) in $dir (a few minutes; log: $dir/build.log)" >&2
tar -C "$tmp" -xf "$tarball" || die "cannot unpack $tarball"
src=$tmp/linux-source-6.1
kmake() { make -C "$src" O="$tmp/obj" ARCH=mips CROSS_COMPILE=mips-linux-gnu- "$@"; }
kmake KCONFIG_ALLCONFIG="$fragment" allnoconfig >"$log" 2>&1 || { tail -n 30 "$log" >&2; die "configuration failed"; }

# Every option of the fragment must have survived: a typo or an unmet
# dependency would otherwise go unnoticed until the guest fails.
missing=$(grep -E '^CONFIG_' "$fragment" | while read -r line; do
  grep -qxF "$line" "$tmp/obj/.config" || echo "$line"
done)
[ -z "$missing" ] || die "options not taken by the kernel configuration: $(echo $missing)"

kmake -j "$jobs" vmlinux modules >>"$log" 2>&1 || { tail -n 30 "$log" >&2; die "build failed (see $log)"; }
cp "$tmp/obj/vmlinux" "$tmp/vmlinux.part"
mv "$tmp/vmlinux.part" "$tmp/vmlinux"
echo "$dir"
