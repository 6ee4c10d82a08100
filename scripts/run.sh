#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and starts the updater with the
# given options (for example: scripts/run.sh --simulate E09F,E065,E088).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset release > /dev/null
cmake --build --preset release --target halvorn-firmware-update
exec build/release/application/src/halvorn-firmware-update "$@"
