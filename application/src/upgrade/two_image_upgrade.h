#pragma once

#include <cstdint>
#include <string>

#include "upgrade/upgrade_engine.h"

namespace halvorn {

// Fixed values of the two-image procedure.
inline constexpr std::uint16_t kTwoImageVendorId = 0x7A5E;
inline constexpr std::uint16_t kTwoImageBootloader = 0x2FF4;
inline constexpr int kTwoImageOpenAttempts = 49;
inline constexpr Millis kTwoImageOpenRetryWait{100};
// The bootloader may take a while to appear: the system installs its driver on first sight.
inline constexpr int kTwoImageBootloaderPolls = 309;
inline constexpr Millis kTwoImageBootloaderPollInterval{1000};
// Room for the part to leave its bootloader before its handle goes.
inline constexpr Millis kTwoImageAfterStart{100};
// Entries larger than an unpacked image file can be are refused before anything is allocated.
inline constexpr std::size_t kTwoImageMaxEntrySize = 0x220000;

// "e088_core.hex" and "e088_usb.hex" for product 0xE088.
std::string TwoImageCoreEntry(std::int32_t product_id);
std::string TwoImageUsbEntry(std::int32_t product_id);

// Worker body for the products with two programmable parts (E088, E08B, E08E, E08F). The core part
// goes through the HID report channel while the device stays in application mode; then the device
// restarts into its Atmel bootloader and the USB part is erased, programmed and verified there.
//
// | percent  | phase | step                                             |
// |----------|-------|--------------------------------------------------|
// | 1, 2     | 2     | archive read, channel opened (up to 49 attempts) |
// | 3 to 73  | 4     | core image loaded and written                    |
// | 74, 75   | 1     | channel closed, switch sent and accepted         |
// | 76, 77   | 2     | bootloader found and opened                      |
// | 78       | 3     | USB image read, erasing                          |
// | 79 to 86 | 4     | programming                                      |
// | 86 to 99 | 5     | verifying                                        |
// | 100      | 6     | completed                                        |
//
// The switch goes out only while the list entry still holds the interface the core part went to:
// the list may be rebuilt during the transfer. Every failure ends with UPG_E_DEVICE and the
// percent and phase reached.
bool TwoImageUpgrade(UpgradeJob job, const UpgradeContext& context);

}  // namespace halvorn
