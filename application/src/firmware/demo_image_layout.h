#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "firmware/firmware_catalogue.h"

// Where the demo firmware images put their bytes. The build generates one image per catalogue row
// from these maps, and the simulated devices take the same maps, so that an image written by the
// real upgrade procedure lands where the device keeps it and its identity marker
// (firmware/image_marker.h) can be read back from the device's memory.
namespace halvorn::demo_layout {

// Atmel DFU bootloaders: flash size and application limit T. An image's data stay below T and its
// highest used address H satisfies 0 < H < T. Its marker carries the seal of the image from
// address 0 to H (kSealedImageMarkerSize).
struct AtmelDfuMap {
  std::uint16_t bootloader_pid;
  std::uint32_t flash_size;
  std::uint32_t application_limit;
};
inline constexpr AtmelDfuMap kAtmelDfu16{0x2FF3, 0x4000, 0x3000};
inline constexpr AtmelDfuMap kAtmelDfu32{0x2FF4, 0x8000, 0x7000};

// The bootloader an application-mode product is written through. 0xE06C is probed for either
// bootloader, so its image is laid out for the smaller one and fits both.
inline const AtmelDfuMap& AtmelMapFor(const FirmwareCatalogueRow& row) {
  switch (row.image_pid) {
    case 0xE05D:
    case 0xE05F:
    case 0xE062:
      return row.image_version <= 0x0436 ? kAtmelDfu16 : kAtmelDfu32;
    case 0xE05E:
    case 0xE06C:
      return kAtmelDfu16;
    default:
      return kAtmelDfu32;
  }
}

// Marker address in the flash of Atmel, pipe and two-image images: just past the interrupt vectors.
inline constexpr std::uint32_t kMarkerAddress = 0x0100;

// Pipe bootloader: a 0x8000-byte image of 512-byte blocks; blocks 53 to 57 are never written and
// blocks from 60 on are not used, so the demo data end below block 53. The marker carries the seal
// of the image from address 0 to its end, as an Atmel image's does.
inline constexpr std::uint32_t kPipeBlockSize = 512;
inline constexpr std::uint32_t kPipeDataLimit = 53 * kPipeBlockSize;

// Two-image family: the core image is an application above a radio stack, written through the HID
// report channel (which sends the used range only, starting at its lowest address); the USB image
// goes to the 0x2FF4 Atmel bootloader. Both carry the marker: the core at kTwoImageCoreBase +
// kMarkerAddress, the USB part at kMarkerAddress, sealed as an Atmel image is.
inline constexpr std::uint32_t kTwoImageCoreBase = 0x18000;
inline constexpr std::uint32_t kTwoImageCoreLimit = 0x40000;
inline constexpr std::uint32_t kTwoImageUsbDataSize = 0x3000;

// Report-protocol bootloaders: one programmable region (kind 1) each, in units of U bytes; the
// HEX addresses are byte addresses (unit × U). The region must not start at unit 0. The mark that
// the erase step writes lies outside the region. Variant 2 keeps 24-bit words in two 16-bit units;
// the fourth byte of each word (byte address mod 4 = 3) is 0 in the demo data, but the marker and
// its seal run through such bytes, so a simulated variant-2 device has to keep every byte it is
// sent. The seal covers the image from the region's start to its end.
struct ReportProtocolMap {
  std::uint16_t product_id;  // application-mode product id
  std::uint8_t variant;
  std::uint8_t unit_size;
  std::uint32_t region_first_unit;
  std::uint32_t region_end_unit;  // exclusive
  std::uint32_t marker_offset;    // bytes from the region start
};
inline constexpr ReportProtocolMap kReportProtocolMaps[] = {
    {0xE06A, 1, 1, 0x08010000, 0x08070000, 0x0200},
    {0xE073, 2, 2, 0x00000400, 0x00029C00, 0x0200},
};

inline std::optional<ReportProtocolMap> ReportProtocolMapFor(std::uint16_t product_id) {
  for (const ReportProtocolMap& map : kReportProtocolMaps) {
    if (map.product_id == product_id) return map;
  }
  return std::nullopt;
}

// Package family: entry names of the zip and the marker's offset in the firmware binary.
inline constexpr std::string_view kPackageBinFile = "application.bin";
inline constexpr std::string_view kPackageDatFile = "application.dat";
inline constexpr std::uint32_t kPackageMarkerOffset = 0x0100;

}  // namespace halvorn::demo_layout
