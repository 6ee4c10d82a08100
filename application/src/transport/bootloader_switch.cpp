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

  bool switched = false;
  if (IsControlInterfacePath(path)) {
    switched = device.SetFeature(kReceiverSwitchReport, kReceiverSwitchTimeout).ok() ||
               accept_receiver_outcome;
  } else {
    const std::array<std::uint8_t, 2> report = {
        kSwitchReportId,
        IsDeviceCollectionPath(path) ? kCollectionSwitchByte : kSwitchConfirmationByte};
    switched = device.SetFeature(report, kSetFeatureTimeout).ok();
  }
  device.Close();
  if (!switched) return UPG_E_INVALID;
  devices.SetTrackedDevice(index);
  return UPG_OK;
}

}  // namespace halvorn
