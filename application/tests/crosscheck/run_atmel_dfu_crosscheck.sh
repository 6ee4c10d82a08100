#!/bin/sh
# Drives the simulated Atmel DFU bootloader (0x2FF4) with our host and with Debian's
# dfu-programmer (through an emulated usbdevfs node), for one Intel HEX file, and compares what
# each wrote. Needs: dfu-programmer, umockdev, libumockdev-dev, python3-intelhex, and a build
# directory with the halvorn libraries built (default build/atmel), or the bridge already built
# (ATMEL_BRIDGE=path, as the test suite runs it). Exits 77 when a tool is missing, except in
# continuous integration (CI=true), where the project's scripts install every tool.
#
#   run_atmel_dfu_crosscheck.sh FILE.hex [BUILD_DIR]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
hex=$(realpath "$1")
for tool in dfu-programmer umockdev-wrapper; do
  command -v "$tool" >/dev/null && continue
  echo "$tool is not installed (scripts/install-deps.sh installs it)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bridge=${ATMEL_BRIDGE:-}
if [ -z "$bridge" ]; then
  lib=$(realpath "${2:-$root/build/atmel}")/application/src
  bridge=$work/bridge
  g++ -std=c++20 -O1 -I "$root/application/src" -I "$lib/generated" "$here/atmel_dfu_bridge.cpp" \
    "$lib/libhalvorn_transport.a" "$lib/libhalvorn_devices.a" "$lib/libhalvorn_firmware.a" \
    "$lib/libhalvorn_sim.a" "$lib/libhalvorn_seam.a" \
    $(pkg-config --cflags --libs umockdev-1.0 libzip) -lpthread -o "$bridge"
fi

"$bridge" host "$hex" "$work/ours.txt" "$work/ours.bin"
# dfu-programmer reads the erase's status once and wants it OK: this bootloader finishes the erase
# before it answers (a part that answers "not done" meanwhile fails dfu-programmer's erase).
ATMEL_BRIDGE_ERASE_BUSY=0 umockdev-wrapper "$bridge" usbfs "$work/theirs.txt" \
  "$work/theirs.bin" -- \
  dfu-programmer atmega32u4 erase -- \
  dfu-programmer atmega32u4 flash "$hex" -- \
  dfu-programmer atmega32u4 start
/usr/bin/python3 "$here/compare_atmel_transcripts.py" "$hex" "$work/ours.txt" "$work/theirs.txt" \
  "$work/ours.bin" "$work/theirs.bin"
