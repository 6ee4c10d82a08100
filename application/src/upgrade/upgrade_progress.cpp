#include "upgrade/upgrade_progress.h"

namespace halvorn {
namespace {

// A job publishes a handful of phases; a reader that fell this far behind keeps the newest.
constexpr std::size_t kMaxQueuedChanges = 64;

}  // namespace

UpgradeStatus UpgradeProgress::GetUpgradeStatus(std::int32_t* percent_out, std::int32_t* phase_out,
                                                UpgradeStatus* status_out) const {
  std::lock_guard guard(mutex_);
  if (percent_out != nullptr) *percent_out = percent;
  if (phase_out != nullptr) *phase_out = phase;
  if (status_out != nullptr) *status_out = status;
  return UPG_OK;
}

void UpgradeProgress::QueueLocked() {
  if (changes_.size() == kMaxQueuedChanges) changes_.pop_front();
  changes_.push_back({percent, phase, status});
}

void UpgradeProgress::Publish(std::int32_t new_percent, std::int32_t new_phase) {
  {
    std::lock_guard guard(mutex_);
    const bool new_phase_begins = phase != new_phase;
    percent = new_percent;
    phase = new_phase;
    if (new_phase_begins) {
      // From opening the device on, a procedure runs to its end or to its own failure.
      if (new_phase >= PHASE_OPENING) cancellable_ = false;
      QueueLocked();
    }
  }
  NotifyChange();
}

void UpgradeProgress::Fail(UpgradeStatus failure) {
  {
    std::lock_guard guard(mutex_);
    status = failure;
    cancellable_ = false;
    QueueLocked();
  }
  NotifyChange();
}

void UpgradeProgress::Reset() {
  std::lock_guard guard(mutex_);
  status = UPG_OK;
  phase = PHASE_STARTING;
  percent = 0;
  changes_.clear();
  // Every procedure begins by waiting for its device, and that wait honours a cancel.
  cancellable_ = true;
  cancel_accepted_ = false;
  cancel_requested_ = false;
}

std::deque<ProgressChange> UpgradeProgress::TakeChanges(ProgressChange& now) {
  std::deque<ProgressChange> taken;
  std::lock_guard guard(mutex_);
  taken.swap(changes_);
  now = {percent, phase, status};
  return taken;
}

void UpgradeProgress::SetChangeListener(std::function<void()> listener) {
  std::lock_guard guard(listener_mutex_);
  listener_ = std::move(listener);
}

void UpgradeProgress::NotifyChange() {
  std::lock_guard guard(listener_mutex_);
  if (listener_) listener_();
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
  return RequestCancel() != CancelReply::kNoJob;
}

CancelReply UpgradeProgress::RequestCancel() {
  std::lock_guard guard(mutex_);
  if (!cancel_event_) return CancelReply::kNoJob;
  cancel_requested_ = true;
  // The user is told the upgrade finishes: a later wait must not take this cancel after all (a
  // device stopped there would be left half written, in its bootloader).
  if (!cancellable_) return CancelReply::kFinishing;
  cancel_event_->Set();
  cancel_accepted_ = true;
  return CancelReply::kStops;
}

bool UpgradeProgress::CancelRequested() const {
  std::lock_guard guard(mutex_);
  return cancel_requested_;
}

void UpgradeProgress::BeginCancellableWait() {
  std::lock_guard guard(mutex_);
  cancellable_ = true;
}

bool UpgradeProgress::EndCancellableWait() {
  std::lock_guard guard(mutex_);
  cancellable_ = false;
  return cancel_accepted_;
}

}  // namespace halvorn
