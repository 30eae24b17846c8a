#!/usr/bin/env bash
# Static checks of the tree, run as the lint stage of `make test`:
#   format  every tracked C/C++ file is as .clang-format lays it out
#   layers  agent modules include and link only their own layer and those
#           below it: runtime <- codec <- link <- engine
# Prints one line per finding and "lint: N passed, M failed" at the end.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { echo "$1"; failed=$((failed + 1)); }

# --- format
fmt=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$fmt" ]; then
  bad "format: clang-format not installed"
else
  files=$(git ls-files '*.c' '*.cpp' '*.h')
  # shellcheck disable=SC2086
  if out=$("$fmt" --dry-run --Werror $files 2>&1); then ok
  else
    bad "format: files differ from .clang-format (run 'make format'):"
    grep -o '^[^:]*:[0-9]*:[0-9]*: error' <<<"$out" | cut -d: -f1 | sort -u | sed 's/^/  /'
  fi
fi

# --- layers
# The program's own files (vxmain, vxlm) sit on top of every layer.
rank() {
  case $1 in
    runtime) echo 1 ;; codec) echo 2 ;; link) echo 3 ;; engine) echo 4 ;; *) echo 0 ;;
  esac
}
layer_ok=1
for f in $(git ls-files 'agent/*/*.cpp' 'agent/*/*.h'); do
  case $(basename "$f") in vxmain.cpp | vxlm.cpp | vxlm.h) continue ;; esac
  own=$(cut -d/ -f2 <<<"$f")
  mine=$(rank "$own")
  while IFS= read -r inc; do
    dep=${inc%%/*}
    r=$(rank "$dep")
    if [ "$r" -gt "$mine" ]; then
      bad "layers: $f includes $inc (layer $dep is above $own)"
      layer_ok=0
    fi
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([a-z]*\/[^"]*\)".*/\1/p' "$f")
done
# Libraries: target_link_libraries of vx<layer> may name only lower layers.
for own in runtime codec link engine; do
  mine=$(rank "$own")
  libs=$(tr '\n' ' ' <"agent/$own/CMakeLists.txt" | grep -o 'target_link_libraries([^)]*)' | tr -s ' ()' '\n')
  for lib in $libs; do
    case $lib in vx*) dep=${lib#vx} ;; *) continue ;; esac
    r=$(rank "$dep")
    if [ "$r" -gt "$mine" ] || { [ "$r" -eq "$mine" ] && [ "$dep" != "$own" ]; }; then
      bad "layers: vx$own links $lib"
      layer_ok=0
    fi
  done
done
[ $layer_ok = 1 ] && ok

echo "lint: $passed passed, $failed failed"
[ $failed = 0 ]
