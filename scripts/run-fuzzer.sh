#!/usr/bin/env bash
# run-fuzzer.sh FUZZER CORPUS SECONDS: runs a libFuzzer target for a bounded
# time on a scratch copy of the checked-in seed corpus. Any crash, leak or
# sanitizer report fails it; the reproducer is kept next to the build.
set -euo pipefail
fuzzer=$1; corpus=$2; secs=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
[ -d "$corpus" ] && cp -r "$corpus"/. "$work/corpus/" 2>/dev/null || true
art="$(dirname "$fuzzer")/artifacts/$(basename "$fuzzer")/"
mkdir -p "$art"
exec "$fuzzer" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 \
  -artifact_prefix="$art" -print_final_stats=1 "$work/corpus"
