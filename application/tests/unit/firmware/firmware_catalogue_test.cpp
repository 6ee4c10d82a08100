/*
 * Checks the firmware catalogue. FindCatalogueId maps a reported product id and version to a
 * catalogue id, giving 0 when no row matches. FindCatalogueRow returns the row for an id, and that
 * row's image identity can differ from what the device reports.
 */
#include "firmware/firmware_catalogue.h"

#include <gtest/gtest.h>

#include <set>

namespace halvorn {
namespace {

struct LookupCase {
  std::uint32_t product_id;
  std::uint32_t version;
  int id;
};

TEST(FirmwareCatalogueTest, LooksUpDevicesAtTheVersionBoundaries) {
  // Versions are probed at their edges: 0xE062 maps to 152 at 0x0436 and to 173 at 0x0437. The
  // bootloader and upgrade-mode ids 0x2FF3, 0x2FF4 and 0xE06B map to 0.
  const LookupCase cases[] = {
      {0xE062, 0x0436, 152}, {0xE062, 0x0437, 173}, {0xE089, 0x010F, 157}, {0xE089, 0x0110, 175},
      {0xE05D, 0x0436, 149}, {0xE05D, 0x0437, 0},   {0xE05F, 0x0437, 0},   {0xE05E, 0xFFFF, 150},
      {0xE065, 0, 0},        {0xE062, 0, 0},        {0xE09B, 0x0001, 170}, {0xE09F, 0x0203, 170},
      {0xE09C, 0x0100, 169}, {0x2FF3, 0x0100, 0},   {0x2FF4, 0x0100, 0},   {0xE06B, 0x0100, 0},
      {0xE08C, 0x0100, 166}, {0xE073, 0x0001, 176},
  };
  for (const LookupCase& c : cases) {
    EXPECT_EQ(FindCatalogueId(c.product_id, c.version), c.id)
        << std::hex << "pid 0x" << c.product_id << " version 0x" << c.version;
  }
}

TEST(FirmwareCatalogueTest, ReportsTheImageIdentityOfARow) {
  const FirmwareCatalogueRow* row = FindCatalogueRow(170);
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->image_vid, 0x7A5E);
  EXPECT_EQ(row->image_pid, 0xE09F);  // also for a device that reports 0xE09B
  EXPECT_EQ(row->image_version, 0x0203);

  // The lookup ignores the bits above 16, so 149 + 0x10000 finds row 149.
  row = FindCatalogueRow(149 + 0x10000);  // only the low 16 bits of an id count
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->image_vid, 0x5E3B);
  EXPECT_EQ(row->image_version, 0x0436);
}

TEST(FirmwareCatalogueTest, HoldsExactlyTheShippedIds) {
  std::set<int> ids;
  for (const FirmwareCatalogueRow& row : FirmwareCatalogue()) ids.insert(row.id);
  std::set<int> expected;
  for (int id = 149; id <= 176; ++id) expected.insert(id);
  // The ids 149 to 176 with five gaps leave 23 rows, which matches the size check below, so no id
  // appears twice.
  for (int id : {159, 161, 163, 165, 168}) {
    expected.erase(id);
    EXPECT_EQ(FindCatalogueRow(id), nullptr) << id;
  }
  EXPECT_EQ(FirmwareCatalogue().size(), 23u);
  EXPECT_EQ(ids, expected);
}

}  // namespace
}  // namespace halvorn
