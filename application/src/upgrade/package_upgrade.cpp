#include "upgrade/package_upgrade.h"

#include <utility>
#include <vector>

#include "devices/device_identification.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/firmware_package.h"
#include "transport/bootloader_switch.h"
#include "transport/slip_dfu_transport.h"
#include "upgrade/procedure_support.h"

namespace halvorn {
namespace {

// Waits on the cancel event; true when the whole interval passed without it. A missing event
// counts as a failed wait, as the system's wait on no event would.
bool WaitOutInterval(const std::shared_ptr<ManualResetEvent>& cancel, Millis interval) {
  return cancel != nullptr && !cancel->Wait(interval);
}

// The device counts as back only when the entry it left holds it again in application mode: the
// job's product (or the product its image makes of it), accepted by the identity rules, where the
// device was plugged (when known). An emptied, rebuilt or stranger-filled entry keeps the run
// waiting.
bool BackInApplicationMode(CDeviceList& devices, std::int32_t index, std::int32_t product_id,
                           std::int32_t version, const std::string& location) {
  std::string path, now_at;
  if (index < 0 || !devices.GetDevicePath(static_cast<unsigned>(index), path) || path.empty() ||
      IsUpgradeModePath(path) || !devices.GetDeviceLocation(static_cast<unsigned>(index), now_at))
    return false;
  if (!location.empty() && !now_at.empty() && now_at != location) return false;
  DeviceInfo info;
  if (!devices.ProbeHidDevice(path, info)) return false;
  const FirmwareCatalogueRow* row = FindCatalogueRow(
      FindCatalogueId(static_cast<std::uint32_t>(product_id), static_cast<std::uint32_t>(version)));
  return info.product_id == product_id || (row != nullptr && info.product_id == row->image_pid);
}

bool Fail(const UpgradeContext& context, CSlipDfuTransport* transport, UpgradeStatus status) {
  // The device is let go before the window learns of the end, so a next job finds it free.
  if (transport != nullptr) transport->Close();
  return FailUpgrade(context, status);
}

}  // namespace

bool PackageUpgrade(UpgradeJob job, const UpgradeContext& context) {
  const std::int32_t index = job.device_index;
  const std::int32_t product_id = job.product_id;
  const std::int32_t version = job.version;
  const std::vector<std::uint8_t> package = std::move(job.image);
  job = UpgradeJob{};
  std::string location;
  if (index >= 0) context.devices.GetDeviceLocation(static_cast<unsigned>(index), location);

  UpgradeProgress& progress = context.progress;
  progress.status = UPG_OK;
  Publish(context, 1, PHASE_WAITING_FOR_BOOTLOADER);
  if (SwitchToUpgradeMode(context.devices, index, false) != UPG_OK)
    return Fail(context, nullptr, UPG_E_DEVICE);

  const auto cancel = progress.CancelEvent();
  bool found = false;
  CancellableWait search(context);
  for (int attempt = 1; attempt <= kPackageSearchAttempts && !found; ++attempt) {
    if (attempt % kPackageSearchPercentEvery == 0) ++progress.percent;
    found = index >= 0 && context.devices.IsUpgradeModeDevice(static_cast<unsigned>(index));
    if (!found && !WaitOutInterval(cancel, kPackageSearchInterval))
      return Fail(context, nullptr, UPG_E_DEVICE);
  }
  if (search.End() || !found) return Fail(context, nullptr, UPG_E_DEVICE);

  Publish(context, 11, PHASE_OPENING);
  std::string path;
  context.devices.GetDevicePath(static_cast<unsigned>(index), path);
  CSlipDfuTransport transport(context.platform);
  if (!transport.Open(path)) return Fail(context, &transport, UPG_E_DEVICE);

  PublishPercent(context, 12);
  FirmwarePackage contents;
  if (!ReadFirmwarePackage(package, contents)) return Fail(context, &transport, UPG_E_DEVICE);
  transport.init_packet = std::move(contents.init_packet);
  transport.firmware = std::move(contents.firmware);

  Publish(context, 13, PHASE_PROGRAMMING);
  if (!transport.Transfer(progress.percent, kPackageTransferEndPercent))
    return Fail(context, &transport, UPG_E_PACKAGE);
  PublishPercent(context, 88);
  transport.Close();
  Publish(context, 89, PHASE_VERIFYING);

  bool back = false;
  CancellableWait comeback(context);
  for (int poll = 1; poll <= kPackageReturnPolls && !back; ++poll) {
    if (poll % kPackageReturnPercentEvery == 0) ++progress.percent;
    if (!WaitOutInterval(cancel, kPackageReturnInterval))
      return Fail(context, nullptr, UPG_E_DEVICE);
    back = BackInApplicationMode(context.devices, index, product_id, version, location);
  }
  if (comeback.End() || !back) return Fail(context, nullptr, UPG_E_DEVICE);

  while (progress.percent < 99) {
    ++progress.percent;
    context.clock().Sleep(kPackageRampStep);
  }
  ++progress.percent;
  return FinishUpgrade(context);
}

}  // namespace halvorn
