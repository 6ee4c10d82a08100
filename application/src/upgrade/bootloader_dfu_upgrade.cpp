#include "upgrade/bootloader_dfu_upgrade.h"

#include <memory>

#include "transport/atmel_dfu_device.h"
#include "transport/bootloader_switch.h"
#include "upgrade/procedure_support.h"

namespace halvorn {
namespace {

constexpr std::uint16_t kBootloader16K = 0x2FF3;
constexpr std::uint16_t kBootloader32K = 0x2FF4;

// The bootloader may take a while to appear: the system installs its driver on first sight.
constexpr int kBootloaderPolls = 309;
constexpr Millis kBootloaderPollInterval{1000};
// Room for the part to leave its bootloader before its handle goes.
constexpr Millis kAfterStartApplication{200};

// Where each step leaves the shared progress.
constexpr std::int32_t kPercentStart = 1;
constexpr std::int32_t kPercentRestartRequested = 2;
constexpr std::int32_t kPercentBootloaderFound = 35;
constexpr std::int32_t kPercentOpened = 36;
constexpr std::int32_t kPercentImageRead = 37;
constexpr std::int32_t kPercentErased = 40;
constexpr std::int32_t kPercentProgrammed = 79;
constexpr std::int32_t kPercentVerifyStart = 80;
constexpr std::int32_t kPercentVerified = 98;
constexpr std::int32_t kPercentDone = 99;

}  // namespace

std::string ManualRestartText() {
  static const char* const kLines[] = {
      "Switch device to firmware upgrade mode.",
      "",
      "Please follow this procedure:",
      "  1. Unplug the Corvane from the computer.",
      "  2. Press-and-hold the \"Ring Menu\" button (do not release).",
      "  3. Plug in the Corvane keeping the \"Ring Menu\" button pressed down.",
      "  4. Release the \"Ring Menu\" button.",
      "  5. Press the \"OK\" button to continue the upgrade process.",
      "",
      "Note:",
      " The \"Ring Menu\" button is located on top",
      " of the Corvane, near the mouse wheel.",
  };
  std::string text = kLines[0];
  for (std::size_t i = 1; i < std::size(kLines); ++i) text.append("\n").append(kLines[i]);
  return text;
}

bool NeedsManualRestart(std::int32_t product_id, std::int32_t version) {
  return product_id == 0xE087 && version <= 0x100;
}

BootloaderChoice ChooseDfuBootloader(std::int32_t product_id, std::int32_t version) {
  switch (product_id) {
    case 0xE05D:
    case 0xE05F:
      return version <= 0x436 ? BootloaderChoice::k2FF3 : BootloaderChoice::kNone;
    case 0xE062:
      return version <= 0x436 ? BootloaderChoice::k2FF3 : BootloaderChoice::k2FF4;
    case 0xE05E:
      return BootloaderChoice::k2FF3;
    case 0xE06C:
      return BootloaderChoice::kProbe;
    default:
      return BootloaderChoice::k2FF4;
  }
}

bool BootloaderDfuUpgrade(UpgradeJob job, const UpgradeContext& context) {
  const std::int32_t index = job.device_index;
  const std::int32_t product_id = job.product_id;
  const std::int32_t version = job.version;
  const std::vector<std::uint8_t> image = std::move(job.image);
  job = {};
  Publish(context, kPercentStart, PHASE_WAITING_FOR_BOOTLOADER);

  // A device already in its bootloader (an upgrade being finished) needs no restart by hand.
  if (NeedsManualRestart(product_id, version) &&
      !(index >= 0 && context.devices.IsUpgradeModeDevice(static_cast<unsigned>(index)))) {
    std::string listed_path;
    context.devices.GetDevicePath(static_cast<unsigned>(index), listed_path);
    const int previous = context.devices.GetTrackedDevice();
    context.devices.SetTrackedDevice(index);
    if (!context.prompts.AskOkCancel(kManualRestartCaption, ManualRestartText())) {
      // The device was never restarted: an arrival must not be taken for it.
      context.devices.RestoreTrackedDevice(index, listed_path, previous);
      return FailUpgrade(context);
    }
  } else {
    SwitchToUpgradeMode(context.devices, index, false);  // a device that restarted may not answer
  }

  PublishPercent(context, kPercentRestartRequested);
  if (WaitForUpgradeMode(context, index, kBootloaderPolls, kBootloaderPollInterval) !=
      WaitOutcome::kFound)
    return FailUpgrade(context);

  std::string path;
  context.devices.GetDevicePath(static_cast<unsigned>(index), path);
  Publish(context, kPercentBootloaderFound, PHASE_OPENING);

  std::uint16_t bootloader = 0;
  switch (ChooseDfuBootloader(product_id, version)) {
    case BootloaderChoice::kNone:
      return FailUpgrade(context);
    case BootloaderChoice::k2FF3:
      bootloader = kBootloader16K;
      break;
    case BootloaderChoice::k2FF4:
      bootloader = kBootloader32K;
      break;
    case BootloaderChoice::kProbe: {
      CAtmelDfuDevice probe(context.platform, kBootloader32K);
      bootloader = probe.Open(path) ? kBootloader32K : kBootloader16K;
      break;  // the probe closes as it goes
    }
  }

  auto device = std::make_unique<CAtmelDfuDevice>(context.platform, bootloader);
  // Anything but the expected part is left alone: erasing it could brick another chip.
  if (!device->Open(path)) return FailUpgrade(context);
  PublishPercent(context, kPercentOpened);

  std::atomic<std::int32_t>& percent = context.progress.percent;
  if (!device->ReadDfuHexImage(image)) return FailUpgrade(context);
  Publish(context, kPercentImageRead, PHASE_ERASING);
  if (!device->Erase()) return FailUpgrade(context);
  Publish(context, kPercentErased, PHASE_PROGRAMMING);
  if (!device->Program(percent, kPercentProgrammed)) return FailUpgrade(context);
  Publish(context, kPercentVerifyStart, PHASE_VERIFYING);
  if (!device->Verify(percent, kPercentVerified)) return FailUpgrade(context);
  PublishPercent(context, kPercentDone);

  device->StartApplication();  // a part that resets before answering has still started
  context.clock().Sleep(kAfterStartApplication);
  device->Close();
  return FinishUpgrade(context);
}

}  // namespace halvorn
