#!/usr/bin/env bash
# Checks what the program installs: the desktop entry and the metainfo with their validators,
# the udev rule where this udev can verify rules, and the Debian package made from a built tree
# (default build/dev): its files, its declared dependencies, and the program run from a scratch
# root the package was installed into.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/dev}"
packaging=application/packaging
id=com.halvorn.FirmwareUpdate

desktop-file-validate "$packaging/$id.desktop"
appstreamcli validate --no-net "$packaging/$id.metainfo.xml"
# "udevadm verify" came with systemd 253; Debian 12 has 252.
if udevadm verify --help > /dev/null 2>&1; then
  udevadm verify "$packaging/70-halvorn-firmware-update.rules"
else
  echo "udevadm verify is not available here: the udev rule is not verified"
fi

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" > "$scratch/cpack.log" ||
  { cat "$scratch/cpack.log"; exit 1; }
deb="$(echo "$scratch"/out/*.deb)"

dpkg-deb -c "$deb" | awk '{print $6}' > "$scratch/files"
for file in usr/bin/halvorn-firmware-update usr/bin/halvorn-image-tool \
    usr/lib/udev/rules.d/70-halvorn-firmware-update.rules \
    "usr/share/applications/$id.desktop" "usr/share/metainfo/$id.metainfo.xml" \
    "usr/share/icons/hicolor/scalable/apps/$id.svg" "usr/share/icons/hicolor/48x48/apps/$id.png" \
    "usr/share/icons/hicolor/256x256/apps/$id.png" usr/share/man/man1/halvorn-firmware-update.1 \
    usr/share/man/man1/halvorn-image-tool.1; do
  grep -qx "./$file" "$scratch/files" || { echo "missing from the package: $file"; exit 1; }
done
depends="$(dpkg-deb -f "$deb" Depends)"
for library in libqt6widgets6 libusb-1.0-0 libudev1 libzip4 libxcb1; do
  [[ "$depends" == *"$library"* ]] || { echo "no dependency on $library: $depends"; exit 1; }
done

# A scratch root with an empty package database; the libraries come from this system.
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
# Its dependencies are missing from that root by design: dpkg warns, the log keeps it.
dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb" > "$scratch/dpkg.log" 2>&1 ||
  { cat "$scratch/dpkg.log"; exit 1; }
"$root/usr/bin/halvorn-firmware-update" --version
echo "package $(basename "$deb"): files, dependencies and --version checked"
