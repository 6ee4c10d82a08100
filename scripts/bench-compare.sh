#!/usr/bin/env bash
# Measures the host beside reference tools on the same inputs, in one run, and prints one table:
# host CPU of an Atmel upgrade against dfu-programmer (through an emulated usbdevfs node), host
# CPU of a package upgrade against pc-nrf-dfu-js, the real window's longest event (on Qt's offscreen
# platform), the image unpacking, and the pacing of the data packets. A comparison whose reference
# tool is missing is skipped with a message. Absolute figures follow the machine's load; read the
# ratios.
#
#   scripts/bench-compare.sh            builds the release preset first (about ten minutes to run)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=$root/build/release

cmake --preset release >/dev/null
cmake --build --preset release --target halvorn-firmware-update halvorn-image-tool halvorn_bench \
  halvorn_window_bench halvorn_secure_dfu_bridge halvorn_interop_node_modules >/dev/null
# Built where umockdev is installed.
bridge=$build/application/tests/crosscheck/halvorn_atmel_dfu_bridge
cmake --build --preset release --target halvorn_atmel_dfu_bridge >/dev/null 2>&1 || true

app=$build/application/src/halvorn-firmware-update
tool=$build/application/tools/halvorn-image-tool
bench=$build/application/tests/halvorn_bench
containers=$build/application/src/firmware/images/containers
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

rows=()
row() { rows+=("| $1 | $2 | $3 | $4 |"); }
skip() { echo "bench-compare: skipped: $*" >&2; }

# CPU seconds (user + system) of a command and of the children it waited for, then its status.
cpu() {
  /usr/bin/python3 - "$@" <<'PY'
import resource, subprocess, sys
code = subprocess.run(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                      stderr=subprocess.DEVNULL).returncode
usage = resource.getrusage(resource.RUSAGE_CHILDREN)
print(f"{usage.ru_utime + usage.ru_stime:.3f} {code}")
PY
}
# Our program's CPU for one simulated upgrade; fails the script when the upgrade fails.
host_cpu() {
  local result
  result=$(cpu "$app" --simulate "$1" --upgrade 0)
  [ "${result#* }" = 0 ] || { echo "bench-compare: the upgrade of $1 failed" >&2; exit 1; }
  echo "${result% *}"
}
ratio() { /usr/bin/python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.1f} ×')" "$1" "$2"; }

# Atmel DFU: the E05E demo image (catalogue id 150).
"$tool" unpack "$containers/150.img" "$work/e05e.hex" >/dev/null
ours=$(host_cpu E05E)
if command -v dfu-programmer >/dev/null && command -v umockdev-wrapper >/dev/null &&
  [ -x "$bridge" ]; then
  timed=(/usr/bin/time -a -o "$work/dfu.cpu" -f "%U %S" dfu-programmer atmega32u4)
  ATMEL_BRIDGE_ERASE_BUSY=0 umockdev-wrapper "$bridge" usbfs "$work/t.txt" "$work/t.bin" -- \
    "${timed[@]}" erase -- "${timed[@]}" flash "$work/e05e.hex" -- "${timed[@]}" start \
    >/dev/null 2>&1
  theirs=$(awk '{ s += $1 + $2 } END { printf "%.3f", s }' "$work/dfu.cpu")
  row "host CPU, one Atmel upgrade (E05E demo HEX)" "$ours s" "dfu-programmer: $theirs s" \
    "$(ratio "$ours" "$theirs") (target ≤ 3 ×)"
else
  skip "dfu-programmer, umockdev-wrapper or libumockdev-dev is not installed: no Atmel comparison"
  row "host CPU, one Atmel upgrade (E05E demo HEX)" "$ours s" "dfu-programmer: not installed" "–"
fi

# Package: the E089 receiver's demo package (catalogue id 175, 97 KB).
"$tool" unpack "$containers/175.img" "$work/e089.zip" >/dev/null
modules=$build/application/tests/interop/node/node_modules
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
# Three rounds, ours and theirs in turn, so that a change in the machine's load falls on both.
ours=() theirs=()
for round in 1 2 3; do
  ours+=("$(host_cpu E089@0x0110)")
  if command -v node >/dev/null && [ -d "$modules/pc-nrf-dfu-js" ]; then
    mkdir -p "$work/nrf"
    # The first session stops after one byte; the second transfers the whole package.
    result=$(cpu env NODE_PATH="$modules" node "$root/application/tests/interop/secure_dfu_interop.js" \
      "$build/application/tests/interop/halvorn_secure_dfu_bridge" "$work/e089.zip" "$work/nrf" 1)
    theirs+=("${result% *}")
  fi
done
label="host CPU, one package upgrade (97 KB), median of 3"
if [ ${#theirs[@]} -gt 0 ]; then
  row "$label" "$(median "${ours[@]}") s (runs: ${ours[*]})" \
    "pc-nrf-dfu-js: $(median "${theirs[@]}") s (runs: ${theirs[*]})" \
    "$(ratio "$(median "${ours[@]}")" "$(median "${theirs[@]}")") (target ≤ 0.5 ×)"
else
  skip "Node.js or pc-nrf-dfu-js is not installed: no package comparison"
  row "$label" "$(median "${ours[@]}") s" "pc-nrf-dfu-js: not installed" "–"
fi

# The benchmarks: window thread, unpacking, pacing.
"$root/build/release/application/tests/halvorn_window_bench" --benchmark_repetitions=3 \
  --benchmark_format=json --benchmark_out="$work/window.json" >/dev/null 2>&1
"$bench" --benchmark_filter='IdentityLookup|FullUnpack|XteaDecipher|PackageUpgradeAtRealSpeed' \
  --benchmark_format=json --benchmark_out="$work/bench.json" >/dev/null 2>&1
# Into a file first, so that a failure here stops the script.
/usr/bin/python3 - "$work/bench.json" "$work/window.json" > "$work/rows.txt" <<'PY'
import json, statistics, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
window = [b for b in json.load(open(sys.argv[2]))["benchmarks"] if b.get("run_type") == "iteration"]
failed = [b["name"] for b in window if "error_message" in b or "longest_event_ms" not in b]
if failed or not window:
    sys.exit(f"bench-compare: the window benchmark did not complete: {failed or 'no runs'}")
def get(name, key):
    for full, b in runs.items():
        if full.startswith(name):
            return b[key]
    raise KeyError(name)
def ms(name): return get(name, "real_time")
for arg, label in ((0, "whole upgrade of the 0.9 MB image (Upgrade pressed)"),
                   (1, "whole package upgrade")):
    longest = [b["longest_event_ms"] for b in window if f"/package:{arg}/" in b["name"]]
    print(f"| longest event of the offscreen window, {label}, {len(longest)} runs "
          f"| median {statistics.median(longest):.1f} ms, max {max(longest):.1f} ms "
          f"| one frame: 16 ms | target ≤ 8 ms |")
one = get("BM_XteaDecipherLargestPayload/blocks_at_once:0", "bytes_per_second") / 1e6
many = get("BM_XteaDecipherLargestPayload/blocks_at_once:1", "bytes_per_second") / 1e6
print(f"| inner layer (XTEA), 0.9 MB | {many:.0f} MB/s several blocks at once | {one:.0f} MB/s one block at a time | {many / one:.1f} × |")
kept, other = ms("BM_IdentityLookupOfLargestImage"), ms("BM_IdentityLookupOfAnotherImage")
print(f"| image lookup, 0.9 MB | {kept:.2f} ms outer layer kept | {other:.2f} ms outer layer removed | – |")
print(f"| full unpack, 0.9 MB (Upgrade pressed) | {ms('BM_FullUnpackOfLargestImage'):.2f} ms | – | – |")
for arg, label in ((1, "sleeps to a deadline"), (0, "relative sleeps")):
    name = f"BM_PackageUpgradeAtRealSpeed/to_deadline:{arg}"
    print(f"| package upgrade wall ÷ prescribed pauses, {label} "
          f"| {get(name, 'wall_over_prescribed'):.3f} "
          f"| lateness mean {get(name, 'pause_late_mean_us'):.0f} µs, "
          f"p99 {get(name, 'pause_late_p99_us'):.0f} µs | target ≤ 1.02 |")
PY
mapfile -t -O "${#rows[@]}" rows < "$work/rows.txt"

echo "| measure | ours | reference | ratio / target |"
echo "|---|---|---|---|"
printf '%s\n' "${rows[@]}"
