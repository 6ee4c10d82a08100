#include "upgrade/procedure_support.h"

namespace halvorn {

void Publish(const UpgradeContext& context, std::int32_t percent, UpgradePhase phase) {
  context.progress.percent = percent;
  context.progress.phase = phase;
}

void PublishPercent(const UpgradeContext& context, std::int32_t percent) {
  context.progress.percent = percent;
}

bool FinishUpgrade(const UpgradeContext& context) {
  context.progress.SetCancelEvent(nullptr);
  {
    // Percent and phase change together, so that no snapshot sees 100 with an older phase.
    std::lock_guard lock(context.progress.lock());
    context.progress.percent = 100;
    context.progress.phase = PHASE_COMPLETED;
  }
  context.progress.ClearWorkerRegistration();
  return true;
}

bool FailUpgrade(const UpgradeContext& context, UpgradeStatus status) {
  context.progress.Fail(status);
  context.progress.ClearWorkerRegistration();
  return false;
}

WaitOutcome WaitForUpgradeMode(const UpgradeContext& context, std::int32_t index, int polls,
                               Millis interval) {
  const auto cancel = context.progress.CancelEvent();
  for (int poll = 0; poll < polls; ++poll) {
    if (index >= 0 && context.devices.IsUpgradeModeDevice(static_cast<unsigned>(index)))
      return WaitOutcome::kFound;
    if (cancel && cancel->Wait(interval)) return WaitOutcome::kCancelled;
    if (!cancel) context.clock().Sleep(interval);
  }
  return WaitOutcome::kGaveUp;
}

}  // namespace halvorn
