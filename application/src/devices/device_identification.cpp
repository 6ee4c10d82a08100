/*
 * Classifies system interface paths and HID descriptor values into the device kinds the program
 * handles. Path tests upper-case a copy of the path and search it for fixed substrings past its
 * first character. The identity and usage tests check vendor id, product id, firmware version and
 * top-level collection usage against fixed tables, and for some products the usage test also needs
 * a matching path. The device list calls these when it enumerates and when an interface arrives; a
 * caller applies the identity test before the usage test.
 */
#include "devices/device_identification.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <initializer_list>
#include <string>

namespace halvorn {
namespace {

// Path patterns, exactly as they appear in a system interface path (one backslash each).
constexpr std::array kAtmelDfuPatterns = {R"(\USB#VID_03EB&PID_2FF3#)", R"(\USB#VID_03EB&PID_2FF4#)"};
// Each HID bootloader pattern ends in '#', so it matches only that whole product id and not a
// longer one that begins with it.
constexpr std::array kHidBootloaderPatterns = {
    R"(\HID#VID_7A5E&PID_E06B#)", R"(\HID#VID_7A5E&PID_E072#)",  // report-protocol bootloaders
    R"(\HID#VID_7A5E&PID_E096#)", R"(\HID#VID_7A5E&PID_E099#)", R"(\HID#VID_7A5E&PID_E09A#)",
    R"(\HID#VID_7A5E&PID_E06E#)", R"(\HID#VID_7A5E&PID_E070#)"};
constexpr std::array kPipeBootloaderPatterns = {R"(\USB#VID_7A5E&PID_E08A#)"};
constexpr std::array kControlInterfacePatterns = {R"(\HID#VID_7A5E&PID_E089&MI_00)"};
// The last three patterns name one interface and collection of a multi-collection device, so that
// device's other collections do not match.
constexpr std::array kDeviceCollectionPatterns = {
    R"(\HID#VID_7A5E&PID_E06F#)", R"(\HID#VID_7A5E&PID_E071#)",
    R"(\HID#VID_7A5E&PID_E09F&MI_00&COL02)", R"(\HID#VID_7A5E&PID_E09B&MI_05&COL02)",
    R"(\HID#VID_7A5E&PID_E09C&COL02)"};
constexpr std::array kGuidNamedPatterns = {R"(\HID#{)"};
constexpr std::array kMakerVendorPatterns = {R"(#VID_7A5E&)", R"(#VID_5E3B&)", R"(#VID_03EB&)"};

// Both cases of a path match, because the copy is upper-cased and every pattern is upper-case; a
// path of one character or none never matches.
template <std::size_t N>
bool MatchesAny(std::string_view path, const std::array<const char*, N>& patterns) {
  std::string upper(path);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // An occurrence at the very start does not count: system paths carry a prefix before it.
  return std::any_of(patterns.begin(), patterns.end(), [&](const char* pattern) {
    // For a path that is exactly "\HID#VID_7A5E&PID_E06B#", nothing matches, since the only
    // occurrence starts at index 0; with one prefix character before it, the pattern matches.
    return upper.size() > 1 && upper.find(pattern, 1) != std::string::npos;
  });
}

bool OneOf(std::uint16_t value, std::initializer_list<std::uint16_t> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// At or above this version, the product lists in PassesIdentityTest decide. Below it,
// OlderFirmwareAccepted decides, and only for the maker's vendor id.
constexpr std::uint16_t kCurrentFirmwareVersion = 0x420;

// Products of the maker's vendor id that are listed below version 0x420, with their ranges.
bool OlderFirmwareAccepted(std::uint16_t product_id, std::uint16_t version) {
  switch (product_id) {
    case 0xE087: return version >= 0x100;
    case 0xE088: return version >= 0x11;
    case 0xE08B: return version >= 0x102;
    case 0xE08C:
    case 0xE08D: return version >= 0x106;
    case 0xE08E: return version >= 0x104;
    case 0xE08F: return version >= 0x107;
    // 0xE09B alone has an upper bound: version 0x150 passes, 0x300 is refused, and from 0x420 on
    // PassesIdentityTest accepts it again by its list.
    case 0xE09B: return version >= 0x28 && version <= 0x1FF;
    case 0xE09F: return version >= 0x200;
    case 0xE09C: return version >= 0x28;
    case 0xE073: return version >= 0x93;
    case 0xE089: return version >= 1;
    default: return false;
  }
}

constexpr std::uint16_t kGenericDesktopPage = 0x01;
constexpr std::uint16_t kMultiAxisControllerUsage = 0x08;
constexpr std::uint16_t kCoreChannelPage = 0xFF08;
constexpr std::uint16_t kControlInterfacePage = 0xFF0A;
constexpr std::uint16_t kVendorUsage = 0x01;
constexpr std::uint16_t kCoreChannelFirstVersion = 0x120;

}  // namespace

bool IsAtmelDfuPath(std::string_view path) { return MatchesAny(path, kAtmelDfuPatterns); }
bool IsPipeBootloaderPath(std::string_view path) { return MatchesAny(path, kPipeBootloaderPatterns); }
bool IsHidUpgradeModePath(std::string_view path) { return MatchesAny(path, kHidBootloaderPatterns); }
bool IsUpgradeModePath(std::string_view path) {
  return IsAtmelDfuPath(path) || IsPipeBootloaderPath(path) || IsHidUpgradeModePath(path);
}
bool IsControlInterfacePath(std::string_view path) {
  return MatchesAny(path, kControlInterfacePatterns);
}
bool IsDeviceCollectionPath(std::string_view path) {
  return MatchesAny(path, kDeviceCollectionPatterns);
}
bool IsGuidNamedHidPath(std::string_view path) { return MatchesAny(path, kGuidNamedPatterns); }
bool IsMakerDevicePath(std::string_view path) { return MatchesAny(path, kMakerVendorPatterns); }

// These identities match the bootloader paths in kAtmelDfuPatterns, kPipeBootloaderPatterns and
// kHidBootloaderPatterns. Any other vendor id is refused.
bool IsUpgradeModeIdentity(std::uint16_t vendor_id, std::uint16_t product_id) {
  if (vendor_id == kAtmelVendorId)
    return OneOf(product_id, {kAtmelDfuProductSmall, kAtmelDfuProductLarge});
  return vendor_id == kMakerVendorId &&
         OneOf(product_id, {0xE06B, 0xE06E, 0xE070, 0xE072, 0xE08A, 0xE096, 0xE099, 0xE09A});
}

bool PassesIdentityTest(const HidAttributes& a) {
  if (a.version >= kCurrentFirmwareVersion) {
    if (a.vendor_id == kSecondVendorId) return OneOf(a.product_id, {0xE05D, 0xE05E, 0xE05F, 0xE062});
    return a.vendor_id == kMakerVendorId &&
           OneOf(a.product_id, {0xE065, 0xE068, 0xE06A, 0xE06C, 0xE06F, 0xE071, 0xE073, 0xE087,
                                0xE088, 0xE089, 0xE08B, 0xE08C, 0xE08D, 0xE08E, 0xE08F, 0xE09B,
                                0xE09C, 0xE09F});
  }
  // Below the current version the second vendor id never passes.
  return a.vendor_id == kMakerVendorId && OlderFirmwareAccepted(a.product_id, a.version);
}

bool PassesUsageTest(const HidAttributes& a, const HidCaps& caps, std::string_view path) {
  const bool multi_axis =
      caps.usage_page == kGenericDesktopPage && caps.usage == kMultiAxisControllerUsage;
  const bool collection_products = OneOf(a.product_id, {0xE09B, 0xE09F, 0xE09C, 0xE06F, 0xE071});
  // A multi-axis collection is accepted at once for every product except the collection products
  // and 0xE089, which need the path checks below.
  if (!collection_products && a.product_id != 0xE089 && multi_axis) return true;
  // For these four products a vendor collection on the core channel page is accepted too, from
  // version 0x120 on; below that only their multi-axis collection counts.
  if (OneOf(a.product_id, {0xE088, 0xE08B, 0xE08E, 0xE08F}) && caps.usage_page == kCoreChannelPage &&
      caps.usage == kVendorUsage && a.version >= kCoreChannelFirstVersion)
    return true;
  if (a.product_id == 0xE089)
    return caps.usage_page == kControlInterfacePage && caps.usage == kVendorUsage &&
           IsControlInterfacePath(path);
  // A collection product needs both the multi-axis usage and a path naming its listed collection.
  // A multi-axis collection reached through another path is refused.
  if (collection_products) return multi_axis && IsDeviceCollectionPath(path);
  return false;
}

}  // namespace halvorn
