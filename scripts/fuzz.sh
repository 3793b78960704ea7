#!/usr/bin/env bash
# Builds the fuzz targets with the coverage-guided engine (AFL++ from
# Debian's packages, driven by GCC's own block tracing) and runs each for a
# given time, then prints its executions per second and what it found.
#
#   scripts/fuzz.sh [target ...]
#   FUZZ_MINUTES=10 FUZZ_JOBS=3 scripts/fuzz.sh
#
# FUZZ_MINUTES  minutes per target (default 1)
# FUZZ_JOBS     targets run at once (default 3)
# Runs and findings go to build/fuzz/runs/<target>/; a crash or hang found
# there is an input to keep in fuzz/reproducers/<target>/ once fixed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
minutes=${FUZZ_MINUTES:-1}
jobs=${FUZZ_JOBS:-3}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
if ! command -v afl-fuzz >/dev/null 2>&1 || [ ! -f /usr/lib/afl/afl-compiler-rt.o ]; then
  echo "fuzz: installing afl++"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends afl++
fi

if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for file in "$root"/fuzz/*_fuzz.cpp; do
    name=$(basename "$file" _fuzz.cpp)
    targets+=("$name")
  done
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target "${targets[@]/%/_fuzz}"

runs="$root/build/fuzz/runs"
mkdir -p "$runs"
# The engine reads these; sanitizer reports must abort so it sees a crash.
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_NO_AFFINITY=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1
export ASAN_OPTIONS=abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1:malloc_limit_mb=2048
export UBSAN_OPTIONS=halt_on_error=1:abort_on_error=1:print_stacktrace=1
# Left unset, afl-fuzz sets its own leak options, whose slow unwinding on
# every allocation makes OpenSSL-heavy inputs (a session loading the trust
# store) several times slower. Leaks are not looked for in these runs.
export LSAN_OPTIONS=detect_leaks=0:symbolize=0:fast_unwind_on_malloc=1

# Targets that write files (the journal syncs every line) keep them in
# memory when the machine has a memory file system.
scratch_base="$runs"
if [ -d /dev/shm ] && [ -w /dev/shm ]; then scratch_base=/dev/shm; fi

run_one() {
  local name=$1 dir="$runs/$1" tmp
  rm -rf "$dir"
  mkdir -p "$dir/in"
  tmp=$(mktemp -d "$scratch_base/harrowby-fuzz-$name-XXXXXX")
  cp "$root/fuzz/corpus/$name"/* "$dir/in/"
  if [ -d "$root/fuzz/reproducers/$name" ]; then
    for f in "$root/fuzz/reproducers/$name"/*; do cp "$f" "$dir/in/repro-$(basename "$f")"; done
  fi
  local dict=()
  [ -f "$root/fuzz/dictionaries/$name.dict" ] && dict=(-x "$root/fuzz/dictionaries/$name.dict")
  # An input's time limit: whole engine runs through the C interface take
  # longer than one parser call.
  local limit=5000
  [ "$name" = c_interface ] && limit=30000
  TMPDIR="$tmp" afl-fuzz -i "$dir/in" -o "$dir/out" -m none -t "$limit" -V $((minutes * 60)) "${dict[@]}" \
    -- "$root/build/fuzz/fuzz/${name}_fuzz" >"$dir/afl.log" 2>&1 || true
  rm -rf "$tmp"
}

echo "fuzz: ${#targets[@]} targets, $minutes minute(s) each, $jobs at once"
running=0
for name in "${targets[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

found=0
printf '%-18s %12s %10s %8s %8s\n' target executions execs/s crashes hangs
for name in "${targets[@]}"; do
  stats="$runs/$name/out/default/fuzzer_stats"
  if [ ! -f "$stats" ]; then
    echo "$name: no statistics, see $runs/$name/afl.log"
    found=1
    continue
  fi
  field() { sed -n "s/^$1 *: *//p" "$stats"; }
  runtime=$(( $(field last_update) - $(field start_time) ))
  execs=$(field execs_done)
  rate=$(awk -v e="$execs" -v t="$runtime" 'BEGIN { printf "%.0f", (t > 0 ? e / t : 0) }')
  crashes=$(field saved_crashes)
  hangs=$(field saved_hangs)
  printf '%-18s %12s %10s %8s %8s\n' "$name" "$execs" "$rate" "$crashes" "$hangs"
  if [ "${crashes:-0}" != 0 ] || [ "${hangs:-0}" != 0 ]; then
    found=1
    ls "$runs/$name/out/default/crashes" "$runs/$name/out/default/hangs" 2>/dev/null | sed 's/^/  /'
  fi
done
exit "$found"
