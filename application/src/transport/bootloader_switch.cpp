#include "transport/bootloader_switch.h"

#include <array>

#include "devices/device_identification.h"

namespace halvorn {
namespace {

// The receiver may take its time to answer a control request while it prepares the restart.
constexpr Millis kReceiverSwitchTimeout{4000};
// A plain set-feature request has no time-out of its own on the system we came from; this bound
// only keeps a device that never answers from hanging the upgrade.
constexpr Millis kSetFeatureTimeout{5000};

}  // namespace

UpgradeStatus SwitchToUpgradeMode(CDeviceList& devices, std::int32_t index,
                                  bool accept_receiver_outcome, const std::string* expected_path) {
  std::string path;
  if (index < 0 || !devices.GetDevicePath(static_cast<unsigned>(index), path)) return UPG_E_INVALID;
  if (expected_path != nullptr && path != *expected_path) return UPG_E_INVALID;
  // A device may leave the bus as soon as it has taken the report, before its answer reaches us:
  // the entry is followed from before the report goes out, so that its removal is not taken for
  // a device change that calls for a rebuild; and only while it still holds the path read above,
  // so that a rebuild meanwhile cannot make it follow another device. A refused report puts the
  // index back.
  const int previous = devices.GetTrackedDevice();
  if (!devices.TrackDeviceAt(index, path)) return UPG_E_INVALID;
  // Already in its bootloader (an upgrade being finished): nothing to send.
  if (IsUpgradeModePath(path)) return UPG_OK;
  HidDevice device = devices.platform().OpenHid(path, HidShare::kShared);
  if (!device.IsOpen()) {
    devices.RestoreTrackedDevice(index, path, previous);
    return UPG_E_DEVICE;
  }

  // A device that left the bus while its request was under way has restarted as told.
  const auto taken = [](const IoResult& result) {
    return result.ok() || result.error == IoError::kDisconnected;
  };
  bool switched = false;
  if (IsControlInterfacePath(path)) {
    switched = taken(device.SetFeature(kReceiverSwitchReport, kReceiverSwitchTimeout)) ||
               accept_receiver_outcome;
  } else {
    const std::array<std::uint8_t, 2> report = {
        kSwitchReportId,
        IsDeviceCollectionPath(path) ? kCollectionSwitchByte : kSwitchConfirmationByte};
    switched = taken(device.SetFeature(report, kSetFeatureTimeout));
  }
  device.Close();
  if (!switched) {
    devices.RestoreTrackedDevice(index, path, previous);
    return UPG_E_INVALID;
  }
  return UPG_OK;
}

}  // namespace halvorn
