#pragma once

// Intel HEX readers: turn an image file into the memory contents one device family is programmed
// with. Each reader has its own address space, accepted record types and destination; all of them
// read the text line by line, one record per line, and report failure only through their result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace halvorn {

// Record types:
//
//   | type | meaning                                           |
//   |------|---------------------------------------------------|
//   | 0x00 | data                                              |
//   | 0x01 | end of file                                       |
//   | 0x02 | extended segment address, base = value * 16       |
//   | 0x03 | start segment address                             |
//   | 0x04 | extended linear address, base = value * 65536     |
//   | 0x05 | start linear address                              |
inline constexpr std::uint8_t kHexTypeData = 0x00;
inline constexpr std::uint8_t kHexTypeEndOfFile = 0x01;
inline constexpr std::uint8_t kHexTypeExtendedSegmentAddress = 0x02;
inline constexpr std::uint8_t kHexTypeStartSegmentAddress = 0x03;
inline constexpr std::uint8_t kHexTypeExtendedLinearAddress = 0x04;
inline constexpr std::uint8_t kHexTypeStartLinearAddress = 0x05;

// The header of one record, as a reader has converted it (positions are in hex_readers.cpp).
struct HexRecord {
  std::uint8_t count = 0;     // n, number of data bytes
  std::uint16_t address = 0;  // 16-bit load address
  std::uint8_t type = 0;
};

// Flat image of an Atmel DFU bootloader's flash. The owner gives the image size S (flash size) and
// the limit T (first bootloader address); the reader sizes `bytes` to S and finds H, the highest
// address holding a byte other than 0xFF.
struct DfuImage {
  DfuImage(std::uint16_t image_size, std::uint16_t image_limit)
      : size(image_size), limit(image_limit) {}

  std::vector<std::uint8_t> bytes;
  std::uint16_t size;         // S
  std::uint16_t limit;        // T
  std::uint16_t highest = 0;  // H
};

// Image of the pipe bootloader: 64 blocks of 512 bytes at addresses 0 to 0x7FFF.
inline constexpr std::size_t kPipeImageSize = 0x8000;
using PipeImage = std::array<std::uint8_t, kPipeImageSize>;

// The ranged image holds addresses below this limit only.
inline constexpr std::uint32_t kRangedImageLimit = 0x40000;

// Used address range found by ScanHexRange: [lowest, highest). lowest stays kRangedImageLimit when
// no data record starts below the limit.
struct HexRange {
  std::uint32_t lowest = kRangedImageLimit;
  std::uint32_t highest = 0;
};

// Byte k of `bytes` holds address lowest + k; gaps between records are 0x00.
struct RangedHexImage {
  std::vector<std::uint8_t> bytes;
  std::uint32_t lowest = 0;
};

// Only regions of this kind can take image data.
inline constexpr std::uint8_t kRegionKindProgrammable = 1;

// A memory region of the report-protocol bootloader, in address units of U bytes: unit u covers
// bytes u * U to u * U + U - 1. A programmable region has a buffer of (end - first) * U bytes.
struct MemoryRegion {
  std::uint8_t kind = 0;
  std::uint32_t first_unit = 0;
  std::uint32_t end_unit = 0;  // exclusive
  std::vector<std::uint8_t> buffer;

  friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

inline std::span<const std::uint8_t> HexText(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Fills `image` (S bytes, gaps 0xFF) from data records at their 16-bit addresses; only data and
// end-of-file records are allowed. Succeeds when every line is a good record and 0 < H < T.
bool ReadDfuHexImage(std::span<const std::uint8_t> text, DfuImage& image);

// Fills `image` (gaps 0xFF) from data records at their 16-bit addresses. Address records are
// accepted but their base is not applied.
bool ReadPipeHexImage(std::span<const std::uint8_t> text, PipeImage& image);

// First pass of ReadRangedHexImage: the range of data below kRangedImageLimit. Lines that are not
// complete records are passed over and checksums are not tested. The text ends at its first zero
// byte.
HexRange ScanHexRange(std::span<const std::uint8_t> text);

// A buffer spanning the used address range below kRangedImageLimit (extended address records
// applied), or nothing when there is no such data or a line is bad. Lines of 10 characters or
// fewer are skipped. The text ends at its first zero byte.
std::optional<RangedHexImage> ReadRangedHexImage(std::span<const std::uint8_t> text);

// Copies `device_regions` into `image_regions` and places each data byte of the text in every
// region whose units cover it. Reading stops at the end-of-file record. Succeeds when at least one
// byte was stored and no line or placement failed; fails at once for an empty region list or a
// unit size of 0.
bool ReadRegionHexImage(std::span<const std::uint8_t> text,
                        const std::vector<MemoryRegion>& device_regions, std::uint8_t unit_size,
                        std::vector<MemoryRegion>& image_regions);

}  // namespace halvorn
