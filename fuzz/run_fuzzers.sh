#!/usr/bin/env bash
# Runs every harness at once for a bounded time, each from its seed corpus
# (left unchanged; new inputs go to a scratch directory), and fails if any of
# them finds a crash, a leak, a sanitizer report, a time-out or runs out of
# memory. Prints each harness's executions and run time.
#
#   fuzz/run_fuzzers.sh BUILD_DIR [SECONDS]      (build with --preset fuzz)
#
# -max_len bounds what an input can ask for: zstd's block format expands at
# most about 32768 to 1 (128 KiB from a 3-byte block header and 1 byte), so
# 4096 input bytes decode to at most 128 MiB, and a reader holding file,
# content and samples stays far below -rss_limit_mb. Passing that limit is a
# fault, not a legitimate decompression bomb.
set -euo pipefail
build=${1:?usage: run_fuzzers.sh BUILD_DIR [SECONDS]}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'kill "${pids[@]}" 2>/dev/null; exit 1' TERM INT

names=()
pids=()
for corpus in "$here"/corpus/*/; do
  name=$(basename "$corpus")
  mkdir -p "$work/$name"
  "$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -max_len=4096 \
    -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$name-" "$work/$name" "$corpus" \
    >"$work/$name.log" 2>&1 &
  names+=("$name")
  pids+=("$!")
done

failed=0
for i in "${!names[@]}"; do
  name=${names[$i]}
  if wait "${pids[$i]}"; then
    done_line=$(grep -m1 '^Done ' "$work/$name.log")
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$work/$name.log")
    corpus_size=$(ls "$work/$name" | wc -l)
    echo "fuzz $name: ${done_line#Done }, peak RSS ${rss} MB," \
      "${corpus_size} new inputs, no failure"
  else
    failed=1
    echo "fuzz $name: FAILED"
    tail -n 60 "$work/$name.log"
    for artifact in "$work/$name"-*; do
      [ -e "$artifact" ] || continue
      # Whole, in base64, so that it can be run again from this log alone.
      echo "input that failed ($artifact), base64:"
      base64 "$artifact"
    done
  fi
done
exit "$failed"
