#pragma once

// Firmware packages of the Secure DFU bootloader family: a zip archive holding "manifest.json" and
// the two payloads the manifest names for the application, the init packet (sent as the command
// object) and the firmware binary (sent as the data object).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvorn {

// Package layout:
//
//   | entry                | content                                  |
//   |----------------------|------------------------------------------|
//   | "manifest.json"      | names the payloads (shape below)         |
//   | manifest's dat_file  | init packet                              |
//   | manifest's bin_file  | firmware binary                          |
//   | anything else        | ignored                                  |
//
// Accepted manifest, keys matched byte for byte on their raw text:
//
//   {"manifest": {<other keys>..., "application": {"bin_file": "<name>", "dat_file": "<name>",
//                                                  <other keys>...}, <not examined>...}}
//
// The root holds exactly one key; "application" holds at least two. Entry names are raw text
// (escapes are not decoded) and are matched against the archive's full entry names with letter
// case ignored.
inline constexpr std::string_view kPackageManifestEntry = "manifest.json";
inline constexpr std::uint64_t kPackageMinEntries = 3;
inline constexpr std::size_t kPackageManifestTokens = 32;
// Largest entry a package may hold: the size of the image buffer a package is delivered in, a
// bound no real payload comes near (a compressed entry could claim more). An entry's size is the
// archive's own claim and is checked before anything is allocated.
inline constexpr std::size_t kPackageMaxEntrySize = 0x220000;

struct PackageManifest {
  std::string bin_file;
  std::string dat_file;
};

struct FirmwarePackage {
  std::vector<std::uint8_t> init_packet;  // content of the dat_file entry
  std::vector<std::uint8_t> firmware;     // content of the bin_file entry
};

// Reads the payload names from a manifest text. On failure `manifest` is empty.
bool ReadPackageManifest(std::string_view text, PackageManifest& manifest);

// Reads init packet and firmware out of the package bytes. On failure both are empty.
bool ReadFirmwarePackage(std::span<const std::uint8_t> package, FirmwarePackage& contents);

}  // namespace halvorn
