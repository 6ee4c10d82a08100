#include "upgrade/upgrade_progress.h"

namespace halvorn {

UpgradeStatus UpgradeProgress::GetUpgradeStatus(std::int32_t* percent_out, std::int32_t* phase_out,
                                                UpgradeStatus* status_out) const {
  std::lock_guard guard(mutex_);
  if (percent_out != nullptr) *percent_out = percent;
  if (phase_out != nullptr) *phase_out = phase;
  if (status_out != nullptr) *status_out = status;
  return UPG_OK;
}

void UpgradeProgress::Fail(UpgradeStatus failure) {
  std::lock_guard guard(mutex_);
  status = failure;
}

std::shared_ptr<ManualResetEvent> UpgradeProgress::CancelEvent() const {
  std::lock_guard guard(mutex_);
  return cancel_event_;
}

void UpgradeProgress::SetCancelEvent(std::shared_ptr<ManualResetEvent> event) {
  std::lock_guard guard(mutex_);
  cancel_event_ = std::move(event);
}

bool UpgradeProgress::SignalCancel() {
  auto event = CancelEvent();
  if (!event) return false;
  event->Set();
  return true;
}

}  // namespace halvorn
