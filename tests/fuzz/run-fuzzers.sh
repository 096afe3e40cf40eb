#!/usr/bin/env bash
# Runs every fuzz target of a build tree for a bounded time: run-fuzzers.sh <build-dir> <seconds>.
# Fails on the first crash, leak, timeout or sanitizer report; the input that caused it is left in
# <build-dir>/fuzz-artifacts/.
set -euo pipefail

build=${1:?build directory}
seconds=${2:-20}
shopt -s nullglob
manifests=("$build"/fuzzers/*.txt)
[ ${#manifests[@]} -gt 0 ] || { echo "no fuzz targets in $build/fuzzers" >&2; exit 1; }

mkdir -p "$build/fuzz-artifacts"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for m in "${manifests[@]}"; do
  name=$(basename "$m" .txt)
  mapfile -t lines < "$m"
  exe=${lines[0]}
  seeds=()
  for d in "${lines[@]:1}"; do [ -n "$d" ] && [ -d "$d" ] && seeds+=("$d"); done
  corpus="$build/fuzz-corpus/$name"
  mkdir -p "$corpus"
  echo "== $name: ${seconds}s, seeds: ${seeds[*]:-none}"
  if ! "$exe" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$build/fuzz-artifacts/$name-" "$corpus" "${seeds[@]}" > "$build/fuzz-$name.log" 2>&1; then
    tail -n 60 "$build/fuzz-$name.log" >&2
    echo "== $name FAILED (log: $build/fuzz-$name.log)" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units|^Done' "$build/fuzz-$name.log" || true
done
echo "fuzz: ${#manifests[@]} targets ran clean for ${seconds}s each"
