#pragma once

#include "upgrade/upgrade_engine.h"

namespace halvorn {

// Fixed values of the package procedure.
inline constexpr std::int32_t kPackageTransferEndPercent = 87;
// Waiting for the bootloader: at most this many checks, this far apart, one percent every sixth.
inline constexpr int kPackageSearchAttempts = 59;
inline constexpr Millis kPackageSearchInterval{2000};
inline constexpr int kPackageSearchPercentEvery = 6;
// Waiting for the device to come back in application mode: one percent every second poll.
inline constexpr int kPackageReturnPolls = 19;
inline constexpr Millis kPackageReturnInterval{500};
inline constexpr int kPackageReturnPercentEvery = 2;
inline constexpr Millis kPackageRampStep{100};

// Worker body for the devices whose firmware comes as a zipped package (E06F, E071, E09B, E09C,
// E09F, and E089 from version 0x110): restarts the device in its bootloader, waits for it, sends
// the package's init packet and firmware over the SLIP-framed transport, and waits until the
// device is back in application mode. The outcome is in the shared progress record:
//
// | percent  | phase | meaning                                            |
// |----------|-------|----------------------------------------------------|
// | 1 to 10  | 1     | switch sent, waiting for the bootloader             |
// | 11, 12   | 2     | bootloader found; transport open, package being read |
// | 13 to 88 | 4     | init packet and firmware being transferred          |
// | 89 to 99 | 5     | waiting for the device to return; final ramp        |
// | 100      | 6     | completed                                          |
//
// Failures: UPG_E_PACKAGE when the transfer fails, UPG_E_DEVICE for everything else (switch
// refused, no bootloader, open failed, unreadable package, no return, cancel while waiting).
bool PackageUpgrade(UpgradeJob job, const UpgradeContext& context);

}  // namespace halvorn
