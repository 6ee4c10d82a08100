#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given number of seconds
# (default 5), starting from its seed corpus in application/tests/fuzz/corpus/<target>/. What a run
# finds beyond the seeds goes to a scratch folder, never into the tree. A target's extra libFuzzer
# flags (such as -max_len) come from application/tests/fuzz/<target>.options. For a longer hunt
# over all targets with kept corpora: scripts/fuzz-campaign.sh HOURS.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-5}"
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
shopt -s nullglob
for fuzzer in build/fuzz/application/tests/fuzz_*; do
  [ -x "$fuzzer" ] || continue
  name="$(basename "$fuzzer")"
  seeds=(application/tests/fuzz/corpus/"$name")
  [ -d "${seeds[0]}" ] || seeds=()
  options=application/tests/fuzz/"$name".options
  flags=()
  if [ -f "$options" ]; then read -ra flags < "$options" || true; fi
  mkdir -p "$scratch/$name"
  echo "== $name for ${seconds}s"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=0 \
    "${flags[@]}" -artifact_prefix="$scratch/" "$scratch/$name" "${seeds[@]}" 2>&1 |
    tail -n 2
done
