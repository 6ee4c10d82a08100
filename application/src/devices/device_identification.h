#pragma once

#include <cstdint>
#include <string_view>

#include "transport/seam/hid_device.h"

namespace halvorn {

// Vendor ids in use.
inline constexpr std::uint16_t kMakerVendorId = 0x7A5E;
inline constexpr std::uint16_t kSecondVendorId = 0x5E3B;
inline constexpr std::uint16_t kAtmelVendorId = 0x03EB;
inline constexpr std::uint16_t kAtmelDfuProductSmall = 0x2FF3;
inline constexpr std::uint16_t kAtmelDfuProductLarge = 0x2FF4;

// Interface path tests. Each upper-cases the path and looks for its patterns anywhere after the
// first character, so lower-case paths match too.
bool IsAtmelDfuPath(std::string_view path);           // Atmel DFU bootloader as a USB device
bool IsPipeBootloaderPath(std::string_view path);     // the maker's bootloader as a USB device
bool IsHidUpgradeModePath(std::string_view path);     // the maker's bootloaders as HID devices
bool IsUpgradeModePath(std::string_view path);        // any of the three above
bool IsControlInterfacePath(std::string_view path);   // interface 0 of the E089 receiver
bool IsDeviceCollectionPath(std::string_view path);   // the listed collection of a multi-collection device
bool IsGuidNamedHidPath(std::string_view path);       // "\HID#{": never listed
bool IsMakerDevicePath(std::string_view path);        // any vendor id this program works with

// Identity of a device in upgrade mode (its bootloader), by descriptor ids.
bool IsUpgradeModeIdentity(std::uint16_t vendor_id, std::uint16_t product_id);

// Whether an application-mode HID interface is one the program lists: the identity test on the
// attributes, then the usage test on the top-level collection (which needs the path for some
// products).
bool PassesIdentityTest(const HidAttributes& attributes);
bool PassesUsageTest(const HidAttributes& attributes, const HidCaps& caps, std::string_view path);

}  // namespace halvorn
