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
                                  bool accept_receiver_outcome) {
  std::string path;
  if (index < 0 || !devices.GetDevicePath(static_cast<unsigned>(index), path)) return UPG_E_INVALID;
  HidDevice device = devices.platform().OpenHid(path, HidShare::kShared);
  if (!device.IsOpen()) return UPG_E_DEVICE;

  // A device may leave the bus as soon as it has taken the report, before its answer reaches us:
  // the entry is followed from before the report goes out, so that its removal is not taken for
  // a device change that calls for a rebuild. A refused report puts the index back.
  const int previous = devices.GetTrackedDevice();
  devices.SetTrackedDevice(index);
  bool switched = false;
  IoResult sent;
  if (IsControlInterfacePath(path)) {
    sent = device.SetFeature(kReceiverSwitchReport, kReceiverSwitchTimeout);
    switched = sent.ok() || accept_receiver_outcome;
  } else {
    const std::array<std::uint8_t, 2> report = {
        kSwitchReportId,
        IsDeviceCollectionPath(path) ? kCollectionSwitchByte : kSwitchConfirmationByte};
    sent = device.SetFeature(report, kSetFeatureTimeout);
    switched = sent.ok();
  }
  // A device that restarted before it could answer has taken the report: whether it comes back
  // as its bootloader is for the search that follows to find out.
  if (sent.error == IoError::kDisconnected) switched = true;
  device.Close();
  if (!switched) {
    devices.RestoreTrackedDevice(index, path, previous);
    return UPG_E_INVALID;
  }
  return UPG_OK;
}

}  // namespace halvorn
