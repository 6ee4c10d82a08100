#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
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

// One snapshot of the progress record.
struct ProgressChange {
  std::int32_t percent = 0;
  std::int32_t phase = PHASE_STARTING;
  UpgradeStatus status = UPG_OK;
};

// How a cancel request was received.
enum class CancelReply {
  kNoJob,      // there is no cancel event to signal
  kStops,      // the procedure waits on the event and gives up
  kFinishing,  // the procedure no longer looks at the event: it runs to its end
};

// The one progress record shared by the window thread and the upgrade worker. The worker writes
// each value whole (atomically); a reader takes the lock to copy the three as one snapshot.
// Transports advance `percent` in place; phase and status changes made through Publish and Fail
// are also queued, so that a reader sampling now and then still sees every phase in order and
// the phase in which a job failed.
class UpgradeProgress {
 public:
  std::atomic<std::int32_t> percent{0};
  std::atomic<std::int32_t> phase{PHASE_STARTING};
  std::atomic<UpgradeStatus> status{UPG_OK};

  // Copies percent, phase and status together; always answers UPG_OK.
  UpgradeStatus GetUpgradeStatus(std::int32_t* percent_out, std::int32_t* phase_out,
                                 UpgradeStatus* status_out) const;
  // Sets percent and phase together under the lock; a new phase is queued.
  void Publish(std::int32_t new_percent, std::int32_t new_phase);
  // Sets a failure status under the lock, so that no snapshot mixes it with older values.
  void Fail(UpgradeStatus failure);
  // Sets percent, phase and status for a new job and forgets the queued changes of the last one.
  void Reset();
  std::mutex& lock() const { return mutex_; }

  // The changes queued since the last call, oldest first, and the values now, taken together so
  // that the values now never run ahead of the queue.
  std::deque<ProgressChange> TakeChanges(ProgressChange& now);
  // Called on the worker's thread after every queued change and every published percent, so that
  // a reader can wake at once instead of polling fast. Empty: nobody listens.
  void SetChangeListener(std::function<void()> listener);
  void NotifyChange();

  bool WorkerRegistered() const { return worker_registered_; }
  void RegisterWorker() { worker_registered_ = true; }
  void ClearWorkerRegistration() { worker_registered_ = false; }

  // The cancel event of the current job: created per job, absent before the first one and after
  // a successful one, kept after a failed one until the next job replaces it.
  std::shared_ptr<ManualResetEvent> CancelEvent() const;
  void SetCancelEvent(std::shared_ptr<ManualResetEvent> event);
  // Asks the running job to stop; answers whether there is a job.
  bool SignalCancel();
  // Asks the running job to stop and answers whether it will. Only a cancel it will honour signals
  // the event: one refused while the device is written stays refused, since the user was told the
  // upgrade finishes.
  CancelReply RequestCancel();
  // Whether a cancel was asked for since the job started, honoured or not.
  bool CancelRequested() const;

  // A procedure honours a cancel request while it waits on the cancel event: from the start of a
  // job until it publishes PHASE_OPENING (it first waits for its device), and within the
  // stretches the waiting helpers mark. Leaving a stretch answers whether a cancel was accepted
  // meanwhile: the procedure must then stop, as the user was told it would.
  void BeginCancellableWait();
  bool EndCancellableWait();

 private:
  void QueueLocked();

  mutable std::mutex mutex_;
  std::atomic<bool> worker_registered_{false};
  std::shared_ptr<ManualResetEvent> cancel_event_;  // guarded by mutex_
  std::deque<ProgressChange> changes_;              // guarded by mutex_
  bool cancellable_ = false;                        // guarded by mutex_
  bool cancel_accepted_ = false;                    // guarded by mutex_
  bool cancel_requested_ = false;                   // guarded by mutex_
  std::mutex listener_mutex_;  // held while the listener runs, so clearing it waits for a call
  std::function<void()> listener_;
};

}  // namespace halvorn
