#!/usr/bin/env bash
# image.sh [OUTDIR]: builds the emulated device into OUTDIR (default
# build-device/ of this tree):
#   vmlinux             Linux 6.1 for qemu's malta board, big-endian
#                       (scripts/device/kernel.sh, cached outside the tree)
#   initramfs.cpio.gz   the device's root file system: our /init
#                       (tests/device/init.cpp), the device programs and the
#                       simulators (quord, libhwsim.so) as the device build
#                       (build-mips/, built here if needed) installs them,
#                       ethdbg.ko built against that kernel, and the shared
#                       libraries they need from /usr/mips-linux-gnu/lib
# scripts/device/boot.sh boots it.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=$(mkdir -p "${1:-$top/build-device}" && cd "${1:-$top/build-device}" && pwd)
mips=${VX_MIPS_BUILD:-$top/build-mips}
jobs=${VX_JOBS:-$(nproc)}
sysroot=/usr/mips-linux-gnu
cross=mips-linux-gnu-

die() { echo "device image: $*" >&2; exit 1; }

kernel=$("$top/scripts/device/kernel.sh")
kobj=$kernel/obj

# The device build: the programs and the simulators, installed by the
# install rules (components "device" and "sim") into the root file system.
targets=(vxagent quorcfg quorrst quormem quorfwupd quorhwtst mtdcfg quor quord hwsim)
if [ ! -f "$mips/build.ninja" ]; then
  cmake -S "$top" -B "$mips" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$top/cmake/mips-linux-gnu.cmake" >"$out/mips.configure.log" 2>&1 ||
    die "configuring the device build failed (see $out/mips.configure.log)"
fi
cmake --build "$mips" -j "$jobs" --target "${targets[@]}" >"$out/mips.build.log" 2>&1 ||
  die "device build failed (see $out/mips.build.log)"

root=$out/root
rm -rf "$root" "$out/install.log"
mkdir -p "$root"/{lib/modules,dev,proc,sys,tmp,etc/mocaf}
for component in device sim; do
  DESTDIR="$root" cmake --install "$mips" --prefix /usr --component "$component" --strip >>"$out/install.log" 2>&1 ||
    die "installing the $component component failed (see $out/install.log)"
done

# ethdbg.ko against the device kernel.
"$top/kmod/build-ko.sh" "$out/ko" "$kobj" ARCH=mips CROSS_COMPILE=$cross >"$out/ko.log" 2>&1 ||
  { cat "$out/ko.log" >&2; die "ethdbg.ko build failed"; }
install -m 644 "$out/ko/ethdbg.ko" "$root/lib/modules/ethdbg.ko"

# Our /init, static so that it needs nothing of the image.
${cross}g++ -std=c++20 -O2 -Wall -Wextra -Werror -static -Wl,-z,noexecstack -o "$root/init" "$top/tests/device/init.cpp" ||
  die "init build failed"

# Shared libraries: what the dynamic objects need, transitively, from the
# target's library folder (the dynamic loader searches /lib).
needed() { "${cross}readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
interp=$("${cross}readelf" -l "$root/usr/sbin/vxagent" | sed -n 's/.*interpreter: \(.*\)]/\1/p')
[ -n "$interp" ] || die "vxagent has no program interpreter"
install -m 755 "$sysroot/lib/$(basename "$interp")" "$root$interp"
queue=()
while read -r f; do
  "${cross}readelf" -h "$f" >/dev/null 2>&1 && queue+=("$f")
done < <(find "$root/usr" -type f \( -perm -u+x -o -name '*.so' \))
while [ ${#queue[@]} -gt 0 ]; do
  f=${queue[0]}; queue=("${queue[@]:1}")
  for lib in $(needed "$f"); do
    [ -e "$root/lib/$lib" ] && continue
    [ -e "$sysroot/lib/$lib" ] || die "$lib (needed by $(basename "$f")) is not in $sysroot/lib"
    cp -L "$sysroot/lib/$lib" "$root/lib/$lib"
    chmod 755 "$root/lib/$lib"
    queue+=("$root/lib/$lib")
  done
done

# The archive, made by the kernel's own tool from a list, so that device
# nodes need no root and ownership is root's whatever the builder is.
list=$out/initramfs.list
{
  (cd "$root" && find . -mindepth 1 | LC_ALL=C sort) | while read -r p; do
    p=${p#.}
    mode=$(stat -c %a "$root$p")
    if [ -d "$root$p" ]; then echo "dir $p $mode 0 0"
    else echo "file $p $root$p $mode 0 0"; fi
  done
  echo "nod /dev/console 0600 0 0 c 5 1"
} >"$list"
[ "$out/gen_init_cpio" -nt "$kernel/vmlinux" ] ||
  cc -O2 -o "$out/gen_init_cpio" "$kernel/linux-source-6.1/usr/gen_init_cpio.c" || die "cannot build gen_init_cpio"
"$out/gen_init_cpio" "$list" | gzip -1 >"$out/initramfs.cpio.gz.part" || die "initramfs build failed"
mv "$out/initramfs.cpio.gz.part" "$out/initramfs.cpio.gz"
ln -sf "$kernel/vmlinux" "$out/vmlinux"
echo "device image: $out/vmlinux $out/initramfs.cpio.gz"
