#pragma once

#include <functional>

#include "upgrade/upgrade_engine.h"

namespace halvorn {

// Waiting for the bootloader: at most this many checks, this far apart, one percent on every
// even-numbered check.
inline constexpr int kReportProtocolSearchChecks = 59;
inline constexpr Millis kReportProtocolSearchInterval{2000};
// Called at every check, once its percent step is taken, with the check's number; for tests.
extern std::function<void(int)> g_report_protocol_search_check;

// Worker body for the products whose bootloader speaks the report protocol (E06A, E073): restarts
// the device in its bootloader, waits for it, then opens it, loads the HEX image into its regions,
// invalidates and erases, programs, verifies and completes. The device is not waited for
// afterwards. The outcome is in the shared progress record:
//
// | percent  | phase | meaning                                                   |
// |----------|-------|-----------------------------------------------------------|
// | 1 to 30  | 1     | switch sent, waiting for the bootloader                   |
// | 15, 16   | 2     | bootloader found and opened, image being loaded            |
// | 18       | 3     | mark cleared and device erasing                            |
// | 20 to 49 | 4     | programming, region by region                              |
// | 50 to 98 | 5     | reading back and comparing, region by region               |
// | 99       | 5     | completion command sent, device closed                     |
// | 100      | 6     | completed                                                  |
//
// Every failure is UPG_E_DEVICE, at the percent and phase reached, including a completion command
// the device did not take (99, phase 5). Cancel is honoured only while
// waiting for the bootloader.
bool ReportProtocolUpgrade(UpgradeJob job, const UpgradeContext& context);

}  // namespace halvorn
