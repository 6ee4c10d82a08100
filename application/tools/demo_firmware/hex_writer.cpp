/*
 * Turns address-tagged byte runs into Intel HEX text. WriteIntelHex walks each segment in steps of
 * at most 16 bytes, emits an extended linear address record when the address enters another 64 KiB
 * window, and AppendRecord writes each record as count, 16-bit offset, type, data and checksum in
 * upper-case hex.
 */
#include "hex_writer.h"

#include <algorithm>

namespace halvorn::tools {
namespace {

constexpr std::size_t kRecordDataBytes = 16;
constexpr std::uint8_t kTypeData = 0x00;
constexpr std::uint8_t kTypeEndOfFile = 0x01;
constexpr std::uint8_t kTypeExtendedLinearAddress = 0x04;
constexpr std::uint32_t kSegmentSpan = 0x10000;
constexpr char kLineEnd[] = "\r\n";

void AppendByte(std::string& text, std::uint8_t value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  text.push_back(kDigits[value >> 4]);
  text.push_back(kDigits[value & 0x0F]);
}

void AppendRecord(std::string& text, std::uint16_t address, std::uint8_t type,
                  std::span<const std::uint8_t> data) {
  const auto count = static_cast<std::uint8_t>(data.size());
  const auto high = static_cast<std::uint8_t>(address >> 8);
  const auto low = static_cast<std::uint8_t>(address & 0xFF);
  unsigned sum = count + high + low + type;
  text.push_back(':');
  AppendByte(text, count);
  AppendByte(text, high);
  AppendByte(text, low);
  AppendByte(text, type);
  for (std::uint8_t byte : data) {
    AppendByte(text, byte);
    sum += byte;
  }
  // The checksum is the two's complement of the byte sum: the end-of-file record has count 0,
  // address 0, type 1 and sum 1, so it reads :00000001FF.
  AppendByte(text, static_cast<std::uint8_t>(0x100 - (sum & 0xFF)));
  text += kLineEnd;
}

}  // namespace

std::string WriteIntelHex(std::span<const HexSegment> segments) {
  std::string text;
  std::uint32_t upper = 0;
  for (const HexSegment& segment : segments) {
    std::size_t offset = 0;
    while (offset < segment.bytes.size()) {
      const std::uint32_t address = segment.address + static_cast<std::uint32_t>(offset);
      // Example: data at 0x12345 lies in window 1, so a record with data 00 01 comes first; the
      // window carries over between segments, so a later segment in the same window gets no new
      // record.
      if (address / kSegmentSpan != upper) {
        upper = address / kSegmentSpan;
        const std::uint8_t value[] = {static_cast<std::uint8_t>(upper >> 8),
                                      static_cast<std::uint8_t>(upper & 0xFF)};
        AppendRecord(text, 0, kTypeExtendedLinearAddress, value);
      }
      // Example: at 0xFFF8 only 8 bytes remain before the boundary, so that record holds 8 bytes
      // and the next one starts at offset 0 of the next window.
      const std::size_t to_boundary = kSegmentSpan - address % kSegmentSpan;
      const std::size_t count =
          std::min({kRecordDataBytes, segment.bytes.size() - offset, to_boundary});
      AppendRecord(text, static_cast<std::uint16_t>(address % kSegmentSpan), kTypeData,
                   std::span<const std::uint8_t>(segment.bytes).subspan(offset, count));
      offset += count;
    }
  }
  AppendRecord(text, 0, kTypeEndOfFile, {});
  return text;
}

}  // namespace halvorn::tools
