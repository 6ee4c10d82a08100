/*
 * Holds a fixed table of firmware image rows and matches a device's product id and firmware
 * version against it. Rows are tried in table order, and the first one whose product id or alias
 * and version condition fit wins. A product listed twice, as 0xE062 and 0xE089 are, depends on
 * conditions that split its versions. Each row also records the image identity, container size and
 * upgrade family reported for its resource.
 */
#include "firmware/firmware_catalogue.h"

#include <array>

namespace halvorn {
namespace {

constexpr std::uint16_t kVidLegacy = 0x5E3B;
constexpr std::uint16_t kVidHalvorn = 0x7A5E;

using enum VersionCondition;
using enum UpgradeFamily;

// clang-format off
constexpr std::array<FirmwareCatalogueRow, 23> kRows = {{
  // id   device  alias   condition  bound   vid          pid     version size    family
  {149, 0xE05D, 0,      kAtMost,  0x0436, kVidLegacy,  0xE05D, 0x0436, 28332,  kBootloaderDfu},
  {150, 0xE05E, 0,      kAny,     0,      kVidLegacy,  0xE05E, 0x0435, 28244,  kBootloaderDfu},
  {151, 0xE05F, 0,      kAtMost,  0x0436, kVidLegacy,  0xE05F, 0x0436, 28420,  kBootloaderDfu},
  {152, 0xE062, 0,      kAtMost,  0x0436, kVidLegacy,  0xE062, 0x0436, 33332,  kBootloaderDfu},
  {173, 0xE062, 0,      kAtLeast, 0x0437, kVidLegacy,  0xE062, 0x0438, 37916,  kBootloaderDfu},
  {153, 0xE065, 0,      kAny,     0,      kVidHalvorn, 0xE065, 0x0443, 64604,  kBootloaderDfu},
  {154, 0xE068, 0,      kAny,     0,      kVidHalvorn, 0xE068, 0x0443, 67868,  kBootloaderDfu},
  {156, 0xE06A, 0,      kAny,     0,      kVidHalvorn, 0xE06A, 0x0446, 900116, kReportProtocol},
  {174, 0xE06C, 0,      kAny,     0,      kVidHalvorn, 0xE06C, 0x0438, 32972,  kBootloaderDfu},
  {171, 0xE06F, 0,      kAny,     0,      kVidHalvorn, 0xE06F, 0x0506, 158460, kPackage},
  {172, 0xE071, 0,      kAny,     0,      kVidHalvorn, 0xE071, 0x0506, 157868, kPackage},
  {176, 0xE073, 0,      kAny,     0,      kVidHalvorn, 0xE073, 0x0100, 918668, kReportProtocol},
  {155, 0xE087, 0,      kAny,     0,      kVidHalvorn, 0xE087, 0x0106, 39972,  kBootloaderDfu},
  {158, 0xE088, 0,      kAny,     0,      kVidHalvorn, 0xE088, 0x0123, 70284,  kTwoImage},
  {157, 0xE089, 0,      kBelow,   0x0110, kVidHalvorn, 0xE089, 0x0106, 74444,  kPipe},
  {175, 0xE089, 0,      kAtLeast, 0x0110, kVidHalvorn, 0xE089, 0x0111, 97476,  kPackage},
  {160, 0xE08B, 0,      kAny,     0,      kVidHalvorn, 0xE08B, 0x0123, 70948,  kTwoImage},
  {166, 0xE08C, 0,      kAny,     0,      kVidHalvorn, 0xE08C, 0x0109, 37900,  kBootloaderDfu},
  {167, 0xE08D, 0,      kAny,     0,      kVidHalvorn, 0xE08D, 0x0109, 37884,  kBootloaderDfu},
  {162, 0xE08E, 0,      kAny,     0,      kVidHalvorn, 0xE08E, 0x0123, 70900,  kTwoImage},
  {164, 0xE08F, 0,      kAny,     0,      kVidHalvorn, 0xE08F, 0x0123, 70908,  kTwoImage},
  {170, 0xE09B, 0xE09F, kAny,     0,      kVidHalvorn, 0xE09F, 0x0203, 167588, kPackage},
  {169, 0xE09C, 0,      kAny,     0,      kVidHalvorn, 0xE09C, 0x0203, 154644, kPackage},
}};
// clang-format on

}  // namespace

std::span<const FirmwareCatalogueRow> FirmwareCatalogue() {
  return kRows;
}

const FirmwareCatalogueRow* FindCatalogueRow(int resource_id) {
  // Only the low 16 bits are compared: 0x10095 looks up 0x95, which is row 149.
  const int id = resource_id & 0xFFFF;
  for (const FirmwareCatalogueRow& row : kRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

bool CatalogueRowServes(const FirmwareCatalogueRow& row, std::uint32_t product_id,
                        std::uint32_t version) {
  // Version 0 never matches, whatever the condition, so FindCatalogueId always gives 0 for it.
  if (version == 0) return false;
  // The product id must equal device_pid, or alias_pid when that is nonzero. Because alias 0 is
  // skipped, product id 0 cannot match through it. 0xE09F reaches row 170 only through its alias.
  if (product_id != row.device_pid && (row.alias_pid == 0 || product_id != row.alias_pid)) {
    return false;
  }
  // kAtMost and kAtLeast bounds are inclusive, kBelow is exclusive: for 0xE089, version 0x010F
  // gives row 157 and 0x0110 gives row 175.
  switch (row.condition) {
    case kAny:
      return true;
    case kAtMost:
      return version <= row.version_bound;
    case kAtLeast:
      return version >= row.version_bound;
    case kBelow:
      return version < row.version_bound;
  }
  // Reached only for a condition value outside the four enumerators.
  return false;
}

int FindCatalogueId(std::uint32_t product_id, std::uint32_t version) {
  for (const FirmwareCatalogueRow& row : kRows) {
    // First match wins. For 0xE062, version 0x0436 stops at row 152. Version 0x0437 fails 152's
    // kAtMost and matches 173.
    if (CatalogueRowServes(row, product_id, version)) return row.id;
  }
  return 0;
}

}  // namespace halvorn
