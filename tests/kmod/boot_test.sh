#!/usr/bin/env bash
# ethdbg on a real kernel: builds the module against Debian's packaged
# headers, boots the matching kernel under qemu-system-x86_64 with a tiny
# initramfs whose /init exercises /proc/eth_flow_control, and decides from
# the serial log.
#
# The kernel image comes from `apt-get download linux-image-<release>` (only
# its vmlinuz is kept) and is cached in $VX_BUILD/kmod-boot/.
set -uo pipefail
src=${VX_SRC:-$(cd "$(dirname "$0")/../.." && pwd)}
build=${VX_BUILD:-$src/build}
work=$build/kmod-boot
boot_timeout=${VX_KMOD_BOOT_TIMEOUT:-180}

fail() { echo "kmod boot test FAILED: $*"; exit 1; }

for tool in qemu-system-x86_64 cpio gzip dpkg-deb apt-get make timeout; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (scripts/packages.d/kmod.txt lists the packages)"
done
[ -x /bin/busybox ] || fail "/bin/busybox is missing (package busybox-static)"
applets=$(/bin/busybox --list 2>/dev/null | grep -cxE 'insmod|rmmod|dmesg|poweroff')
[ "$applets" = 4 ] || fail "/bin/busybox lacks insmod/rmmod/dmesg/poweroff"

rel=$("$src/kmod/headers-release.sh") ||
  fail "no kernel headers: install linux-headers-amd64 (its dependency names the kernel release)"
echo "kernel release: $rel"
mkdir -p "$work"

# The module, built against that release.
"$src/kmod/build-ko.sh" "$work/ko" "/usr/src/linux-headers-$rel" || fail "module build failed"
ko=$work/ko/ethdbg.ko

# The kernel: only vmlinuz from the image package, cached.
vmlinuz=$work/vmlinuz-$rel
if [ ! -s "$vmlinuz" ]; then
  dl=$work/dl
  rm -rf "$dl"; mkdir -p "$dl"; chmod 777 "$dl"
  (cd "$dl" && apt-get download -q "linux-image-$rel" >"$work/download.log" 2>&1) ||
    (cd "$dl" && apt-get download -q "linux-image-$rel-unsigned" >>"$work/download.log" 2>&1) || {
      cat "$work/download.log"
      # The archive keeps only current kernels: headers older than that
      # need an upgrade (apt-get install --only-upgrade linux-headers-amd64).
      fail "cannot download the kernel image package linux-image-$rel"
    }
  deb=$(ls "$dl"/*.deb | head -n 1)
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./boot/vmlinuz-$rel" >"$vmlinuz.tmp" &&
    [ -s "$vmlinuz.tmp" ] || fail "no ./boot/vmlinuz-$rel in $(basename "$deb")"
  mv "$vmlinuz.tmp" "$vmlinuz"
  rm -rf "$dl"
fi

# The initramfs: busybox, the module and /init.
root=$work/root
rm -rf "$root"; mkdir -p "$root/bin" "$root/proc" "$root/sys" "$root/dev"
cp /bin/busybox "$root/bin/busybox"
cp "$ko" "$root/ethdbg.ko"
cp "$src/tests/kmod/init.sh" "$root/init"
chmod 755 "$root/init"
(cd "$root" && find . -print0 | cpio --null -o -H newc --quiet | gzip -1) >"$work/initramfs.gz" ||
  fail "initramfs build failed"

log=$work/serial.log
echo "booting (log: $log)"
timeout "$boot_timeout" qemu-system-x86_64 -accel tcg -m 256M -nographic -no-reboot -nic none \
  -kernel "$vmlinuz" -initrd "$work/initramfs.gz" \
  -append "console=ttyS0 panic=-1" </dev/null >"$log" 2>&1
rc=$?
[ $rc = 124 ] && echo "qemu did not finish within ${boot_timeout}s"

# Verdict from the serial log (qemu exits 0 even after a panic).
"$src/tests/kmod/check_log.py" "$log" || { echo "--- serial log tail"; tail -n 60 "$log"; exit 1; }
exit 0
