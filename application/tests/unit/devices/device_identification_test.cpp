/*
 * Checks the rules that decide whether a HID device is accepted and how its interface path is
 * grouped. The identity test looks at vendor, product and version. The usage test also weighs the
 * collection's usage page, its usage and the interface path. Separate path predicates sort paths
 * into bootloader, upgrade-mode, control-interface, device-collection and GUID-named groups. Each
 * test walks a table of rows in a loop and prints the failing row in hex, so one bad row does not
 * hide the others.
 */
#include "devices/device_identification.h"

#include <gtest/gtest.h>

namespace halvorn {
namespace {

constexpr const char* kHidGuid = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";

// Builds a full interface path from its core, e.g. "HID#VID_7A5E&PID_E065" becomes
// "\\?\HID#VID_7A5E&PID_E065#7&1A&0&0000" followed by kHidGuid, so the usage rows only state the
// part that varies.
std::string HidPath(const std::string& core) { return "\\\\?\\" + core + "#7&1A&0&0000" + kHidGuid; }

// One row of the identity table: the vendor, product and version a device reports, and whether
// PassesIdentityTest must accept it.
struct IdentityCase {
  std::uint16_t vendor, product, version;
  bool accepted;
};

TEST(DeviceIdentification, IdentityTestFollowsVersionRanges) {
  // Rows mostly come in pairs at a boundary, the last refused version and the first accepted one,
  // e.g. 0x0027 and 0x0028 for product 0xE09B. That product also has an upper edge: 0x01FF passes,
  // 0x0200 and 0x041F fail, and 0x0420 passes again, so its accepted versions form two ranges.
  const IdentityCase cases[] = {
      {0x7A5E, 0xE09B, 0x0027, false}, {0x7A5E, 0xE09B, 0x0028, true},
      {0x7A5E, 0xE09B, 0x01FF, true},  {0x7A5E, 0xE09B, 0x0200, false},
      {0x7A5E, 0xE09B, 0x041F, false}, {0x7A5E, 0xE09B, 0x0420, true},
      {0x5E3B, 0xE05D, 0x041F, false}, {0x5E3B, 0xE05D, 0x0420, true},
      {0x5E3B, 0xE087, 0x0420, false},  // second vendor id: only its four products
      {0x5E3B, 0xE087, 0x0100, false},  // and never below 0x420
      {0x7A5E, 0xE087, 0x00FF, false}, {0x7A5E, 0xE087, 0x0100, true},
      {0x7A5E, 0xE088, 0x0010, false}, {0x7A5E, 0xE088, 0x0011, true},
      {0x7A5E, 0xE089, 0x0000, false}, {0x7A5E, 0xE089, 0x0001, true},
      {0x7A5E, 0xE09F, 0x01FF, false}, {0x7A5E, 0xE09F, 0x0200, true},
      {0x7A5E, 0xE073, 0x0092, false}, {0x7A5E, 0xE073, 0x0093, true},
      {0x7A5E, 0xE06F, 0x041F, false}, {0x7A5E, 0xE06F, 0x0420, true},
      {0x7A5E, 0xE065, 0x0100, false}, {0x1234, 0xE065, 0x0500, false},
  };
  // Each failing row is printed as vendor:product@version in hex, so the message names the exact
  // boundary that moved.
  for (const auto& c : cases)
    EXPECT_EQ(PassesIdentityTest({c.vendor, c.product, c.version}), c.accepted)
        << std::hex << c.vendor << ":" << c.product << "@" << c.version;
}

// One row of the usage table; the vendor is fixed at 0x7A5E in the loop, and the path core goes
// through HidPath.
struct UsageCase {
  std::uint16_t product, version, page, usage;
  const char* path_core;
  bool accepted;
};

TEST(DeviceIdentification, UsageTestDependsOnCollectionAndPath) {
  // The rows show that identity alone is not enough. 0xE088 on page 0xFF08 passes at 0x0120 but
  // not at 0x011F. 0xE089 passes its 0xFF0A collection on MI_00 but not on MI_01. 0xE09F passes
  // page 1 usage 8 on COL02 but not on COL01, and it fails another page on COL02.
  const UsageCase cases[] = {
      {0xE065, 0x0440, 0x01, 0x08, "HID#VID_7A5E&PID_E065", true},
      {0xE065, 0x0440, 0x01, 0x02, "HID#VID_7A5E&PID_E065", false},
      {0xE088, 0x011F, 0xFF08, 0x01, "HID#VID_7A5E&PID_E088&MI_00&COL02", false},
      {0xE088, 0x0120, 0xFF08, 0x01, "HID#VID_7A5E&PID_E088&MI_00&COL02", true},
      {0xE087, 0x0120, 0xFF08, 0x01, "HID#VID_7A5E&PID_E087", false},
      {0xE089, 0x0110, 0xFF0A, 0x01, "HID#VID_7A5E&PID_E089&MI_01", false},
      {0xE089, 0x0110, 0xFF0A, 0x01, "HID#VID_7A5E&PID_E089&MI_00", true},
      {0xE089, 0x0110, 0x01, 0x08, "HID#VID_7A5E&PID_E089&MI_01", false},
      {0xE09F, 0x0201, 0x01, 0x08, "HID#VID_7A5E&PID_E09F&MI_00&COL02", true},
      {0xE09F, 0x0201, 0x01, 0x08, "HID#VID_7A5E&PID_E09F&MI_00&COL01", false},
      {0xE09F, 0x0201, 0x0C, 0x01, "HID#VID_7A5E&PID_E09F&MI_00&COL02", false},
      {0xE09B, 0x0150, 0x01, 0x08, "HID#VID_7A5E&PID_E09B&MI_05&COL02", true},
      {0xE09C, 0x0200, 0x01, 0x08, "HID#VID_7A5E&PID_E09C&COL02", true},
      {0xE06F, 0x0500, 0x01, 0x08, "HID#VID_7A5E&PID_E06F", true},
  };
  // Only the page and usage of the capabilities are set; the three trailing capability fields are
  // left zero in every row.
  for (const auto& c : cases)
    EXPECT_EQ(PassesUsageTest({0x7A5E, c.product, c.version}, {c.page, c.usage, 0, 0, 0},
                              HidPath(c.path_core)),
              c.accepted)
        << c.path_core << " " << std::hex << c.page << "/" << c.usage;
}

// Every path is run through all five predicates, so a row states both the group a path belongs to
// and that it belongs to no other. The first two rows differ only in letter case, and both count
// as bootloader paths.
TEST(DeviceIdentification, PathGroups) {
  struct Case {
    const char* path;
    bool atmel, upgrade, control, collection, guid_named;
  } const cases[] = {
      {R"(\\?\USB#VID_03EB&PID_2FF3#5&1&0&1#{a5dcbf10})", true, true, false, false, false},
      {R"(\\?\usb#vid_03eb&pid_2ff4#5&1&0&1#{a5dcbf10})", true, true, false, false, false},
      {R"(\\?\hid#vid_7a5e&pid_e06b#7&1&0&0000)", false, true, false, false, false},
      {R"(\\?\USB#VID_7A5E&PID_E08A#5&1&0&1)", false, true, false, false, false},
      {R"(\\?\HID#VID_7A5E&PID_E09A#7&1&0&0000)", false, true, false, false, false},
      {R"(\\?\HID#VID_7A5E&PID_E089&MI_00#7&1)", false, false, true, false, false},
      {R"(\\?\HID#VID_7A5E&PID_E09C&COL02#7&1)", false, false, false, true, false},
      {R"(\\?\HID#{00001124-0000-1000-8000-00805f9b34fb}_VID&0002)", false, false, false, false,
       true},
      // The pattern at the very start of the text does not count.
      {R"(\USB#VID_03EB&PID_2FF3#5&1)", false, false, false, false, false},
      {R"(\\?\HID#VID_7A5E&PID_E06A#7&1&0&0000)", false, false, false, false, false},
  };
  // The last row, PID_E06A, sits next to the upgrade-mode PID_E06B, yet every predicate must
  // refuse it.
  for (const auto& c : cases) {
    EXPECT_EQ(IsAtmelDfuPath(c.path), c.atmel) << c.path;
    EXPECT_EQ(IsUpgradeModePath(c.path), c.upgrade) << c.path;
    EXPECT_EQ(IsControlInterfacePath(c.path), c.control) << c.path;
    EXPECT_EQ(IsDeviceCollectionPath(c.path), c.collection) << c.path;
    EXPECT_EQ(IsGuidNamedHidPath(c.path), c.guid_named) << c.path;
  }
}

TEST(DeviceIdentification, UpgradeModeIdentities) {
  // Eight product ids under vendor 0x7A5E count as upgrade mode. The checks below show vendor and
  // product are judged as a pair: 0xE06B under 0x03EB and 0x2FF3 under 0x7A5E both fail. 0xE09F,
  // which passes the identity test, is not an upgrade-mode identity.
  for (int pid : {0xE06B, 0xE06E, 0xE070, 0xE072, 0xE08A, 0xE096, 0xE099, 0xE09A})
    EXPECT_TRUE(IsUpgradeModeIdentity(0x7A5E, static_cast<std::uint16_t>(pid))) << std::hex << pid;
  EXPECT_TRUE(IsUpgradeModeIdentity(0x03EB, 0x2FF3));
  EXPECT_TRUE(IsUpgradeModeIdentity(0x03EB, 0x2FF4));
  EXPECT_FALSE(IsUpgradeModeIdentity(0x03EB, 0xE06B));
  EXPECT_FALSE(IsUpgradeModeIdentity(0x7A5E, 0x2FF3));
  EXPECT_FALSE(IsUpgradeModeIdentity(0x7A5E, 0xE09F));
}

}  // namespace
}  // namespace halvorn
