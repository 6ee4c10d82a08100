#pragma once

#include <cstdint>
#include <span>

namespace halvorn {

// Upgrade procedure that a device of a catalogue row runs; it also fixes the kind of image file
// the row's resource holds.
enum class UpgradeFamily : std::uint8_t {
  kBootloaderDfu,   // Intel HEX for the Atmel DFU bootloader
  kTwoImage,        // zip: "<pid>_core.hex" for the report channel, "<pid>_usb.hex" for Atmel DFU
  kReportProtocol,  // Intel HEX for the region bootloader
  kPipe,            // Intel HEX for the WinUSB pipe bootloader
  kPackage,         // zip package: manifest.json, bin_file, dat_file
};

// Condition on the selected device's firmware version. Every condition excludes version 0.
enum class VersionCondition : std::uint8_t { kAny, kAtMost, kAtLeast, kBelow };

struct FirmwareCatalogueRow {
  int id = 0;                    // FIRMWAREIMAGE resource id
  std::uint16_t device_pid = 0;  // product id of the selected device
  std::uint16_t alias_pid = 0;   // a second device product id served by the row, 0 = none
  VersionCondition condition = VersionCondition::kAny;
  std::uint16_t version_bound = 0;
  std::uint16_t image_vid = 0;  // identity reported for the image
  std::uint16_t image_pid = 0;
  std::uint16_t image_version = 0;
  std::uint32_t resource_size = 0;  // size of the shipped container, for orientation
  UpgradeFamily family = UpgradeFamily::kBootloaderDfu;
};

// All rows, in the order in which a device is matched against them.
std::span<const FirmwareCatalogueRow> FirmwareCatalogue();

// The row of a resource id (only its low 16 bits count), or null.
const FirmwareCatalogueRow* FindCatalogueRow(int resource_id);

// Whether the row serves a device of this product id and firmware version.
bool CatalogueRowServes(const FirmwareCatalogueRow& row, std::uint32_t product_id,
                        std::uint32_t version);

// Resource id of the image for a device, or 0 when the catalogue has none (always for version 0).
int FindCatalogueId(std::uint32_t product_id, std::uint32_t version);

}  // namespace halvorn
