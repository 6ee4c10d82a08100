/*
 * Tests the helpers that give Linux devices Windows-style names and read sysfs values: device
 * paths built from IDs, interface, collection and instance; path comparison that ignores letter
 * case; parsing of hex and decimal attribute text; and UTF-8 to UTF-16 conversion.
 */
#include "platform/linux/linux_names.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorn {
namespace {

TEST(LinuxNames, HidPathsCarryInterfaceAndCollectionOnlyWhereWindowsDoes) {
  // Interface 0 prints as MI_00, collection 2 as COL02, and instance index 1 as &0001 after the
  // sysfs interface name.
  HidPathParts parts{0x7A5E, 0xE09F, 0, 2, HidInstance("1-4.2:1.0", 1)};
  EXPECT_EQ(BuildHidPath(parts),
            "\\\\?\\HID#VID_7A5E&PID_E09F&MI_00&COL02#1-4.2:1.0&0001#"
            "{4d1e55b2-f16f-11cf-88cb-001111000030}");
  // Interface 0x0A prints in hex as MI_0A, and with no collection the COL part is left out.
  parts = {0x7A5E, 0xE089, 0x0A, std::nullopt, HidInstance("3-1:1.10", 0)};
  EXPECT_EQ(BuildHidPath(parts),
            "\\\\?\\HID#VID_7A5E&PID_E089&MI_0A#3-1:1.10&0000#"
            "{4d1e55b2-f16f-11cf-88cb-001111000030}");
  // With neither interface nor collection, only the VID and PID remain before the instance.
  parts = {0x5E3B, 0xE05D, std::nullopt, std::nullopt, HidInstance("1-1:1.0", 0)};
  EXPECT_EQ(BuildHidPath(parts),
            "\\\\?\\HID#VID_5E3B&PID_E05D#1-1:1.0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  // A USB path carries the port name alone, with no instance index.
  EXPECT_EQ(BuildUsbPath(0x03EB, 0x2FF4, "1-4.2"),
            "\\\\?\\USB#VID_03EB&PID_2FF4#1-4.2#{a5dcbf10-6530-11d2-901f-00c04fb951ed}");
}

TEST(LinuxNames, PathsCompareWithoutLetterCase) {
  EXPECT_TRUE(
      SamePathIgnoringCase("\\\\?\\hid#vid_7a5e&pid_e06b#x", "\\\\?\\HID#VID_7A5E&PID_E06B#X"));
  // A single differing digit fails, and so does a path that is only a prefix of the other.
  EXPECT_FALSE(SamePathIgnoringCase("\\\\?\\HID#VID_7A5E", "\\\\?\\HID#VID_7A5F"));
  EXPECT_FALSE(SamePathIgnoringCase("abc", "abcd"));
}

TEST(LinuxNames, SysfsNumbers) {
  EXPECT_EQ(ParseHexAttribute("7a5e\n"), 0x7A5E);
  EXPECT_EQ(ParseHexAttribute("0420"), 0x0420);
  EXPECT_EQ(ParseHexAttribute("00"), 0);
  EXPECT_EQ(ParseHexAttribute(""), std::nullopt);
  // Five hex digits are refused.
  EXPECT_EQ(ParseHexAttribute("12345"), std::nullopt);
  EXPECT_EQ(ParseHexAttribute("7g"), std::nullopt);
  EXPECT_EQ(ParseDecimalAttribute(" 2\n"), 2);
  EXPECT_EQ(ParseDecimalAttribute("005"), 5);
  // One above the largest 16-bit value is refused, as is a sign.
  EXPECT_EQ(ParseDecimalAttribute("65536"), std::nullopt);
  EXPECT_EQ(ParseDecimalAttribute("-1"), std::nullopt);
}

// Each broken sequence becomes one U+FFFD, whether it is a stray byte, cut short, overlong or an
// encoded surrogate.
TEST(LinuxNames, Utf8BecomesUtf16WithReplacementForBrokenSequences) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const Case cases[] = {
      {"Halvorn", u"Halvorn"},
      {"Sp\xC3\xA4"
       "ce \xE2\x82\xAC",
       u"Sp\u00E4ce \u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},  // outside the BMP: a surrogate pair
      {"a\x80"
       "b",
       u"a\uFFFDb"},                // stray continuation byte
      {"a\xC3", u"a\uFFFD"},        // cut short at the end
      {"\xC0\x80", u"\uFFFD"},      // overlong NUL
      {"\xED\xA0\x80", u"\uFFFD"},  // an encoded surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
}

}  // namespace
}  // namespace halvorn
