#include "upgrade/report_protocol_upgrade.h"

#include <utility>
#include <vector>

#include "devices/device_identification.h"
#include "transport/bootloader_switch.h"
#include "transport/report_protocol_device.h"
#include "upgrade/procedure_support.h"

namespace halvorn {
namespace {

constexpr std::int32_t kPercentStart = 1;
constexpr std::int32_t kPercentFound = 15;
constexpr std::int32_t kPercentOpened = 16;
constexpr std::int32_t kPercentErasing = 18;
constexpr std::int32_t kPercentProgramming = 20;
constexpr std::int32_t kPercentProgrammed = 49;
constexpr std::int32_t kPercentVerifying = 50;
constexpr std::int32_t kPercentVerified = 98;
constexpr std::int32_t kPercentCompleting = 99;

// The whole interval passed without the cancel event. A missing event counts as a failed wait.
bool WaitOutInterval(const std::shared_ptr<ManualResetEvent>& cancel, Millis interval) {
  return cancel != nullptr && !cancel->Wait(interval);
}

}  // namespace

std::function<void(int)> g_report_protocol_search_check;

bool ReportProtocolUpgrade(UpgradeJob job, const UpgradeContext& context) {
  const std::int32_t index = job.device_index;
  const std::vector<std::uint8_t> image = std::move(job.image);
  job = UpgradeJob{};

  UpgradeProgress& progress = context.progress;
  progress.status = UPG_OK;
  Publish(context, kPercentStart, PHASE_WAITING_FOR_BOOTLOADER);
  // A device that restarts before it answers has still switched: the search decides.
  SwitchToUpgradeMode(context.devices, index, false);

  const auto cancel = progress.CancelEvent();
  bool found = false;
  // The path is taken once: the slot may change before the open, and the open must reach the
  // device that was found.
  std::string path;
  // A cancel accepted while searching stops the run, even when the bootloader appears with it.
  CancellableWait search(context);
  for (int check = 1; check <= kReportProtocolSearchChecks && !found; ++check) {
    if (check % 2 == 0) ++progress.percent;
    if (g_report_protocol_search_check) g_report_protocol_search_check(check);
    found = index >= 0 && context.devices.GetDevicePath(static_cast<unsigned>(index), path) &&
            IsUpgradeModePath(path);
    if (!found && !WaitOutInterval(cancel, kReportProtocolSearchInterval))
      return FailUpgrade(context);
  }
  if (search.End() || !found) return FailUpgrade(context);

  Publish(context, kPercentFound, PHASE_OPENING);
  // Closed on every way out, before the window learns of the end, so a next job finds it free.
  CReportProtocolDevice device(context.platform);
  const auto fail = [&] {
    device.Close();
    return FailUpgrade(context);
  };
  if (!device.Open(path)) return fail();

  PublishPercent(context, kPercentOpened);
  if (!device.ReadRegionHexImage(image)) return fail();
  Publish(context, kPercentErasing, PHASE_ERASING);
  if (!device.EraseApplication()) return fail();
  Publish(context, kPercentProgramming, PHASE_PROGRAMMING);
  if (!device.ProgramRegions(progress.percent, kPercentProgrammed)) return fail();
  Publish(context, kPercentVerifying, PHASE_VERIFYING);
  if (!device.VerifyRegions(progress.percent, kPercentVerified)) return fail();

  PublishPercent(context, kPercentCompleting);
  // A bootloader that did not take Complete stays in the bootloader: that is no success.
  if (!device.Complete()) return fail();
  device.Close();
  return FinishUpgrade(context);
}

}  // namespace halvorn
