#!/usr/bin/env bash
# Installs the Debian packages that the build and tests need, quietly and
# only when one is missing. Package lists: scripts/packages.d/*.txt; with
# arguments, only the lists named (deps.sh base: what the host build needs).
set -uo pipefail
here=$(dirname "$(readlink -f "$0")")
lists=("$here"/packages.d/*.txt)
[ $# -gt 0 ] && lists=("${@/#/$here/packages.d/}") && lists=("${lists[@]/%/.txt}")
want=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
missing=()
for p in $want; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
if [ "$(id -u)" != 0 ]; then echo "deps: not root, cannot install" >&2; exit 1; fi
apt-get update -qq >/dev/null 2>&1 || true
# One package that is unavailable must not keep the others out; what stays
# missing is reported by the stage that needs it.
if ! apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/vx-deps.log 2>&1; then
  for p in "${missing[@]}"; do
    apt-get install -y -qq --no-install-recommends "$p" >>/tmp/vx-deps.log 2>&1 || echo "deps: could not install $p" >&2
  done
fi
exit 0
