#!/usr/bin/env bash
# Runs every benchmark binary of a Release build folder.
set -euo pipefail
dir=${1:-build/release}
found=0
while IFS= read -r bench; do
  found=1
  echo "== ${bench#"$dir"/}"
  "$bench"
done < <(find "$dir" -type f -name '*_bench' -perm -u+x | sort)
[ "$found" -eq 1 ] || { echo "no benchmarks under $dir" >&2; exit 1; }
