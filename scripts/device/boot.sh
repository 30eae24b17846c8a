#!/usr/bin/env bash
# boot.sh [IMAGEDIR]: boots the emulated device that scripts/device/image.sh
# built (default build-device/ of this tree) under qemu-system-mips, with its
# serial console on this terminal (Ctrl-A x quits qemu; typing "poweroff"
# powers the device off once its checks are done).
#
# User-mode networking: the guest is 10.0.2.15, the host 10.0.2.2. The
# agent's port is forwarded from 127.0.0.1:$VX_DEVICE_PORT (default 51234),
# and its clock-sync requests to 10.0.2.2:6789 reach the host's UDP 6789,
# where vxctl answers them.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
dir=${1:-$top/build-device}
port=${VX_DEVICE_PORT:-51234}
[ -s "$dir/vmlinux" ] && [ -s "$dir/initramfs.cpio.gz" ] ||
  { echo "boot: no image in $dir (make device, or scripts/device/image.sh)" >&2; exit 1; }
exec qemu-system-mips -M malta -m 256 -nographic -no-reboot \
  -kernel "$dir/vmlinux" -initrd "$dir/initramfs.cpio.gz" -append "console=ttyS0 panic=-1" \
  -nic "user,model=pcnet,hostfwd=tcp:127.0.0.1:$port-10.0.2.15:51234"
