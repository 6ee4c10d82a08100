#include "upgrade/two_image_upgrade.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "devices/device_identification.h"
#include "firmware/zip_archive.h"
#include "transport/atmel_dfu_device.h"
#include "transport/bootloader_switch.h"
#include "transport/hid_report_channel.h"
#include "upgrade/procedure_support.h"

namespace halvorn {
namespace {

constexpr std::int32_t kCoreWrittenPercent = 72;
constexpr std::int32_t kProgrammedPercent = 85;
constexpr std::int32_t kVerifiedPercent = 98;

bool IsTwoImageProduct(std::int32_t product_id) {
  return product_id == 0xE088 || product_id == 0xE08B || product_id == 0xE08E ||
         product_id == 0xE08F;
}

std::string EntryName(std::int32_t product_id, const char* suffix) {
  char name[32];
  std::snprintf(name, sizeof name, "%04x%s", static_cast<unsigned>(product_id) & 0xFFFFu, suffix);
  return name;
}

bool ReadArchive(const std::vector<std::uint8_t>& archive_bytes, std::int32_t product_id,
                 std::vector<std::uint8_t>& core, std::vector<std::uint8_t>& usb) {
  ZipArchive archive;
  if (!archive.Open(archive_bytes) || archive.EntryCount() < 2) return false;
  return archive.ReadEntry(TwoImageCoreEntry(product_id), kTwoImageMaxEntrySize, core) &&
         archive.ReadEntry(TwoImageUsbEntry(product_id), kTwoImageMaxEntrySize, usb);
}

// Waits on the cancel event; true when the whole interval passed without it. Without an event
// there is nothing to cancel: the interval is slept.
bool WaitOutInterval(Clock& clock, const std::shared_ptr<ManualResetEvent>& cancel,
                     Millis interval) {
  if (cancel == nullptr) {
    clock.Sleep(interval);
    return true;
  }
  return !cancel->Wait(interval);
}

}  // namespace

std::string TwoImageCoreEntry(std::int32_t product_id) {
  return EntryName(product_id, "_core.hex");
}
std::string TwoImageUsbEntry(std::int32_t product_id) {
  return EntryName(product_id, "_usb.hex");
}

namespace {

// The core part through the application's HID reports, then the switch into the USB part's
// bootloader and the search for it. False once the job has been failed.
bool WriteCorePartAndSwitch(std::int32_t index, std::int32_t product_id, std::int32_t version,
                            const std::string& core_path, const std::vector<std::uint8_t>& core_text,
                            const std::function<void()>& record_before_switch,
                            const UpgradeContext& context) {
  UpgradeProgress& progress = context.progress;
  auto channel = std::make_unique<CHidReportChannel>(context.platform, kTwoImageVendorId,
                                                     static_cast<std::uint16_t>(product_id),
                                                     static_cast<std::uint16_t>(version));
  const auto cancel = progress.CancelEvent();
  // The reader has ended before the window learns of a failure, so a next job finds the device
  // free and the window may close at once.
  const auto fail_with_channel = [&] {
    channel->Close();
    return FailUpgrade(context);
  };
  // The retries wait on the cancel event: a cancel accepted meanwhile stops the run even when an
  // attempt then succeeds.
  CancellableWait opening(context);
  for (int attempt = 1;; ++attempt) {
    if (channel->Open(core_path)) break;
    if (attempt == kTwoImageOpenAttempts ||
        !WaitOutInterval(context.clock(), cancel, kTwoImageOpenRetryWait))
      return fail_with_channel();
  }
  if (opening.End()) return fail_with_channel();

  PublishPercent(context, 2);
  if (!channel->LoadImage(core_text)) return fail_with_channel();
  Publish(context, 3, PHASE_PROGRAMMING);
  if (!channel->WriteImage(progress.percent, kCoreWrittenPercent)) return fail_with_channel();
  PublishPercent(context, 73);
  channel->Close();
  channel.reset();

  Publish(context, 74, PHASE_WAITING_FOR_BOOTLOADER);
  if (record_before_switch) record_before_switch();
  // The list may have been rebuilt during the transfer: its slot may now hold another device,
  // which must never be switched. The switch checks the path it reads itself.
  if (SwitchToUpgradeMode(context.devices, index, false, &core_path) != UPG_OK)
    return FailUpgrade(context);
  PublishPercent(context, 75);
  if (WaitForUpgradeMode(context, index, kTwoImageBootloaderPolls,
                         kTwoImageBootloaderPollInterval) != WaitOutcome::kFound)
    return FailUpgrade(context);
  return true;
}

}  // namespace

bool TwoImageUpgrade(UpgradeJob job, const UpgradeContext& context) {
  const std::int32_t index = job.device_index;
  const std::int32_t product_id = job.product_id;
  const std::int32_t version = job.version;
  const std::string core_path = std::move(job.device_path);
  const std::vector<std::uint8_t> archive = std::move(job.image);
  const std::function<void()> record_before_switch = std::move(job.record_before_switch);
  job = {};

  UpgradeProgress& progress = context.progress;
  progress.status = UPG_OK;
  Publish(context, 1, PHASE_OPENING);
  if (!IsTwoImageProduct(product_id) || version < 0 || version > 0xFFFF)
    return FailUpgrade(context);

  std::vector<std::uint8_t> core_text;
  std::vector<std::uint8_t> usb_text;
  if (!ReadArchive(archive, product_id, core_text, usb_text)) return FailUpgrade(context);

  // A device found in its USB part's bootloader is an upgrade being finished, offered from a
  // journal that is written only once the whole core part is: the USB part is what is left.
  const bool usb_part_left =
      index >= 0 && context.devices.IsUpgradeModeDevice(static_cast<unsigned>(index));
  if (!usb_part_left && !WriteCorePartAndSwitch(index, product_id, version, core_path, core_text,
                                                record_before_switch, context))
    return false;

  Publish(context, 76, PHASE_OPENING);
  // One copy, checked again: the entry may have changed since the search saw the bootloader.
  std::string path;
  if (!context.devices.GetDevicePath(static_cast<unsigned>(index), path) || !IsAtmelDfuPath(path))
    return FailUpgrade(context);
  CAtmelDfuDevice device(context.platform, kTwoImageBootloader);
  if (!device.Open(path)) return FailUpgrade(context);
  PublishPercent(context, 77);

  std::atomic<std::int32_t>& percent = progress.percent;
  if (!device.ReadDfuHexImage(usb_text)) return FailUpgrade(context);
  Publish(context, 78, PHASE_ERASING);
  if (!device.Erase()) return FailUpgrade(context);
  Publish(context, 79, PHASE_PROGRAMMING);
  if (!device.Program(percent, kProgrammedPercent)) return FailUpgrade(context);
  Publish(context, 86, PHASE_VERIFYING);
  if (!device.Verify(percent, kVerifiedPercent)) return FailUpgrade(context);
  PublishPercent(context, 99);

  device.StartApplication();  // a part that resets before answering has still started
  device.Close();
  context.clock().Sleep(kTwoImageAfterStart);
  return FinishUpgrade(context);
}

}  // namespace halvorn
