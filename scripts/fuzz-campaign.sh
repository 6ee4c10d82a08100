#!/usr/bin/env bash
# Runs every libFuzzer target one after another for HOURS in all (split evenly; fractions such as
# 0.5 work), each on one core. Corpora and findings are kept in a work folder outside the tree
# (FUZZ_WORK, default ~/.cache/halvorn-fuzz), so that the next campaign continues where this one
# stopped; the seeds in application/tests/fuzz/corpus/ are read, never written. Prints one line
# per target: executions, coverage (cov/ft) and findings (crash, leak, timeout and oom files).
#   nice -n 10 scripts/fuzz-campaign.sh 2
set -euo pipefail
cd "$(dirname "$0")/.."
hours="${1:?usage: scripts/fuzz-campaign.sh HOURS}"
work="${FUZZ_WORK:-$HOME/.cache/halvorn-fuzz}"
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz > /dev/null
shopt -s nullglob
fuzzers=(build/fuzz/application/tests/fuzz_*)
seconds="$(awk -v h="$hours" -v n="${#fuzzers[@]}" 'BEGIN { s = int(h * 3600 / n); print s < 1 ? 1 : s }')"
echo "campaign $(date -u +%Y-%m-%dT%H:%MZ): ${#fuzzers[@]} targets, ${seconds}s each, work folder $work"
printf '%-28s %12s %8s %8s %9s\n' target execs cov ft findings
for fuzzer in "${fuzzers[@]}"; do
  name="$(basename "$fuzzer")"
  seeds=(application/tests/fuzz/corpus/"$name")
  [ -d "${seeds[0]}" ] || seeds=()
  mkdir -p "$work/$name/corpus" "$work/$name/findings"
  log="$work/$name/last.log"
  # A finding ends the target's run early; the campaign goes on with the next one.
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$work/$name/findings/" "$work/$name/corpus" \
    "${seeds[@]}" > "$log" 2>&1 || true
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)"
  findings="$(find "$work/$name/findings" -type f | wc -l)"
  printf '%-28s %12s %8s %8s %9s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$findings"
done
