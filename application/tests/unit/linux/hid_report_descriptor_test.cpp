#include "platform/linux/hid_report_descriptor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Ids = std::vector<std::uint8_t>;

struct Collection {
  std::uint16_t usage_page;
  std::uint16_t usage;
  std::uint16_t input;
  std::uint16_t output;
  std::uint16_t feature;
  Ids input_ids;
  Ids output_ids;
  Ids feature_ids;

  friend bool operator==(const Collection&, const Collection&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Collection& c) {
    os << std::hex << "page " << c.usage_page << " usage " << c.usage << std::dec << " in "
       << c.input << " out " << c.output << " feature " << c.feature << " ids";
    for (const Ids* ids : {&c.input_ids, &c.output_ids, &c.feature_ids}) {
      os << " {";
      for (auto id : *ids) os << ' ' << int{id};
      os << " }";
    }
    return os;
  }
};

struct Case {
  const char* name;
  Bytes descriptor;
  bool uses_ids;
  std::vector<Collection> collections;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// Descriptors shaped like those of real devices: a multi-axis controller without IDs, a 3D mouse
// with numbered reports, a receiver with a mouse and a controller collection, vendor pages.
// One line per item group, as a descriptor is read.
// clang-format off
const Case kCases[] = {
    {"multi_axis_without_ids",
     {0x05, 0x01, 0x09, 0x08, 0xA1, 0x01,        // Generic Desktop, Multi-axis Controller
      0xA1, 0x00,                                // nested physical collection: not top-level
      0x09, 0x30, 0x09, 0x31, 0x09, 0x32, 0x09, 0x33, 0x09, 0x34, 0x09, 0x35,
      0x16, 0x00, 0x80, 0x26, 0xFF, 0x7F,        // logical -32768..32767
      0x75, 0x10, 0x95, 0x06, 0x81, 0x02,        // 6 x 16 bits input
      0xC0,
      0x05, 0x09, 0x19, 0x01, 0x29, 0x02,        // buttons 1..2
      0x75, 0x01, 0x95, 0x02, 0x81, 0x02,        // 2 bits
      0x95, 0x06, 0x81, 0x03,                    // 6 bits padding (constant still counts)
      0xC0},
     false,
     {{0x01, 0x08, 14, 0, 0, {}, {}, {}}}},
    {"numbered_reports_take_the_longest_id",
     {0x05, 0x01, 0x09, 0x08, 0xA1, 0x01,
      0x85, 0x01, 0x75, 0x10, 0x95, 0x03, 0x81, 0x02,  // ID 1: 6 bytes
      0x85, 0x02, 0x75, 0x10, 0x95, 0x03, 0x81, 0x02,  // ID 2: 6 bytes
      0x85, 0x03, 0x75, 0x01, 0x95, 0x0C, 0x81, 0x02,  // ID 3: 12 bits -> 2 bytes
      0x85, 0x04, 0x75, 0x08, 0x95, 0x01, 0x91, 0x02,  // ID 4: output, 1 byte
      0x85, 0x0B, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x02,  // ID 0x0B: feature, 1 byte
      0x85, 0x0D, 0x75, 0x08, 0x95, 0x03, 0xB1, 0x02,  // ID 0x0D: feature, 3 bytes
      0xC0},
     true,
     {{0x01, 0x08, 7, 2, 4, {1, 2, 3}, {4}, {0x0B, 0x0D}}}},
    {"two_top_level_collections",
     {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,        // COL01: mouse
      0x85, 0x01, 0x09, 0x01, 0xA1, 0x00,
      0x75, 0x08, 0x95, 0x04, 0x81, 0x06,        // ID 1: 4 bytes
      0xC0, 0xC0,
      0x05, 0x01, 0x09, 0x08, 0xA1, 0x01,        // COL02: multi-axis controller
      0x85, 0x02, 0x75, 0x10, 0x95, 0x06, 0x81, 0x02,  // ID 2: 12 bytes
      0x85, 0x0B, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x02,  // ID 0x0B feature: 1 byte
      0xC0},
     true,
     {{0x01, 0x02, 5, 0, 0, {1}, {}, {}}, {0x01, 0x08, 13, 0, 2, {2}, {}, {0x0B}}}},
    {"push_and_pop_restore_the_globals",
     {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01,  // vendor page 0xFF00, usage 1
      0x75, 0x08, 0x95, 0x04,                    // 8 x 4
      0xA4,                                      // Push
      0x75, 0x01, 0x95, 0x03, 0x81, 0x02,        // 3 bits
      0xB4,                                      // Pop: back to 8 x 4
      0x81, 0x02,                                // 32 bits
      0x91, 0x02,                                // output 8 x 4
      0xC0},
     false,
     {{0xFF00, 0x01, 6, 5, 0, {}, {}, {}}}},
    {"vendor_usages_and_long_items",
     {0x05, 0x01,                                // a 4-byte usage brings its own page
      0x0B, 0x01, 0x00, 0x08, 0xFF, 0xA1, 0x01,  // usage 0xFF08:0x0001
      0xFE, 0x02, 0x10, 0xAA, 0xBB,              // long item, skipped whole
      0x85, 0x05, 0x75, 0x08, 0x96, 0x40, 0x00, 0x81, 0x02,  // ID 5: 64 bytes (2-byte count)
      0x85, 0x05, 0x91, 0x02,                    // ID 5 output: 64 bytes
      0xC0,
      0x06, 0x0A, 0xFF, 0x09, 0x01, 0xA1, 0x01,  // 0xFF0A:0x01 with no reports at all
      0xC0},
     true,
     {{0xFF08, 0x01, 65, 65, 0, {5}, {5}, {}}, {0xFF0A, 0x01, 0, 0, 0, {}, {}, {}}}},
};
// clang-format on

class HidReportDescriptorTable : public testing::TestWithParam<Case> {};

TEST_P(HidReportDescriptorTable, CapsPerTopLevelCollection) {
  const Case& c = GetParam();
  HidReportDescriptorInfo info;
  ASSERT_TRUE(ParseHidReportDescriptor(c.descriptor, info));
  EXPECT_EQ(info.uses_report_ids, c.uses_ids);
  std::vector<Collection> got;
  std::size_t longest_input = 0;
  for (const auto& collection : info.collections) {
    const HidCaps& caps = collection.caps;
    got.push_back({caps.usage_page, caps.usage, caps.input_report_length, caps.output_report_length,
                   caps.feature_report_length, collection.input_report_ids,
                   collection.output_report_ids, collection.feature_report_ids});
    longest_input = std::max<std::size_t>(longest_input, caps.input_report_length);
  }
  EXPECT_EQ(got, c.collections);
  EXPECT_EQ(info.max_input_report_length, longest_input);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, HidReportDescriptorTable, testing::ValuesIn(kCases),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(HidReportDescriptor, RefusesWhatTheKernelRefuses) {
  const Bytes malformed[] = {
      {0x05},                                // item cut short
      {0x05, 0x01, 0x09, 0x08, 0xA1, 0x01},  // collection never closed
      {0xC0},                                // End Collection with nothing open
      {0xB4},                                // Pop with nothing pushed
      {0xA1, 0x01, 0x85, 0x00, 0xC0},        // report ID 0
      {0xA1, 0x01, 0x86, 0x00, 0x01, 0xC0},  // report ID 256
      {0xFE, 0x05, 0x10, 0x01},              // long item cut short
  };
  for (const Bytes& descriptor : malformed) {
    HidReportDescriptorInfo info;
    EXPECT_FALSE(ParseHidReportDescriptor(descriptor, info)) << descriptor.size() << " bytes";
  }
}

TEST(HidReportDescriptor, HugeReportsSaturateAtTheLargestLength) {
  // Report Size 32 x Report Count 0xFFFFFFFF: far beyond what a 16-bit length can say.
  const Bytes descriptor = {0xA1, 0x01, 0x75, 0x20, 0x97, 0xFF, 0xFF,
                            0xFF, 0xFF, 0x81, 0x02, 0x81, 0x02, 0xC0};
  HidReportDescriptorInfo info;
  ASSERT_TRUE(ParseHidReportDescriptor(descriptor, info));
  ASSERT_EQ(info.collections.size(), 1u);
  EXPECT_EQ(info.collections[0].caps.input_report_length, 0xFFFF);
}

}  // namespace
}  // namespace halvorn
