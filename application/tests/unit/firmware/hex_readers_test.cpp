/*
 * Tests four Intel HEX readers that differ in which records they accept and where bytes land.
 * ReadDfuHexImage fills a flat image of fixed size and tracks the highest non-erased address below
 * a limit. ReadPipeHexImage fills a fixed array. ReadRangedHexImage returns the bytes from the
 * lowest to the highest data address below kRangedImageLimit. ReadRegionHexImage copies the
 * device's memory regions and places bytes into them by unit. Each text goes through HexText
 * first, and a shared table runs all four readers on the same lines. An optional cross-check
 * against Python's intelhex runs only when that package is installed.
 */
#include "firmware/hex_readers.h"
#include "support/run_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One record with the standard checksum (header and data bytes), plus `checksum_delta`.
std::string Record(std::uint8_t type, std::uint16_t address, const Bytes& data,
                   int checksum_delta = 0) {
  // Writes ':' and then count, address high byte, address low byte, type and data as two
  // upper-case hex digits each, adding every byte written to sum.
  std::string line = ":";
  unsigned sum = 0;
  auto put = [&](unsigned byte) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", byte & 0xFFu);
    line += digits;
    sum += byte;
  };
  put(static_cast<unsigned>(data.size()));
  put(address >> 8u);
  put(address & 0xFFu);
  put(type);
  for (std::uint8_t byte : data) put(byte);
  // The checksum is 0x100 minus the low byte of the sum, plus checksum_delta. Example: data
  // {1,2,3,4} at 0x1000 sums 4+0x10+0+0+1+2+3+4 = 0x1E, giving 0xE2, or 0xE3 with a delta of 1.
  // When the sum's low byte is 0, put masks 0x100 down to 00.
  put(static_cast<unsigned>(0x100 - (sum & 0xFF) + checksum_delta));
  return line;
}

std::string Data(std::uint16_t address, const Bytes& data, int checksum_delta = 0) {
  return Record(kHexTypeData, address, data, checksum_delta);
}

// An extended linear address record carries its value big-endian in two data bytes, so Linear(1)
// sets a base of 0x10000 in readers that apply it.
std::string Linear(std::uint16_t value) {
  return Record(kHexTypeExtendedLinearAddress, 0,
                {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value & 0xFF)});
}

// No line end is included; each case adds its own.
const std::string kEof = ":00000001FF";

// The 0x2FF3 bootloader's geometry.
constexpr std::uint16_t kFlashSize = 0x4000;
// Used as the DfuImage size and limit: the tests show a non-erased byte at 0x2FFF passes, one at
// 0x3000 fails, and a record must end by 0x4000.
constexpr std::uint16_t kAppLimit = 0x3000;

// Two programmable regions in 2-byte units: bytes 0x1000-0x11FF and 0x10000-0x101FF.
constexpr std::uint8_t kUnitSize = 2;
// Each buffer is 0x200 bytes of 0xFF, that is (0x900 - 0x800) units of 2 bytes, so the end unit is
// not part of a region.
std::vector<MemoryRegion> DeviceRegions() {
  return {{kRegionKindProgrammable, 0x800, 0x900, Bytes(0x200, 0xFF)},
          {kRegionKindProgrammable, 0x8000, 0x8100, Bytes(0x200, 0xFF)}};
}

// The expected outcome of each reader for one text.
struct Results {
  bool dfu = false;
  bool pipe = false;
  bool ranged = false;
  bool region = false;
};

// ---------------------------------------------------------------------------------------------
// Line splitting, record framing and checksums, through all four readers at once.

struct LineCase {
  const char* name;
  std::string text;
  Results expected;
};

// The two records are contiguous at 0x1000 to 0x1005, so every reader that passes must yield
// exactly bytes 1 to 6 there.
TEST(HexReadersTest, LinesAndChecksumsAcrossReaders) {
  const std::string a = Data(0x1000, {1, 2, 3, 4});
  const std::string b = Data(0x1004, {5, 6});
  const Bytes expected_data = {1, 2, 3, 4, 5, 6};
  // The lower-cased text has no end-of-file record, yet all four readers still accept it.
  std::string lower = a + "\n" + b + "\n";
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  // Empty, CR-only and ten-character lines fail every reader except the ranged one, which skips
  // short lines. A line without a colon, a line shorter than its data and a wrong data checksum
  // fail all four.
  const LineCase cases[] = {
      {"final line feed", a + "\n" + b + "\n" + kEof + "\n", {true, true, true, true}},
      {"no final line feed", a + "\n" + b + "\n" + kEof, {true, true, true, true}},
      {"carriage returns", a + "\r\n" + b + "\r\n" + kEof + "\r\n", {true, true, true, true}},
      {"empty line", a + "\n\n" + b + "\n", {false, false, true, false}},
      {"line of a carriage return only", a + "\n\r\n" + b + "\n", {false, false, true, false}},
      {"line of ten characters", a + "\n" + b + "\n:000000010\n", {false, false, true, false}},
      {"line without colon", a + "\n" + b.substr(1) + "\n", {false, false, false, false}},
      {"line shorter than its data",
       a + "\n" + b.substr(0, 12) + "\n",
       {false, false, false, false}},
      {"data checksum off by one",
       a + "\n" + Data(0x1004, {5, 6}, 1) + "\n",
       {false, false, false, false}},
      {"data checksum off by minus one",
       Data(0x1000, {1, 2, 3, 4}, -1) + "\n" + b,
       {false, false, false, false}},
      // The ranged reader does not test checksums of records other than data.
      {"end-of-file checksum off by one",
       a + "\n" + b + "\n:00000001FE\n",
       {false, false, true, false}},
      {"lower-case digits", lower, {true, true, true, true}},
  };

  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = HexText(c.text);

    // A fresh image per case, so a failed read cannot leave bytes for the next case.
    DfuImage dfu(kFlashSize, kAppLimit);
    EXPECT_EQ(ReadDfuHexImage(text, dfu), c.expected.dfu);
    if (c.expected.dfu) {
      EXPECT_EQ(Bytes(dfu.bytes.begin() + 0x1000, dfu.bytes.begin() + 0x1006), expected_data);
      // The highest address is that of the last data byte, 0x1004 + 1.
      EXPECT_EQ(dfu.highest, 0x1005);
    }

    PipeImage pipe;
    EXPECT_EQ(ReadPipeHexImage(text, pipe), c.expected.pipe);
    if (c.expected.pipe) {
      EXPECT_EQ(Bytes(pipe.begin() + 0x1000, pipe.begin() + 0x1006), expected_data);
    }

    const std::optional<RangedHexImage> ranged = ReadRangedHexImage(text);
    EXPECT_EQ(ranged.has_value(), c.expected.ranged);
    if (ranged) {
      EXPECT_EQ(ranged->lowest, 0x1000u);
      EXPECT_EQ(ranged->bytes, expected_data);
    }

    std::vector<MemoryRegion> regions;
    // The device list is passed by value and filled into a separate output. Unit 0x800 times 2 is
    // byte 0x1000, so the data start at offset 0 of region 0.
    EXPECT_EQ(ReadRegionHexImage(text, DeviceRegions(), kUnitSize, regions), c.expected.region);
    if (c.expected.region) {
      EXPECT_EQ(Bytes(regions[0].buffer.begin(), regions[0].buffer.begin() + 6), expected_data);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// ReadDfuHexImage

struct DfuCase {
  const char* name;
  std::string text;
  bool ok;
  std::uint16_t highest;  // checked when ok
};

TEST(ReadDfuHexImageTest, HighestAddressAndLimits) {
  const std::string low = Data(0x0010, {0x11});
  // The first row shows that data only at address 0 fails, so the other rows put a byte at 0x0010
  // first. The erased-byte rows show 0xFF data beyond the limit neither fails nor raises the
  // highest address.
  const DfuCase cases[] = {
      {"data only at address 0 keeps H at 0", Data(0x0000, {0x12}), false, 0},
      {"byte just below the limit", low + "\n" + Data(0x2FFF, {0x22}), true, 0x2FFF},
      {"non-erased byte at the limit", low + "\n" + Data(0x3000, {0x22}), false, 0},
      {"erased byte above the limit leaves H", low + "\n" + Data(0x3800, {0xFF, 0xFF}), true, 0x10},
      {"record ending exactly at the image size", low + "\n" + Data(0x3FF0, Bytes(16, 0xFF)), true,
       0x10},
      {"record one byte beyond the image size", low + "\n" + Data(0x3FF1, Bytes(16, 0xFF)), false,
       0},
      {"records after end of file are read", low + "\n" + kEof + "\n" + Data(0x0200, {0x33}), true,
       0x200},
      {"extended linear address record fails", Linear(0) + "\n" + low, false, 0},
      {"start linear address record fails",
       low + "\n" + Record(kHexTypeStartLinearAddress, 0, {0, 0, 0, 0}), false, 0},
      // The end-of-file checksum covers the header only.
      {"end-of-file record with data", low + "\n:01000001AAFE", true, 0x10},
      // Fields are cut short by the end of the line: a missing checksum converts as 0.
      {"checksum digits missing", ":01001000EF", true, 0x10},
      {"leading blank in a field", ": 1001000EF00", true, 0x10},
      {"no lines at all", "", false, 0},
  };
  for (const DfuCase& c : cases) {
    SCOPED_TRACE(c.name);
    DfuImage image(kFlashSize, kAppLimit);
    EXPECT_EQ(ReadDfuHexImage(HexText(c.text), image), c.ok);
    // The image keeps its full size whether or not the read succeeds.
    EXPECT_EQ(image.bytes.size(), kFlashSize);
    if (c.ok) {
      EXPECT_EQ(image.highest, c.highest);
    }
  }
}

// The second read must drop the first read's byte at 0x6000 back to 0xFF and lower highest to
// 0x100, so one image can be reused across reads.
TEST(ReadDfuHexImageTest, RebuildsTheImageEachTime) {
  DfuImage image(0x8000, 0x7000);
  ASSERT_TRUE(ReadDfuHexImage(HexText(Data(0x6000, {0xA5, 0x5A})), image));
  ASSERT_TRUE(ReadDfuHexImage(HexText(Data(0x0100, {0x01})), image));
  EXPECT_EQ(image.highest, 0x100);
  EXPECT_EQ(image.bytes[0x100], 0x01);
  EXPECT_EQ(image.bytes[0x6000], 0xFF);
  EXPECT_EQ(image.bytes.size(), 0x8000u);
}

// ---------------------------------------------------------------------------------------------
// ReadPipeHexImage

struct PipeCase {
  const char* name;
  std::string text;
  bool ok;
};

TEST(ReadPipeHexImageTest, RecordTypesAndBounds) {
  // The first address rows work out as follows. ":020000040000FA": header 02+00+00+04 = 6, so FA,
  // and this is also the full checksum because the data are zero. With base 1 the full checksum F9
  // no longer equals the header value FA, so it fails. ":020000021000FC" passes because FC = 0x100
  // - (02+02), with the data 10 00 left out.
  const PipeCase cases[] = {
      {"end of file only", kEof, true},
      {"empty text", "", true},
      // Address records are checked over their header only, so only a zero base passes.
      {"linear address 0", ":020000040000FA", true},
      {"linear address 1", ":020000040001F9", false},
      {"segment address with header checksum", ":020000021000FC", true},
      {"start linear address", Record(kHexTypeStartLinearAddress, 0, {0, 0, 0, 0}), true},
      {"start segment address", Record(kHexTypeStartSegmentAddress, 0, {0, 0, 0, 0}), false},
      {"type 6", Record(6, 0, {}), false},
      {"type 0xFF", Record(0xFF, 0, {}), false},
      {"record ending exactly at 0x8000", Data(0x7FF0, Bytes(16, 0x5A)), true},
      {"record one byte beyond 0x8000", Data(0x7FF1, Bytes(16, 0x5A)), false},
      {"record at 0xFFF0", Data(0xFFF0, Bytes(16, 0x5A)), false},
  };
  for (const PipeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PipeImage image;
    EXPECT_EQ(ReadPipeHexImage(HexText(c.text), image), c.ok);
  }
}

TEST(ReadPipeHexImageTest, FillsErasedAndIgnoresBase) {
  PipeImage image;
  // Zeroing first proves that the read itself sets every byte to 0xFF.
  image.fill(0);
  ASSERT_TRUE(ReadPipeHexImage(HexText(kEof), image));
  EXPECT_EQ(std::count(image.begin(), image.end(), 0xFF), static_cast<long>(kPipeImageSize));

  // The segment base 0x10000 is never applied: the data land at their 16-bit address.
  const std::string text =
      ":020000021000FC\n" + Data(0x0010, {1, 2}) + "\n" + Data(0x7FFE, {3, 4}) + "\n" + kEof + "\n";
  ASSERT_TRUE(ReadPipeHexImage(HexText(text), image));
  EXPECT_EQ(image[0x0F], 0xFF);
  EXPECT_EQ(image[0x10], 1);
  EXPECT_EQ(image[0x11], 2);
  // The byte after the first record stays erased, so only the record's own bytes are written.
  EXPECT_EQ(image[0x12], 0xFF);
  EXPECT_EQ(image[0x7FFE], 3);
  EXPECT_EQ(image[0x7FFF], 4);
}

// ---------------------------------------------------------------------------------------------
// ReadRangedHexImage and ScanHexRange

struct RangedCase {
  const char* name;
  std::string text;
  std::optional<std::uint32_t> lowest;  // nullopt: no image
  Bytes bytes;
};

TEST(ReadRangedHexImageTest, AddressesAndRange) {
  // In the gap row the image runs from 0x100 to 0x108, nine bytes with 0x102 to 0x107 zero. In the
  // cut row the base 0x30000 plus 0xFFF8 puts 8 of 16 bytes below 0x40000. In the checksum row
  // ":02000004000100" has a wrong checksum of 00 but still sets base 0x10000.
  const RangedCase cases[] = {
      {"linear base applied", Linear(1) + "\n" + Data(0x2000, {0xAA, 0xBB}), 0x12000, {0xAA, 0xBB}},
      {"segment base applied",
       Record(kHexTypeExtendedSegmentAddress, 0, {0x10, 0x00}) + "\n" + Data(0x0004, {0xCC}),
       0x10004,
       {0xCC}},
      {"gaps are zero, lowest is the smallest start",
       Data(0x0108, {3}) + "\n" + Data(0x0100, {1, 2}),
       0x100,
       {1, 2, 0, 0, 0, 0, 0, 0, 3}},
      {"data cut at 0x40000", Linear(3) + "\n" + Data(0xFFF8, Bytes(16, 0x77)), 0x3FFF8,
       Bytes(8, 0x77)},
      {"data at 0x40000 and above dropped",
       Data(0x0000, {9}) + "\n" + Linear(4) + "\n" + Data(0x0000, {8}),
       0,
       {9}},
      {"only data at 0x40000", Linear(4) + "\n" + Data(0x0000, {8}), std::nullopt, {}},
      {"no data records", Linear(1) + "\n" + kEof, std::nullopt, {}},
      {"empty text", "", std::nullopt, {}},
      {"base record checksum not tested", ":02000004000100\n" + Data(0x0000, {5}), 0x10000, {5}},
      {"start records ignored",
       Record(kHexTypeStartSegmentAddress, 0, {0, 0, 0, 0}) + "\n" +
           Record(kHexTypeStartLinearAddress, 0, {0, 0, 0, 0}) + "\n" + Data(0x10, {1}),
       0x10,
       {1}},
      {"type 6 fails", Data(0x10, {1}) + "\n" + Record(6, 0, {}), std::nullopt, {}},
      {"records after end of file read", kEof + "\n" + Data(0x10, {1}), 0x10, {1}},
      {"short lines skipped", "junk\n\r\n" + Data(0x10, {1}) + "\n:0000000\n", 0x10, {1}},
      {"text ends at the first zero byte",
       Data(0x10, {1}) + "\n" + std::string(1, '\0') + "this line is not a record\n",
       0x10,
       {1}},
      {"incomplete long line fails", Data(0x10, {1}) + "\n:10001000AABBCC\n", std::nullopt, {}},
      // A record whose 32-bit address wraps past 0xFFFFFFFF: only the bytes that wrap into the
      // scanned range [4, 8) have a place in the image.
      {"wrapping record stays inside the buffer",
       Data(0x0004, {1, 2, 3, 4}) + "\n" + Linear(0xFFFF) + "\n" +
           Data(0xFFF8, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}),
       4,
       {12, 13, 14, 15}},
  };
  // In the wrapping row the base 0xFFFF0000 plus 0xFFF8 starts at 0xFFFFFFF8, so data byte 8 wraps
  // to address 0 and bytes 12 to 15 land at 4 to 7. They overwrite 1 to 4 from the first record.
  for (const RangedCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RangedHexImage> image = ReadRangedHexImage(HexText(c.text));
    ASSERT_EQ(image.has_value(), c.lowest.has_value());
    if (image) {
      EXPECT_EQ(image->lowest, *c.lowest);
      EXPECT_EQ(image->bytes, c.bytes);
    }
  }
}

TEST(ScanHexRangeTest, PassesOverBadLinesAndChecksums) {
  // The first record's checksum is 5 off, yet it still sets the lowest address to 0x100. ":1000"
  // and the plain text line are skipped. Base 0x30000 plus 0xFFF8 plus 16 bytes passes the limit,
  // so highest is clamped to kRangedImageLimit.
  const std::string text = Data(0x0100, {1, 2}, 5) + "\n:1000\nnot a record at all\n" + Linear(3) +
                           "\n" + Data(0xFFF8, Bytes(16, 0)) + "\n";
  const HexRange range = ScanHexRange(HexText(text));
  EXPECT_EQ(range.lowest, 0x100u);
  EXPECT_EQ(range.highest, kRangedImageLimit);

  const HexRange none = ScanHexRange(HexText(kEof));
  // With no data the range is left inverted, lowest at the limit and highest at 0, which is how an
  // empty scan is recognised.
  EXPECT_EQ(none.lowest, kRangedImageLimit);
  EXPECT_EQ(none.highest, 0u);
}

// ---------------------------------------------------------------------------------------------
// ReadRegionHexImage

struct RegionCase {
  const char* name;
  std::string text;
  bool ok;
};

TEST(ReadRegionHexImageTest, RecordsAndFields) {
  const std::string in_region = Data(0x1000, {1, 2});
  // Reading stops at end of file, so later junk is never checked, and a read that stops before any
  // data fails. Adding a leading "0" makes a three-digit checksum that still converts to the same
  // value and passes. "1000000" ahead of the digits makes a value out of range, so it fails.
  const RegionCase cases[] = {
      {"data in a region", in_region, true},
      {"end of file stops the read", in_region + "\n" + kEof + "\nnot a record\n", true},
      {"end of file before any data", kEof + "\n" + in_region, false},
      {"data outside every region", Data(0x2000, {1, 2}), false},
      {"linear base applied", Linear(1) + "\n" + Data(0x0000, {1}), true},
      {"segment base applied",
       Record(kHexTypeExtendedSegmentAddress, 0, {0x01, 0x00}) + "\n" + Data(0x0000, {1}), true},
      {"start record checksum tested",
       in_region + "\n" + Record(kHexTypeStartLinearAddress, 0, {0, 0, 0, 0}, 1), false},
      {"unknown type ignored", in_region + "\n" + Record(0x42, 0, {7}), true},
      {"checksum read to the end of the line",
       in_region.substr(0, in_region.size() - 2) + "0" + in_region.substr(in_region.size() - 2) +
           "\r",
       true},
      {"checksum out of range",
       in_region.substr(0, in_region.size() - 2) + "1000000" +
           in_region.substr(in_region.size() - 2),
       false},
      {"checksum digits missing", ":01000003AA", false},
      {"data byte without digits", ":02100000G1020000", false},
      {"leading blank in a field", ": 110000011DE", true},
      // The checksum passes with its one digit, but an address record needs two.
      {"address record with one checksum digit", ":0200000400F55", false},
      {"start record with one checksum digit", in_region + "\n:01000005F55", true},
  };
  for (const RegionCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<MemoryRegion> image;
    EXPECT_EQ(ReadRegionHexImage(HexText(c.text), DeviceRegions(), kUnitSize, image), c.ok);
  }
}

TEST(ReadRegionHexImageTest, PlacesBytesByUnit) {
  const std::vector<MemoryRegion> device = DeviceRegions();
  std::vector<MemoryRegion> image;
  const std::string text = Data(0x1001, {0xAB}) + "\n" + Linear(1) + "\n" +
                           Data(0x01FE, {0x01, 0x02, 0x03, 0x04}) + "\n" + kEof + "\n";
  // Linear(1) puts the 4 bytes at 0x101FE to 0x10201. 0x101FE is unit 0x80FF, offset (0x80FF -
  // 0x8000) * 2 = 0x1FE in region 1, and the last two bytes fall beyond every region without
  // failing the read.
  ASSERT_TRUE(ReadRegionHexImage(HexText(text), device, kUnitSize, image));

  // 0x1001 is unit 0x800, byte 1 of that unit.
  EXPECT_EQ(image[0].buffer[0], 0xFF);
  EXPECT_EQ(image[0].buffer[1], 0xAB);
  // 0x101FE-0x101FF are the last unit of the second region; 0x10200 on falls into none.
  EXPECT_EQ(image[1].buffer[0x1FE], 0x01);
  EXPECT_EQ(image[1].buffer[0x1FF], 0x02);
  // The device's own list is left as it was.
  EXPECT_EQ(device, DeviceRegions());
}

TEST(ReadRegionHexImageTest, RegionRules) {
  const std::string text = Data(0x1001, {0xAB});
  std::vector<MemoryRegion> image = DeviceRegions();

  // An empty device list fails and also empties the output left over from before.
  EXPECT_FALSE(ReadRegionHexImage(HexText(text), {}, kUnitSize, image));
  EXPECT_TRUE(image.empty());
  // A unit size of 0 fails.
  EXPECT_FALSE(ReadRegionHexImage(HexText(text), DeviceRegions(), 0, image));

  // A region of another kind anywhere in the list fails any data byte.
  std::vector<MemoryRegion> with_other_kind = DeviceRegions();
  with_other_kind.push_back({0x07, 0xF000, 0xF001, {}});
  EXPECT_FALSE(ReadRegionHexImage(HexText(text), with_other_kind, kUnitSize, image));

  // A region starting at unit 0 takes no data.
  const std::vector<MemoryRegion> at_zero = {{kRegionKindProgrammable, 0, 0x900, Bytes(0x1200)}};
  EXPECT_FALSE(ReadRegionHexImage(HexText(text), at_zero, kUnitSize, image));

  // A buffer shorter than its units fails on a byte beyond it.
  const std::vector<MemoryRegion> short_buffer = {
      {kRegionKindProgrammable, 0x800, 0x900, Bytes(1)}};
  EXPECT_FALSE(ReadRegionHexImage(HexText(text), short_buffer, kUnitSize, image));

  // Overlapping regions both take the byte.
  const std::vector<MemoryRegion> overlapping = {
      {kRegionKindProgrammable, 0x800, 0x801, Bytes(2, 0xFF)},
      {kRegionKindProgrammable, 0x7FF, 0x802, Bytes(6, 0xFF)}};
  // 0x1001 is unit 0x800, byte 1. In the first region that is offset 1. In the second, starting at
  // unit 0x7FF, it is (0x800 - 0x7FF) * 2 + 1 = 3.
  ASSERT_TRUE(ReadRegionHexImage(HexText(text), overlapping, kUnitSize, image));
  EXPECT_EQ(image[0].buffer, (Bytes{0xFF, 0xAB}));
  EXPECT_EQ(image[1].buffer, (Bytes{0xFF, 0xFF, 0xFF, 0xAB, 0xFF, 0xFF}));

  // With one-byte units, address = unit.
  const std::vector<MemoryRegion> byte_units = {
      {kRegionKindProgrammable, 0x1000, 0x1004, Bytes(4, 0xFF)}};
  // With 1-byte units, 0x1001 minus the start 0x1000 gives offset 1.
  ASSERT_TRUE(ReadRegionHexImage(HexText(text), byte_units, 1, image));
  EXPECT_EQ(image[0].buffer, (Bytes{0xFF, 0xAB, 0xFF, 0xFF}));
}

// ---------------------------------------------------------------------------------------------
// Cross-check against an independent Intel HEX implementation (Debian's python3-intelhex).

class IntelHexCrossCheck : public ::testing::Test {
 protected:
  // Skips every test of the fixture when the interpreter is missing or cannot import intelhex, so
  // the suite still runs without it.
  void SetUp() override {
    if (!std::filesystem::exists(kPython) ||
        std::system((std::string(kPython) + " -c 'import intelhex' 2>/dev/null").c_str()) != 0) {
      GTEST_SKIP() << "python3-intelhex not usable from " << kPython
                   << "; install Debian's python3-intelhex to run the cross-check";
    }
    // One folder per test: CTest may run the tests of this fixture at the same time.
    dir_ = std::filesystem::path(HALVORN_TEST_OUTPUT_DIR) / "hex_readers_crosscheck" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
  }

  // Runs a Python script and returns its standard output.
  std::string RunPython(const std::string& script) {
    // Each call overwrites the same script file, so scripts within one test run one after another.
    const std::filesystem::path path = dir_ / "script.py";
    std::ofstream(path) << script;
    std::string output;
    EXPECT_EQ(test::RunCommand(std::string(kPython) + " " + path.string(), output), 0) << output;
    return output;
  }

  // A fixed interpreter path, checked in SetUp before any script runs.
  static constexpr const char* kPython = "/usr/bin/python3";
  std::filesystem::path dir_;
};

// A linear congruential generator gives the same bytes for the same seed, taken from bits 16 to 23
// of each state. The different seeds keep the data sets apart.
Bytes Pattern(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (auto& byte : bytes) {
    seed = seed * 1103515245u + 12345u;
    byte = static_cast<std::uint8_t>(seed >> 16);
  }
  return bytes;
}

// Writes the bytes as a Python bytes.fromhex literal with lower-case digit pairs.
std::string PyBytes(const Bytes& bytes) {
  std::string hex;
  char digits[3];
  for (std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    hex += digits;
  }
  return "bytes.fromhex('" + hex + "')";
}

// The independent writer encodes known data; all four readers must recover it.
TEST_F(IntelHexCrossCheck, ReadersRecoverWhatIntelHexWrote) {
  const Bytes low = Pattern(0x2F00, 1);  // 0x0080-0x2F7F: for the DFU and pipe readers
  const Bytes high = Pattern(0x180, 2);  // 0x1FFC0-0x2013F: crosses a 64 KiB boundary
  const std::string low_hex = RunPython(
      "import sys\nfrom intelhex import IntelHex\nih = IntelHex()\n"
      "ih.puts(0x80, " +
      PyBytes(low) + ")\nih.write_hex_file(sys.stdout)\n");
  const std::string high_hex = RunPython(
      "import sys\nfrom intelhex import IntelHex\nih = IntelHex()\n"
      "ih.puts(0x1000, " +
      PyBytes({0x5A}) +
      ")\n"
      "ih.puts(0x1FFC0, " +
      PyBytes(high) + ")\nih.write_hex_file(sys.stdout)\n");
  ASSERT_FALSE(low_hex.empty());
  ASSERT_FALSE(high_hex.empty());

  DfuImage dfu(kFlashSize, kAppLimit);
  ASSERT_TRUE(ReadDfuHexImage(HexText(low_hex), dfu));
  EXPECT_EQ(Bytes(dfu.bytes.begin() + 0x80, dfu.bytes.begin() + 0x80 + 0x2F00), low);
  EXPECT_EQ(dfu.bytes[0x7F], 0xFF);
  // Trailing 0xFF bytes do not raise the highest address, so the expected value is the last
  // non-erased byte of low.
  std::size_t used = low.size();
  while (used > 0 && low[used - 1] == 0xFF) --used;
  EXPECT_EQ(dfu.highest, 0x80 + used - 1);

  PipeImage pipe;
  ASSERT_TRUE(ReadPipeHexImage(HexText(low_hex), pipe));
  EXPECT_EQ(Bytes(pipe.begin() + 0x80, pipe.begin() + 0x80 + 0x2F00), low);
  // Above 64 KiB the writer emits a base-1 record, which fails the header-only checksum.
  EXPECT_FALSE(ReadPipeHexImage(HexText(high_hex), pipe));

  const std::optional<RangedHexImage> ranged = ReadRangedHexImage(HexText(high_hex));
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->lowest, 0x1000u);
  // The image spans from the single byte at 0x1000 to the end of high at 0x2013F, with the gap
  // between them filled with zeros.
  ASSERT_EQ(ranged->bytes.size(), 0x20140u - 0x1000u);
  EXPECT_EQ(ranged->bytes[0], 0x5A);
  EXPECT_EQ(Bytes(ranged->bytes.begin() + (0x1FFC0 - 0x1000), ranged->bytes.end()), high);

  const std::vector<MemoryRegion> device = {
      {kRegionKindProgrammable, 0x0FE00, 0x10100, Bytes(0x600, 0xFF)}};  // bytes 0x1FC00-0x201FF
  std::vector<MemoryRegion> regions;
  ASSERT_TRUE(ReadRegionHexImage(HexText(high_hex), device, kUnitSize, regions));
  EXPECT_EQ(Bytes(regions[0].buffer.begin() + 0x3C0, regions[0].buffer.begin() + 0x540), high);
}

// The independent reader decodes a hand-written text; the ranged reader must agree byte for byte.
TEST_F(IntelHexCrossCheck, RangedReaderAgreesWithIntelHex) {
  // A segment value of 0x1000 means base 0x10000, so data land at 0x10020 and 0x10000. Linear(2)
  // then puts 32 bytes at 0x20100. The start-address record carries no data for the image.
  const std::string text = Record(kHexTypeExtendedSegmentAddress, 0, {0x10, 0x00}) + "\r\n" +
                           Data(0x0020, Pattern(16, 3)) + "\r\n" + Data(0x0000, Pattern(7, 4)) +
                           "\r\n" + Linear(2) + "\r\n" + Data(0x0100, Pattern(32, 5)) + "\r\n" +
                           Record(kHexTypeStartLinearAddress, 0, {0, 0, 0x12, 0x34}) + "\r\n" +
                           kEof + "\r\n";
  const std::filesystem::path path = dir_ / "handwritten.hex";
  std::ofstream(path, std::ios::binary) << text;
  // The script prints the lowest address in hex on one line, then every byte up to the highest
  // with gaps padded as 0, matching the ranged reader's zero-filled gaps.
  const std::string dump =
      RunPython("from intelhex import IntelHex\nih = IntelHex('" + path.string() +
                "')\n"
                "print('%x' % ih.minaddr())\n"
                "ih.padding = 0\n"
                "print(''.join('%02x' % ih[a] for a in range(ih.minaddr(), ih.maxaddr() + 1)))\n");
  const std::size_t split = dump.find('\n');
  ASSERT_NE(split, std::string::npos) << dump;

  const std::optional<RangedHexImage> ranged = ReadRangedHexImage(HexText(text));
  ASSERT_TRUE(ranged);
  EXPECT_EQ(ranged->lowest, std::stoul(dump.substr(0, split), nullptr, 16));
  std::string ours;
  char digits[3];
  for (std::uint8_t byte : ranged->bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    ours += digits;
  }
  // Compares the hex dump up to the second newline, so the trailing newline of print is left out.
  EXPECT_EQ(ours, dump.substr(split + 1, dump.find('\n', split + 1) - split - 1));
}

}  // namespace
}  // namespace halvorn
