#pragma once

#include <cstdint>

#include "upgrade/upgrade_engine.h"

namespace halvorn {

// Fixed values of the pipe procedure.
// Waiting for the bootloader: at most this many checks, this far apart, one percent every second.
inline constexpr int kPipeSearchChecks = 59;
inline constexpr Millis kPipeSearchInterval{2000};
inline constexpr int kPipeSearchPercentEvery = 2;
// Room for the bootloader to take the finishing command before its handle goes.
inline constexpr Millis kPipeAfterFinish{200};
// Receivers up to this version restart before they answer the switch request.
inline constexpr std::int32_t kPipeSwitchUnansweredUpTo = 0x104;

// Worker body for the E089 receiver below version 0x110: restarts it into its block bootloader
// (0xE08A, bulk pipes), waits for it, then erases, writes and reads back the job's Intel HEX image
// and finishes. The outcome is in the shared progress record:
//
// | percent  | phase | meaning                                    |
// |----------|-------|--------------------------------------------|
// | 1 to 30  | 1     | switch sent, waiting for the bootloader    |
// | 15, 16   | 2     | bootloader found and opened, image loading |
// | 18       | 3     | erasing                                    |
// | 20 to 39 | 4     | writing blocks                             |
// | 40 to 98 | 5     | reading blocks back and comparing          |
// | 99       | 5     | finishing command sent                     |
// | 100      | 6     | completed                                  |
//
// Every failure ends with UPG_E_DEVICE where it stopped. The cancel event is honoured only while
// waiting for the bootloader; the procedure does not wait for the device to come back.
bool PipeUpgrade(UpgradeJob job, const UpgradeContext& context);

}  // namespace halvorn
