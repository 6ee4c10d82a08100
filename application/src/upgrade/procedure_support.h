#pragma once

#include <cstdint>
#include <string>

#include "upgrade/upgrade_engine.h"

namespace halvorn {

// The steps every procedure shares: publishing progress and ending as the window expects.
void Publish(const UpgradeContext& context, std::int32_t percent, UpgradePhase phase);
void PublishPercent(const UpgradeContext& context, std::int32_t percent);

// Success: the cancel event is closed and cleared, then percent 100 and phase 6 are published,
// then the worker registration is cleared. Answers true.
bool FinishUpgrade(const UpgradeContext& context);
// Failure: the status is set under the lock and the registration cleared; percent and phase keep
// the values reached. Answers false.
bool FailUpgrade(const UpgradeContext& context, UpgradeStatus status = UPG_E_DEVICE);

enum class WaitOutcome { kFound, kCancelled, kGaveUp };

// Marks a stretch in which the procedure waits on the cancel event, so that the window can tell
// the user whether a cancel stops the upgrade. A cancel accepted within the stretch must stop it.
class CancellableWait {
 public:
  explicit CancellableWait(const UpgradeContext& context);
  ~CancellableWait();
  CancellableWait(const CancellableWait&) = delete;
  CancellableWait& operator=(const CancellableWait&) = delete;
  // Ends the stretch; answers whether a cancel was accepted in it.
  bool End();

 private:
  UpgradeProgress& progress_;
  bool ended_ = false;
};

// Polls the device list entry at `index` up to `polls` times until it shows a device in upgrade
// mode, waiting on the cancel event for `interval` between polls.
WaitOutcome WaitForUpgradeMode(const UpgradeContext& context, std::int32_t index, int polls,
                               Millis interval);

}  // namespace halvorn
