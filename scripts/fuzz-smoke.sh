#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds
# (default 5). For a longer hunt: scripts/fuzz-smoke.sh 600, or run one target by hand:
#   build/fuzz/application/tests/fuzz_hex_readers -max_total_time=3600 corpus-dir/
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
shopt -s nullglob
for fuzzer in build/fuzz/application/tests/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  echo "== $(basename "$fuzzer") for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -print_final_stats=0 2>&1 | tail -n 2
done
