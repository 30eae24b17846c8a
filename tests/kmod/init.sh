#!/bin/busybox sh
# /init of the ethdbg boot test: loads the module with the test register
# block, writes 1, 0, 2 and "1\n" to the entry, reads it after each write,
# prints the kernel log, unloads the module and powers off. Every result
# line starts with "ethdbg-test:"; the host judges them from the serial log.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
# Keep the console for our lines; an Oops still reaches it (the kernel
# raises the console level itself), and the full log is printed below.
dmesg -n 1

E=/proc/eth_flow_control
say() { echo "ethdbg-test: $*"; }

# Reads the entry, then reports the bytes read, how many register log lines
# the kernel log holds, and the last values logged.
step() {
  n=$(cat $E | wc -c)
  c=$(dmesg | grep -c 'ATH_GE0_BASE:')
  r=$(dmesg | grep -oE 'ATH_GE[01]_BASE:0x[0-9a-f]+' | tail -n 2 | tr '\n' ' ')
  say "step $1 read=$n logged=$c $r"
}

if insmod /ethdbg.ko test_regs=1; then say "loaded"; else say "insmod failed"; fi
say "entry $(ls -l $E 2>&1)"
step initial
printf 1 >$E; say "write 1 status=$?"; step 1
printf 0 >$E; say "write 0 status=$?"; step 0
printf 2 >$E; say "write 2 status=$?"; step 2
printf '1\n' >$E; say "write 1nl status=$?"; step 1nl
say "dmesg begin"
dmesg
say "dmesg end"
if rmmod ethdbg; then say "unloaded"; else say "rmmod failed"; fi
[ -e $E ] && say "entry still there" || say "entry removed"
say "done"
poweroff -f
