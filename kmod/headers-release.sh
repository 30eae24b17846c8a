#!/usr/bin/env bash
# Prints the kernel release whose headers linux-headers-amd64 brings in
# (its dependency linux-headers-<release>), when that tree is installed.
set -euo pipefail
dep=$(dpkg-query -W -f='${Depends}' linux-headers-amd64 2>/dev/null) || exit 1
rel=$(sed -nE 's/.*linux-headers-([^ ,(]+).*/\1/p' <<<"$dep")
[ -n "$rel" ] && [ -f "/usr/src/linux-headers-$rel/Makefile" ] || exit 1
echo "$rel"
