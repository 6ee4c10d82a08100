#pragma once

#include <cstdint>

namespace halvorn {

// Result code of the device list, image unpacking and the upgrade engine. Success is UPG_OK;
// every failure is UPG_OK plus a small number.
using UpgradeStatus = std::uint32_t;

inline constexpr UpgradeStatus UPG_OK = 0x12340000;
inline constexpr UpgradeStatus UPG_E_NO_MEMORY = 0x12340001;
inline constexpr UpgradeStatus UPG_E_INVALID = 0x12340002;
inline constexpr UpgradeStatus UPG_E_DEVICE = 0x12340005;
inline constexpr UpgradeStatus UPG_E_PACKAGE = 0x1234000F;
inline constexpr UpgradeStatus UPG_E_BUSY = 0x12340018;
inline constexpr UpgradeStatus UPG_E_START = 0x12340019;
// Image file errors. Unpacking and the S-record tool give each code its own reading.
inline constexpr UpgradeStatus UPG_E_IMAGE_UNKNOWN = 0x1234001A;  // no catalogue row / suffix mismatch
inline constexpr UpgradeStatus UPG_E_IMAGE_MISSING = 0x1234001B;  // no resource / file cannot be opened
inline constexpr UpgradeStatus UPG_E_IMAGE_FILE = 0x1234001C;     // file cannot be created or reopened
inline constexpr UpgradeStatus UPG_E_IMAGE_FORMAT = 0x1234001D;   // not HEX, zip or S19 text
inline constexpr UpgradeStatus UPG_E_IMAGE_SPACE = 0x1234001E;    // no memory / address out of range

}  // namespace halvorn
