#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "transport/seam/clock.h"
#include "upgrade/upgrade_status.h"

namespace halvorn {

// The step a running upgrade is in; the window maps each to its text.
enum UpgradePhase : std::int32_t {
  PHASE_STARTING = 0,
  PHASE_WAITING_FOR_BOOTLOADER = 1,
  PHASE_OPENING = 2,
  PHASE_ERASING = 3,
  PHASE_PROGRAMMING = 4,
  PHASE_VERIFYING = 5,
  PHASE_COMPLETED = 6,
};

// The one progress record shared by the window thread and the upgrade worker. The worker writes
// each value whole (atomically); a reader takes the lock to copy the three as one snapshot.
class UpgradeProgress {
 public:
  std::atomic<std::int32_t> percent{0};
  std::atomic<std::int32_t> phase{PHASE_STARTING};
  std::atomic<UpgradeStatus> status{UPG_OK};

  // Copies percent, phase and status together; always answers UPG_OK.
  UpgradeStatus GetUpgradeStatus(std::int32_t* percent_out, std::int32_t* phase_out,
                                 UpgradeStatus* status_out) const;
  // Sets a failure status under the lock, so that no snapshot mixes it with older values.
  void Fail(UpgradeStatus failure);
  std::mutex& lock() const { return mutex_; }

  bool WorkerRegistered() const { return worker_registered_; }
  void RegisterWorker() { worker_registered_ = true; }
  void ClearWorkerRegistration() { worker_registered_ = false; }

  // The cancel event of the current job: created per job, absent before the first one and after
  // a successful one, kept after a failed one until the next job replaces it.
  std::shared_ptr<ManualResetEvent> CancelEvent() const;
  void SetCancelEvent(std::shared_ptr<ManualResetEvent> event);
  // Signals the cancel event if there is one; answers whether there was.
  bool SignalCancel();

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> worker_registered_{false};
  std::shared_ptr<ManualResetEvent> cancel_event_;  // guarded by mutex_
};

}  // namespace halvorn
