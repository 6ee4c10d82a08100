/*
 * Shared steps of the upgrade procedures: publishing percent and phase into the shared progress
 * record, ending a run as finished or failed (each clearing the worker registration), and
 * bracketing a stretch in which a cancel may be accepted. CancellableWait opens that stretch when
 * built and closes it once, through End or else its destructor. WaitForUpgradeMode polls the
 * device list inside such a stretch.
 */
#include "upgrade/procedure_support.h"

namespace halvorn {

void Publish(const UpgradeContext& context, std::int32_t percent, UpgradePhase phase) {
  context.progress.Publish(percent, phase);
}

void PublishPercent(const UpgradeContext& context, std::int32_t percent) {
  context.progress.percent = percent;
  context.progress.NotifyChange();
}

bool FinishUpgrade(const UpgradeContext& context) {
  context.progress.SetCancelEvent(nullptr);
  // Percent and phase change together, so that no snapshot sees 100 with an older phase.
  context.progress.Publish(100, PHASE_COMPLETED);
  context.progress.ClearWorkerRegistration();
  return true;
}

bool FailUpgrade(const UpgradeContext& context, UpgradeStatus status) {
  context.progress.Fail(status);
  context.progress.ClearWorkerRegistration();
  return false;
}

CancellableWait::CancellableWait(const UpgradeContext& context) : progress_(context.progress) {
  progress_.BeginCancellableWait();
}

CancellableWait::~CancellableWait() {
  // End already closed the stretch; the flag keeps it from being closed twice.
  if (!ended_) progress_.EndCancellableWait();
}

bool CancellableWait::End() {
  ended_ = true;
  // Callers treat true as a cancel accepted during the stretch.
  return progress_.EndCancellableWait();
}

WaitOutcome WaitForUpgradeMode(const UpgradeContext& context, std::int32_t index, int polls,
                               Millis interval) {
  const auto cancel = context.progress.CancelEvent();
  CancellableWait stretch(context);
  for (int poll = 0; poll < polls; ++poll) {
    // A cancel that came with the device was promised to stop the upgrade.
    if (index >= 0 && context.devices.IsUpgradeModeDevice(static_cast<unsigned>(index)))
      return stretch.End() ? WaitOutcome::kCancelled : WaitOutcome::kFound;
    // Without an event the poll just sleeps, so only a signalled event cancels early.
    if (cancel && cancel->Wait(interval)) return WaitOutcome::kCancelled;
    if (!cancel) context.clock().Sleep(interval);
  }
  // With polls of 0 it gives up at once.
  return WaitOutcome::kGaveUp;
}

}  // namespace halvorn
