#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "upgrade/upgrade_engine.h"

namespace halvorn {

// The manual-restart prompt for the Corvane (0xE087) at version 0x100 or below, whose firmware
// has no command to restart it in its bootloader.
inline constexpr const char* kManualRestartCaption = "Corvane Upgrade";
std::string ManualRestartText();
bool NeedsManualRestart(std::int32_t product_id, std::int32_t version);

// Which Atmel DFU bootloader a product restarts into:
//
// | product                  | version      | bootloader                          |
// |--------------------------|--------------|-------------------------------------|
// | 0xE05D, 0xE05F, 0xE062   | 0x436 or less | 0x2FF3                              |
// | 0xE05E                   | any          | 0x2FF3                              |
// | 0xE05D, 0xE05F           | above 0x436  | none: cannot be upgraded this way   |
// | 0xE06C                   | any          | probed: 0x2FF4 if it opens as such, |
// |                          |              | else 0x2FF3                         |
// | any other                | any          | 0x2FF4                              |
enum class BootloaderChoice { kNone, k2FF3, k2FF4, kProbe };
BootloaderChoice ChooseDfuBootloader(std::int32_t product_id, std::int32_t version);

// The upgrade procedure of every product the dispatcher sends nowhere else: restart the device in
// its Atmel DFU bootloader (by command, or by the user's hand), wait for it, then open, erase,
// program and verify it with the job's Intel HEX image and start the new application.
//
// Progress (percent / phase): 1/1 start, 2/1 restart requested, 35/2 bootloader found, 36/2
// opened, 37/3 image read, 40/4 erased, 40..79/4 programming, 80/5 programmed, 80..98/5
// verifying, 99/5 verified, 100/6 done. Every failure ends with UPG_E_DEVICE where it stopped.
bool BootloaderDfuUpgrade(UpgradeJob job, const UpgradeContext& context);

}  // namespace halvorn
