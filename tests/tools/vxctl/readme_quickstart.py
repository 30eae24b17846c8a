"""The README's vxctl quick start, run as written (after `make build`) in a
private network namespace: every command succeeds and both tests validate."""
import os
import re
import subprocess
import tempfile

import vxtest
from vxtest import check, eq

text = open(os.path.join(vxtest.SRC, "README.md")).read()
m = re.search(r"#### Quick start[^\n]*\n.*?```sh\n(.*?)```", text, re.S)
check(m is not None, "README has a quick start block")
lines = [l for l in m.group(1).splitlines() if l.strip() and not l.startswith("make build")] if m else []
check(len(lines) >= 3, "quick start has its commands")

subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
# The block runs from the source tree, whose build/ is this build.
work = tempfile.mkdtemp()
os.symlink(vxtest.BUILD, os.path.join(work, "build"))
script = "set -e\n" + "\n".join(lines) + "\n"
# The block leaves its agent running in the background. A private PID
# namespace ends it with the shell, and only it: agents of tests running
# beside this one are never touched.
p = subprocess.run(["unshare", "--pid", "--fork", "--kill-child", "--", "bash", "-c", script], cwd=work,
                   stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
eq(p.returncode, 0, "quick start exit status\n" + p.stdout[-3000:] + p.stderr[-2000:])
check("clock offset" in p.stdout, "info reports the clock offset")
eq(p.stdout.count("validation  ok"), 2, "the TCP and the UDP test validate")
vxtest.finish()
