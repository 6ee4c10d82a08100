#include "upgrade/upgrade_recovery.h"

#include <cctype>
#include <cstdio>

#include "devices/device_identification.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/image_unpack.h"

namespace halvorn {
namespace {

bool Contains(std::string_view path, std::string_view pattern) {
  for (std::size_t at = 1; at + pattern.size() <= path.size(); ++at) {
    bool same = true;
    for (std::size_t i = 0; i < pattern.size() && same; ++i)
      same = std::toupper(static_cast<unsigned char>(path[at + i])) == pattern[i];
    if (same) return true;
  }
  return false;
}

// Which interfaces are a bootloader of the journalled family (and, where the family pairs each
// product with a bootloader of its own, of the journalled product). A two-image product is found
// in its USB part's bootloader only after its whole core part was written: what is left is the
// USB part. Cut during the core part, it still runs its application and is upgraded as usual.
bool IsBootloaderOfFamily(const UpgradeJournalEntry& entry, InterfaceClass interface_class,
                          const std::string& path) {
  switch (entry.family) {
    case UpgradeProcedureKind::kBootloaderDfu:
      return interface_class == InterfaceClass::kUsbDevice && IsAtmelDfuPath(path);
    case UpgradeProcedureKind::kPackage:
      if (interface_class != InterfaceClass::kHid || !IsHidUpgradeModePath(path)) return false;
      for (const char* pid : {"PID_E06E#", "PID_E070#", "PID_E096#", "PID_E099#", "PID_E09A#"})
        if (Contains(path, pid)) return true;
      return false;
    case UpgradeProcedureKind::kReportProtocol: {
      // Another product's bootloader has other regions: its image is not ours to write there.
      const char* pid = entry.product_id == 0xE06A   ? "PID_E06B#"
                        : entry.product_id == 0xE073 ? "PID_E072#"
                                                     : nullptr;
      return interface_class == InterfaceClass::kHid && pid != nullptr &&
             IsHidUpgradeModePath(path) && Contains(path, pid);
    }
    case UpgradeProcedureKind::kPipe:
      return interface_class == InterfaceClass::kUsbDevice && IsPipeBootloaderPath(path);
    case UpgradeProcedureKind::kTwoImage:
      return interface_class == InterfaceClass::kUsbDevice && IsAtmelDfuPath(path) &&
             Contains(path, "PID_2FF4#");
    default:
      return false;
  }
}

// Whether the journalled product is listed in application mode at the journalled port: the
// device came back, so there is nothing left to finish there.
bool ApplicationBackAtPort(const UpgradeJournalEntry& entry, Platform& platform) {
  if (entry.location.empty()) return false;
  char identity[32];
  std::snprintf(identity, sizeof identity, "VID_%04X&PID_%04X", kMakerVendorId,
                static_cast<unsigned>(entry.product_id));
  for (const std::string& path : platform.EnumerateInterfaces(InterfaceClass::kHid))
    if (!IsUpgradeModePath(path) && Contains(path, identity) &&
        platform.InterfaceLocation(path) == entry.location)
      return true;
  return false;
}

bool ImageStillCarried(const UpgradeJournalEntry& entry, const ProgramResources& resources) {
  const FirmwareCatalogueRow* row = FindCatalogueRow(entry.image_id);
  if (row == nullptr || row->id != entry.image_id ||
      !CatalogueRowServes(*row, entry.product_id, entry.version) ||
      ChooseUpgradeProcedure(entry.product_id, entry.version) != entry.family)
    return false;
  std::int32_t vid = 0, pid = 0, version = 0;
  return UnpackFirmwareImage(resources, entry.image_id, nullptr, nullptr, &vid, &pid, &version) ==
         UPG_OK;
}

}  // namespace

InterruptedUpgrade FindInterruptedUpgrade(const UpgradeJournal& journal, Platform& platform,
                                          const ProgramResources& resources) {
  InterruptedUpgrade found;
  switch (journal.Read(found.entry)) {
    case UpgradeJournal::ReadResult::kNone:
      return found;
    case UpgradeJournal::ReadResult::kDamaged:
      found.state = InterruptedUpgrade::State::kDamaged;
      return found;
    case UpgradeJournal::ReadResult::kFound:
      break;
  }
  if (ApplicationBackAtPort(found.entry, platform)) {
    found.state = InterruptedUpgrade::State::kSpent;
    return found;
  }
  if (!ImageStillCarried(found.entry, resources)) {
    found.state = InterruptedUpgrade::State::kImageGone;
    return found;
  }
  int candidates = 0;
  for (const InterfaceClass interface_class : {InterfaceClass::kUsbDevice, InterfaceClass::kHid})
    for (const std::string& path : platform.EnumerateInterfaces(interface_class)) {
      if (!IsBootloaderOfFamily(found.entry, interface_class, path)) continue;
      const std::string location = platform.InterfaceLocation(path);
      // A known place must be the journalled one; without one, only a lone bootloader will do,
      // except for the two-image family, whose bootloader is also that of Atmel-family products.
      if (found.entry.location.empty() && found.entry.family == UpgradeProcedureKind::kTwoImage)
        continue;
      if (!found.entry.location.empty() && location != found.entry.location) continue;
      if (++candidates == 1) {
        found.bootloader_path = path;
        found.location = location;
      }
    }
  if (candidates == 1)
    found.state = InterruptedUpgrade::State::kReady;
  else if (candidates > 1)
    found.state = InterruptedUpgrade::State::kAmbiguous;
  return found;
}

std::string DescribeInterruptedUpgrade(const InterruptedUpgrade& interrupted,
                                       const char* how_to_finish) {
  char text[200];
  const unsigned product = interrupted.entry.product_id;
  switch (interrupted.state) {
    case InterruptedUpgrade::State::kNone:
    case InterruptedUpgrade::State::kSpent:
      return {};
    case InterruptedUpgrade::State::kDamaged:
      return "The record of an interrupted upgrade is damaged and was not used.";
    case InterruptedUpgrade::State::kImageGone:
      std::snprintf(text, sizeof text,
                    "An interrupted upgrade of device 0x%04X cannot be finished: its firmware "
                    "image is no longer available.",
                    product);
      return text;
    case InterruptedUpgrade::State::kAmbiguous:
      std::snprintf(text, sizeof text,
                    "An interrupted upgrade of device 0x%04X cannot be finished: several devices "
                    "are in firmware upgrade mode. Connect only that device.",
                    product);
      return text;
    case InterruptedUpgrade::State::kReady:
      std::snprintf(text, sizeof text,
                    "An interrupted upgrade of device 0x%04X can be finished: %s", product,
                    how_to_finish);
      return text;
  }
  return {};
}

UpgradeStatus StartInterruptedUpgrade(UpgradeEngine& engine, CDeviceList& devices,
                                      const InterruptedUpgrade& interrupted,
                                      std::span<const std::uint8_t> image) {
  if (interrupted.state != InterruptedUpgrade::State::kReady) return UPG_E_INVALID;
  const int index = devices.AdoptBootloader(interrupted.bootloader_path, interrupted.location);
  return engine.StartUpgrade(index, interrupted.entry.product_id, interrupted.entry.version,
                             image.data(), static_cast<std::uint32_t>(image.size()));
}

}  // namespace halvorn
