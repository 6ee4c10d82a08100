#include "firmware/hex_check.h"

#include <cstddef>

namespace halvorn {
namespace {

constexpr std::size_t kRecordMinRemaining = 11;  // ':' count address type checksum
constexpr std::size_t kRecordFixedLength = 13;   // the above plus the two line-end characters
constexpr std::size_t kCountOffset = 1;
constexpr std::size_t kAddressHighOffset = 3;
constexpr std::size_t kAddressLowOffset = 5;
constexpr std::size_t kTypeOffset = 7;
constexpr std::size_t kDataOffset = 9;
constexpr int kMaxCount = 255;
constexpr int kTypeData = 0;
constexpr int kTypeEndOfFile = 1;
constexpr int kEndOfFileChecksum = 0xFF;

// Digits are not validated on their own: other characters give values outside 0 to 15, which then
// break the count or checksum test.
int DigitValue(std::uint8_t ch) {
  if (ch < 60) return ch - 48;
  if (ch < 71) return ch - 55;
  return ch - 87;
}

int ByteValue(std::span<const std::uint8_t> text, std::size_t offset) {
  return (DigitValue(text[offset]) * 16) | DigitValue(text[offset + 1]);
}

}  // namespace

bool PassesHexTextCheck(std::span<const std::uint8_t> text) {
  const std::size_t length = text.size();
  std::size_t p = 0;
  for (;;) {
    if (length - p < kRecordMinRemaining || text[p] != ':') return false;
    // A digit below '0' makes the count negative; such a count would put the record end before
    // the record itself, so it fails like a count above 255.
    const int count = ByteValue(text, p + kCountOffset);
    if (count < 0 || count > kMaxCount) return false;
    const std::size_t data_length = 2 * static_cast<std::size_t>(count);
    const std::size_t end = p + kRecordFixedLength + data_length;
    if (end > length) return false;

    const int address_high = ByteValue(text, p + kAddressHighOffset);
    const int address_low = ByteValue(text, p + kAddressLowOffset);
    const int type = ByteValue(text, p + kTypeOffset);
    if (type != kTypeData && (address_high != 0 || address_low != 0)) return false;

    int sum = count + address_high + address_low + type;
    for (std::size_t i = 0; i < data_length; i += 2) sum += ByteValue(text, p + kDataOffset + i);
    const int checksum = ByteValue(text, p + kDataOffset + data_length);
    sum += checksum;
    if ((sum & 0xFF) != 0) return false;

    if (type == kTypeEndOfFile) {
      if (checksum != kEndOfFileChecksum) return false;
      if (end == length) return true;
    } else if (end >= length) {
      return false;  // the text did not end with an end-of-file record
    }
    p = end;
  }
}

}  // namespace halvorn
