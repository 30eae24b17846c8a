"""How quorhwtst finds its device: the stored name, the /dev/vemo* scan, and
network interfaces checked by their driver information."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hwcon  # noqa: E402
import vxtest  # noqa: E402
from hwcon import expect, run  # noqa: E402

hwcon.setup()
S = hwcon.SCRATCH
ID = "read TQ4420 -> 0x0c1004f8 = 0x00a10010\n"

# --- the stored name ------------------------------------------------------------
hwcon.set_iface(hwcon.NODE + "\n")
expect("stored name with a line end", run("-rv", "0x0c1004f8"), ID)

# --- scanning /dev/vemo1../dev/vemo31 (a private /dev with a few kept nodes) -----
realdev = S + "/realdev"
os.makedirs(realdev)
subprocess.run(["mount", "--bind", "/dev", realdev], check=True)
vxtest.mount_tmpfs("/dev")
for n in ("null", "zero", "urandom"):
    open("/dev/" + n, "w").close()
    subprocess.run(["mount", "--bind", realdev + "/" + n, "/dev/" + n], check=True)

os.unlink(hwcon.IFACE_CFG)
expect("no stored name and no device node", run("-rv", "0x0c1004f8"), "", rc=1,
       err="No iface devices found\nCould not open /dev/vemo31: No such file or directory\n")
vxtest.check(not os.path.exists(hwcon.IFACE_CFG), "nothing stored when no node opens")

hwcon.new_node("/dev/vemo3", store=False)
hwcon.new_node("/dev/vemo7", store=False)
expect("first node found is used and stored", run("-rv", "0x0c1004f8"),
       "bsp_setIface: quorIface = /dev/vemo3 \n" + ID)
vxtest.eq(hwcon.iface(), "/dev/vemo3", "the found node is stored")

hwcon.set_iface("")
r = run("-menu", stdin="q\n")
vxtest.check(r.stdout.startswith("bsp_setIface: quorIface = /dev/vemo3 \n\n\n"
                                 "=============== quorhwtst - Console ================\n"
                                 "--> Device driver /dev/vemo3 successfully opened\n"
                                 "--> checking for TQ4420 device ...\n"),
             "-menu: an empty stored name scans once, the second resolution reads it back:\n" + r.stdout[:400])
vxtest.eq(r.returncode, 0, "-menu exit status")

hwcon.set_iface("/dev/vemo7")
expect("a stored name wins over the scan", run("-wv", "0x0c480000", "7"),
       "write TQ4420 -> 0x0c480000 = 0x00000007\n")
expect("each node is its own hardware", run("-rv", "0x0c480000"), "read TQ4420 -> 0x0c480000 = 0x00000007\n")
hwcon.set_iface("/dev/vemo3")
expect("the other node", run("-rv", "0x0c480000"), "read TQ4420 -> 0x0c480000 = 0x00000000\n")

# --- network interfaces ("en" in the name) ------------------------------------------
net = {"HWSIM_NETIF": "simen0", "HWSIM_NETSTORE": S + "/netstore"}
hwcon.set_iface("simen0")
expect("interface with the MoCA driver", run("-rv", "0x0c1004f8", extra=net), ID)
expect("interface requests reach the same store", run("-sd", extra=net), hwcon.SCAN_ALL)
expect("interface with another driver", run("-rv", "0x0c1004f8", extra=dict(net, HWSIM_NETDRV="e1000")),
       "", rc=1, err="Could not find driver: quor_pci\n")
hwcon.set_iface("xen9")
expect("interface that does not exist", run("-rv", "0x0c1004f8", extra=net), "", rc=1,
       err="Could not find interface: xen9\n")

# --- the helper that runs the console against the simulator ----------------------
helper = os.path.join(vxtest.SRC, "sim", "hwsim", "hwsim-console.sh")
e = dict(os.environ, HWSIM_NODE=S + "/helper-node", **hwcon.env())
e.pop("LD_PRELOAD", None)
e.pop("QEMU_SET_ENV", None)
before = hwcon.iface()
r = subprocess.run([helper, "-wv", "0x0c480000", "9"], capture_output=True, text=True, env=e, timeout=60)
expect("hwsim-console.sh write", r, "write TQ4420 -> 0x0c480000 = 0x00000009\n")
r = subprocess.run([helper, "-rv", "0x0c480000"], capture_output=True, text=True, env=e, timeout=60)
expect("hwsim-console.sh keeps the node between runs", r, "read TQ4420 -> 0x0c480000 = 0x00000009\n")
vxtest.eq(hwcon.iface(), before, "hwsim-console.sh leaves the stored name alone")
r = subprocess.run([helper, "-sd"], capture_output=True, text=True, timeout=60,
                   env=dict(e, HWSIM_NODE=S + "/vemo-renamed"))
vxtest.eq(r.returncode, 2, "hwsim-console.sh refuses a node path with \"en\"")

vxtest.finish()
