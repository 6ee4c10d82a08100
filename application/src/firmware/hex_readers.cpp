#include "firmware/hex_readers.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace halvorn {
namespace {

using Text = std::span<const std::uint8_t>;

// Layout of one record, by character position within its line:
//
//   | positions       | field                                      |
//   |-----------------|--------------------------------------------|
//   | 0               | ':'                                        |
//   | 1-2             | n, number of data bytes                    |
//   | 3-6             | load address, high byte first              |
//   | 7-8             | type                                       |
//   | 9 .. 8+2n       | data: n bytes, two hex digits each         |
//   | 9+2n, 10+2n     | checksum                                   |
//
// The value of an address record (types 0x02 and 0x04) is the four digits at positions 9 to 12.
constexpr std::uint8_t kStartCode = ':';
constexpr std::size_t kCountPos = 1;
constexpr std::size_t kAddressPos = 3;
constexpr std::size_t kTypePos = 7;
constexpr std::size_t kDataPos = 9;
constexpr std::size_t kByteDigits = 2;
constexpr std::size_t kAddressDigits = 4;
constexpr std::size_t kHeaderBytes = 4;  // n, address high, address low, type
// Shortest complete record: ':' + header digits + two checksum digits.
constexpr std::size_t kMinRecordLength = kDataPos + kByteDigits;
constexpr std::size_t kToLineEnd = static_cast<std::size_t>(-1);

constexpr std::uint8_t kLineFeed = 0x0A;
constexpr std::uint8_t kErasedByte = 0xFF;
constexpr std::uint8_t kRangedGapByte = 0x00;
constexpr std::uint32_t kSegmentBaseShift = 4;  // base = value * 16
constexpr std::uint32_t kLinearBaseShift = 16;  // base = value * 65536
// A field whose value does not fit a signed 32-bit integer is out of the conversion's range.
constexpr std::uint32_t kFieldMax = 0x7FFFFFFF;

// Splits a text at line feeds. A carriage return before the line feed stays in the line; a last
// line without a line feed counts, the end after a final line feed does not.
class LineReader {
 public:
  explicit LineReader(Text text) : text_(text) {}

  bool Next(Text& line) {
    if (pos_ >= text_.size()) return false;
    const std::size_t rest = text_.size() - pos_;
    const void* feed = std::memchr(text_.data() + pos_, kLineFeed, rest);
    const std::size_t length =
        feed != nullptr ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(feed) -
                                                   (text_.data() + pos_))
                        : rest;
    line = text_.subspan(pos_, length);
    pos_ += length + 1;
    return true;
  }

 private:
  Text text_;
  std::size_t pos_ = 0;
};

bool IsBlank(std::uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

constexpr std::array<std::int8_t, 256> MakeHexDigitTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int c = '0'; c <= '9'; ++c) {
    table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  }
  for (int c = 'a'; c <= 'f'; ++c) {
    table[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
    table[static_cast<std::size_t>(c - 'a' + 'A')] = static_cast<std::int8_t>(c - 'a' + 10);
  }
  return table;
}
constexpr std::array<std::int8_t, 256> kHexDigitTable = MakeHexDigitTable();

int HexDigitValue(std::uint8_t c) {
  return kHexDigitTable[c];
}

struct HexField {
  std::uint32_t value = 0;  // kFieldMax once out of range
  bool has_digits = false;
  bool in_range = true;

  bool Valid() const { return has_digits && in_range; }
};

// Base-16 conversion of the characters at [pos, pos + width), cut short by the end of the line:
// leading blanks are skipped and conversion stops at the first character that is not a hex digit.
// Nothing outside the line is read.
HexField ConvertField(Text line, std::size_t pos, std::size_t width) {
  HexField field;
  if (pos >= line.size()) return field;
  if (width == kByteDigits && line.size() - pos >= kByteDigits) {  // the usual case: two digits
    const int high = HexDigitValue(line[pos]);
    const int low = HexDigitValue(line[pos + 1]);
    if ((high | low) >= 0) {
      field.value = static_cast<std::uint32_t>(high * 16 + low);
      field.has_digits = true;
      return field;
    }
  }
  const std::size_t end = width >= line.size() - pos ? line.size() : pos + width;
  std::size_t i = pos;
  while (i < end && IsBlank(line[i])) ++i;
  for (; i < end; ++i) {
    const int digit = HexDigitValue(line[i]);
    if (digit < 0) break;
    field.has_digits = true;
    const auto d = static_cast<std::uint32_t>(digit);
    if (!field.in_range || field.value > (kFieldMax - d) / 16) {
      field.in_range = false;
      field.value = kFieldMax;
    } else {
      field.value = field.value * 16 + d;
    }
  }
  return field;
}

// The lenient conversion of the DFU, pipe and ranged readers: a field without digits gives 0.
std::uint8_t ByteAt(Text line, std::size_t pos) {
  return static_cast<std::uint8_t>(ConvertField(line, pos, kByteDigits).value & 0xFF);
}

std::uint16_t WordAt(Text line, std::size_t pos) {
  return static_cast<std::uint16_t>(ConvertField(line, pos, kAddressDigits).value & 0xFFFF);
}

std::size_t DataPos(std::size_t index) {
  return kDataPos + kByteDigits * index;
}

bool StartsRecord(Text line) {
  return !line.empty() && line[0] == kStartCode;
}

HexRecord ReadHeader(Text line) {
  HexRecord record;
  record.count = ByteAt(line, kCountPos);
  record.address = WordAt(line, kAddressPos);
  record.type = ByteAt(line, kTypePos);
  return record;
}

unsigned HeaderSum(const HexRecord& record) {
  return record.count + (record.address >> 8) + (record.address & 0xFFu) + record.type;
}

bool ChecksumMatches(Text line, const HexRecord& record, unsigned sum) {
  return ((sum + ByteAt(line, DataPos(record.count))) & 0xFFu) == 0;
}

// Line long enough for the header and all data digits.
bool HoldsData(Text line, const HexRecord& record) {
  return line.size() >= DataPos(record.count);
}

std::uint32_t AddressBase(std::uint8_t type, std::uint32_t value) {
  return type == kHexTypeExtendedSegmentAddress ? value << kSegmentBaseShift
                                                : value << kLinearBaseShift;
}

bool IsAddressRecord(std::uint8_t type) {
  return type == kHexTypeExtendedSegmentAddress || type == kHexTypeExtendedLinearAddress;
}

// The ranged reader skips lines of this length or shorter.
constexpr std::size_t kRangedSkipLength = kMinRecordLength - 1;

Text UpToFirstZero(Text text) {
  const void* zero = std::memchr(text.data(), 0, text.size());
  if (zero == nullptr) return text;
  return text.first(static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - text.data()));
}

}  // namespace

bool ReadDfuHexImage(Text text, DfuImage& image) {
  image.bytes.assign(image.size, kErasedByte);
  image.highest = 0;
  LineReader lines(text);
  Text line;
  while (lines.Next(line)) {
    if (!StartsRecord(line) || line.size() < kMinRecordLength) return false;
    const HexRecord record = ReadHeader(line);
    if (!HoldsData(line, record) ||
        std::size_t{record.address} + record.count > std::size_t{image.size}) {
      return false;
    }
    unsigned sum = HeaderSum(record);
    if (record.type == kHexTypeData) {
      for (std::size_t i = 0; i < record.count; ++i) {
        const std::uint8_t value = ByteAt(line, DataPos(i));
        // address + i < S <= 0xFFFF, checked above.
        const auto address = static_cast<std::uint16_t>(record.address + i);
        image.bytes[address] = value;
        if (value != kErasedByte && address > image.highest) image.highest = address;
        sum += value;
      }
    } else if (record.type != kHexTypeEndOfFile) {
      return false;
    }
    if (!ChecksumMatches(line, record, sum)) return false;
  }
  return image.highest > 0 && image.highest < image.limit;
}

bool ReadPipeHexImage(Text text, PipeImage& image) {
  image.fill(kErasedByte);
  LineReader lines(text);
  Text line;
  while (lines.Next(line)) {
    if (!StartsRecord(line) || line.size() < kMinRecordLength) return false;
    const HexRecord record = ReadHeader(line);
    // With address + n <= 0x8000 every byte lies inside the image; the 16-bit wrap of the address
    // never comes into play.
    if (!HoldsData(line, record) || std::size_t{record.address} + record.count > kPipeImageSize) {
      return false;
    }
    unsigned sum = HeaderSum(record);
    switch (record.type) {
      case kHexTypeData:
        for (std::size_t i = 0; i < record.count; ++i) {
          const std::uint8_t value = ByteAt(line, DataPos(i));
          image[record.address + i] = value;
          sum += value;
        }
        break;
      case kHexTypeEndOfFile:
      case kHexTypeExtendedSegmentAddress:
      case kHexTypeExtendedLinearAddress:
      case kHexTypeStartLinearAddress:
        // Accepted, but the pipe bootloader's image is a flat 32 KiB: no base is applied.
        break;
      default:
        return false;
    }
    if (!ChecksumMatches(line, record, sum)) return false;
  }
  return true;
}

HexRange ScanHexRange(Text text) {
  HexRange range;
  std::uint32_t base = 0;
  LineReader lines(UpToFirstZero(text));
  Text line;
  while (lines.Next(line)) {
    if (line.size() <= kRangedSkipLength || !StartsRecord(line)) continue;
    const HexRecord record = ReadHeader(line);
    if (!HoldsData(line, record)) continue;
    if (IsAddressRecord(record.type)) {
      base = AddressBase(record.type, WordAt(line, kDataPos));
    } else if (record.type == kHexTypeData) {
      const std::uint32_t start = base + record.address;
      if (start < range.lowest) range.lowest = start;
      if (start < kRangedImageLimit) {
        // start < 0x40000 and n <= 0xFF: the end cannot wrap.
        const std::uint32_t end = std::min(start + record.count, kRangedImageLimit);
        range.highest = std::max(range.highest, end);
      }
    }
  }
  return range;
}

std::optional<RangedHexImage> ReadRangedHexImage(Text text) {
  text = UpToFirstZero(text);
  const HexRange range = ScanHexRange(text);
  if (range.lowest >= kRangedImageLimit) return std::nullopt;
  // Both hold by construction of the scan; they bound the allocation below 0x40000 bytes.
  if (range.highest < range.lowest || range.highest > kRangedImageLimit) return std::nullopt;

  RangedHexImage image;
  image.lowest = range.lowest;
  try {
    image.bytes.assign(range.highest - range.lowest, kRangedGapByte);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }

  std::uint32_t base = 0;
  LineReader lines(text);
  Text line;
  while (lines.Next(line)) {
    if (line.size() <= kRangedSkipLength) continue;
    if (!StartsRecord(line)) return std::nullopt;
    const HexRecord record = ReadHeader(line);
    if (!HoldsData(line, record)) return std::nullopt;
    switch (record.type) {
      case kHexTypeData: {
        const std::uint32_t start = base + record.address;
        unsigned sum = HeaderSum(record);
        for (std::size_t i = 0; i < record.count; ++i) {
          const std::uint8_t value = ByteAt(line, DataPos(i));
          sum += value;
          // Addresses are 32-bit and may wrap past 0xFFFFFFFF into the low range; only bytes
          // inside the scanned range have a place in the buffer.
          const std::uint32_t address = start + static_cast<std::uint32_t>(i);
          if (address >= range.lowest && address < range.highest) {
            image.bytes[address - range.lowest] = value;
          }
        }
        if (!ChecksumMatches(line, record, sum)) return std::nullopt;
        break;
      }
      case kHexTypeExtendedSegmentAddress:
      case kHexTypeExtendedLinearAddress:
        base = AddressBase(record.type, WordAt(line, kDataPos));
        break;
      case kHexTypeEndOfFile:
      case kHexTypeStartSegmentAddress:
      case kHexTypeStartLinearAddress:
        break;
      default:
        return std::nullopt;
    }
  }
  return image;
}

bool ReadRegionHexImage(Text text, const std::vector<MemoryRegion>& device_regions,
                        std::uint8_t unit_size, std::vector<MemoryRegion>& image_regions) {
  image_regions = device_regions;
  if (image_regions.empty() || unit_size == 0) return false;

  bool stored = false;
  std::uint32_t base = 0;
  std::array<std::uint8_t, 0xFF> data{};
  LineReader lines(text);
  Text line;
  while (lines.Next(line)) {
    if (!StartsRecord(line) || line.size() < kMinRecordLength) return false;
    const HexField count = ConvertField(line, kCountPos, kByteDigits);
    const HexField address = ConvertField(line, kAddressPos, kAddressDigits);
    const HexField type = ConvertField(line, kTypePos, kByteDigits);
    if (!count.Valid() || !address.Valid() || !type.Valid()) return false;
    const std::size_t n = count.value;

    // Every record's checksum covers the header and all data bytes; each of them must convert.
    unsigned sum = 0;
    for (std::size_t k = 0; k < kHeaderBytes + n; ++k) {
      const HexField byte = ConvertField(line, kCountPos + kByteDigits * k, kByteDigits);
      if (!byte.Valid()) return false;
      sum += byte.value;
      if (k >= kHeaderBytes) data[k - kHeaderBytes] = static_cast<std::uint8_t>(byte.value);
    }
    const HexField checksum = ConvertField(line, DataPos(n), kToLineEnd);
    if (!checksum.Valid() || ((sum + checksum.value) & 0xFFu) != 0) return false;

    const auto record_type = static_cast<std::uint8_t>(type.value);
    if (record_type == kHexTypeEndOfFile) return stored;
    const bool needs_checksum_digits = record_type == kHexTypeData || IsAddressRecord(record_type);
    if (needs_checksum_digits && line.size() < DataPos(n) + kByteDigits) return false;

    if (IsAddressRecord(record_type)) {
      const HexField value = ConvertField(line, kDataPos, kAddressDigits);
      if (!value.Valid()) return false;
      base = AddressBase(record_type, value.value);
    } else if (record_type == kHexTypeData) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t byte_address =
            base + address.value + static_cast<std::uint32_t>(i);  // 32-bit, wraps
        const std::uint32_t unit = byte_address / unit_size;
        const std::uint32_t within_unit = byte_address % unit_size;
        for (MemoryRegion& region : image_regions) {
          if (region.kind != kRegionKindProgrammable) return false;
          if (unit < region.first_unit || unit >= region.end_unit) continue;
          // A region that starts at unit 0 takes no image data.
          if (region.first_unit == 0) return false;
          const std::uint64_t offset =
              std::uint64_t{unit - region.first_unit} * unit_size + within_unit;
          if (offset >= region.buffer.size()) return false;
          region.buffer[static_cast<std::size_t>(offset)] = data[i];
          stored = true;
        }
      }
    }
  }
  return stored;
}

}  // namespace halvorn
