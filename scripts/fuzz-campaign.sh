#!/usr/bin/env bash
# Runs every libFuzzer target one after another for HOURS in all (fractions such as 0.5 work),
# each on one core. A target stops once it made 10 million executions; the time it did not use goes
# to the targets still to run (each gets the remaining time divided by the targets left), and the
# targets that were fastest last time run first, so that the slow ones at the end get that time.
# Corpora and findings are kept in a work folder outside the tree (FUZZ_WORK, default
# ~/.cache/halvorn-fuzz), so that the next campaign continues where this one stopped; the seeds in
# application/tests/fuzz/corpus/ are read, never written. A target's extra libFuzzer flags (such as
# -max_len) come from application/tests/fuzz/<target>.options. Prints one line per target:
# executions, coverage (cov/ft) and findings (crash, leak, timeout and oom files).
#   nice -n 10 scripts/fuzz-campaign.sh 2
set -euo pipefail
cd "$(dirname "$0")/.."
hours="${1:?usage: scripts/fuzz-campaign.sh HOURS}"
work="${FUZZ_WORK:-$HOME/.cache/halvorn-fuzz}"
max_runs=10000000
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz > /dev/null
shopt -s nullglob

# Executions per second in the target's last campaign, 0 for a target not run before.
last_rate() {
  sed -n 's/^stat::average_exec_per_sec: *//p' "$work/$1/last.log" 2>/dev/null | tail -n 1 |
    grep . || echo 0
}

fuzzers=()
while read -r _ fuzzer; do fuzzers+=("$fuzzer"); done < <(
  for fuzzer in build/fuzz/application/tests/fuzz_*; do
    echo "$(last_rate "$(basename "$fuzzer")") $fuzzer"
  done | sort -k1,1nr)

deadline=$(($(date +%s) + $(awk -v h="$hours" 'BEGIN { print int(h * 3600) }')))
echo "campaign $(date -u +%Y-%m-%dT%H:%MZ): ${#fuzzers[@]} targets, $hours h in all," \
  "at most $max_runs executions each, work folder $work"
printf '%-28s %12s %8s %8s %9s\n' target execs cov ft findings
left=${#fuzzers[@]}
for fuzzer in "${fuzzers[@]}"; do
  name="$(basename "$fuzzer")"
  seconds=$(((deadline - $(date +%s)) / left))
  ((seconds >= 1)) || seconds=1
  left=$((left - 1))
  seeds=(application/tests/fuzz/corpus/"$name")
  [ -d "${seeds[0]}" ] || seeds=()
  options=application/tests/fuzz/"$name".options
  flags=()
  if [ -f "$options" ]; then read -ra flags < "$options" || true; fi
  mkdir -p "$work/$name/corpus" "$work/$name/findings"
  log="$work/$name/last.log"
  # A finding ends the target's run early; the campaign goes on with the next one.
  "$fuzzer" -max_total_time="$seconds" -runs="$max_runs" -timeout=10 -print_final_stats=1 \
    "${flags[@]}" -artifact_prefix="$work/$name/findings/" "$work/$name/corpus" \
    "${seeds[@]}" > "$log" 2>&1 || true
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)"
  cov="$(grep -o 'cov: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)"
  ft="$(grep -o 'ft: [0-9]*' "$log" | tail -n 1 | cut -d' ' -f2 || true)"
  findings="$(find "$work/$name/findings" -type f | wc -l)"
  printf '%-28s %12s %8s %8s %9s\n' "$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "$findings"
done
