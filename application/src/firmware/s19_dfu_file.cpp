/*
 * Checks and reads the compact S19 text of an image, and writes and reads it as a DFU file: S19
 * text followed by a DFU suffix. Input text is first stripped of spaces and line breaks.
 * IsS19Compact then judges it with a loose digit rule, while ReadS19Compact parses it strictly
 * into a flash buffer. Writing goes the other way: each block that is not all 0xFF becomes an S1
 * line, then the end text and a suffix follow. GenerateDfuFile ties reading, checking and
 * suffixing into one result with a message.
 */
#include "firmware/s19_dfu_file.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <vector>

#include "firmware/file_replace.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;

// Far more than the S19 text of any 64 KiB image (about 160 KB): a bigger input is not one, and
// an endless one (a device node) must not be read until memory runs out.
constexpr std::size_t kMaxS19FileSize = 16u << 20;

bool WriteAll(std::FILE* file, const void* data, std::size_t size) {
  return std::fwrite(data, 1, size, file) == size;
}

// ---- S19 text -------------------------------------------------------------------------------

constexpr std::uint8_t kRecordStart = 'S';
constexpr std::size_t kRecordHeadLength = 4;  // 'S', type, two count digits
constexpr int kS1AddressBytes = 2;
constexpr int kS1MinCount = kS1AddressBytes + 1;  // address and checksum
// A count covers address, data and checksum bytes: 35 = 2 + 32 + 1, and the smallest, 3, carries
// no data.
constexpr int kS1MaxCount = 35;                   // 32 data bytes
constexpr int kS1MaxDataBytes = kS1MaxCount - kS1MinCount;

// Tabs and other whitespace are kept, so they break the record that holds them.
bool IsDroppedByte(std::uint8_t b) {
  return b == ' ' || b == '\r' || b == '\n';
}

std::vector<std::uint8_t> WithoutBlanks(std::span<const std::uint8_t> text) {
  std::vector<std::uint8_t> kept;
  kept.reserve(text.size());
  for (const std::uint8_t b : text) {
    if (!IsDroppedByte(b)) kept.push_back(b);
  }
  return kept;
}

enum class RecordKind { kData, kSkipped, kRejected };

// Only S1 records carry data; S0 and S5 to S9 are stepped over by their count without reading
// their contents, and any other type rejects the text.
RecordKind KindOf(std::uint8_t type) {
  switch (type) {
    case '1':
      return RecordKind::kData;
    case '0':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return RecordKind::kSkipped;
    default:
      return RecordKind::kRejected;
  }
}

// Digit rule of the check: upper-case hex reads right, other characters read as whatever the
// rule makes of them and are judged by the count and address limits.
int CheckDigit(std::uint8_t ch) {
  // Upper-case hex reads right ('A' gives 10, 'F' 15); a lower-case 'f' gives 47 and a character
  // below '0' gives a negative number.
  return ch < '<' ? ch - '0' : ch - 55;
}

int CheckNumber(std::span<const std::uint8_t> digits) {
  int value = 0;
  for (const std::uint8_t ch : digits) value = value * 16 + CheckDigit(ch);
  return value;
}

// Digit rule of the reader: hex digits of either case; -1 for anything else.
int HexDigit(std::uint8_t ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

// Value of the hex digits, or -1 when one of them is not a hex digit.
long HexNumber(std::span<const std::uint8_t> digits) {
  long value = 0;
  for (const std::uint8_t ch : digits) {
    const int d = HexDigit(ch);
    if (d < 0) return -1;
    value = value * 16 + d;
  }
  return value;
}

bool IsS19Compact(std::span<const std::uint8_t> t) {
  const std::size_t k = t.size();
  if (k == 0) return false;
  std::size_t p = 0;
  while (p + 1 < k) {
    if (t[p] != kRecordStart || p + kRecordHeadLength > k) return false;
    const RecordKind kind = KindOf(t[p + 1]);
    const int count = CheckNumber(t.subspan(p + 2, 2));
    // A negative count (characters below '0') would move backwards and never end.
    if (kind == RecordKind::kRejected || count < 0) return false;
    // A count of 0x23 gives 4 + 70 = 74 characters, one full S1 line without its line break.
    const std::size_t length = kRecordHeadLength + 2 * static_cast<std::size_t>(count);
    if (kind == RecordKind::kData) {
      if (count > kS1MaxCount || count < kS1MinCount || p + length > k) return false;
      const int address = CheckNumber(t.subspan(p + kRecordHeadLength, 2 * kS1AddressBytes));
      if (address < static_cast<int>(kS19LowestDataAddress) ||
          address > static_cast<int>(kS19HighestDataAddress)) {
        return false;
      }
    }
    p += length;
  }
  return true;
}

UpgradeStatus ReadS19Compact(std::span<const std::uint8_t> t, std::span<std::uint8_t> dest) {
  const std::size_t k = t.size();
  std::size_t p = 0;
  // Same walk as IsS19Compact but with the strict digit rule, so lower-case digits read right and
  // any other non-hex character is a format error.
  while (p + 1 < k) {
    if (t[p] != kRecordStart || p + kRecordHeadLength > k) return UPG_E_IMAGE_FORMAT;
    const RecordKind kind = KindOf(t[p + 1]);
    const long count = HexNumber(t.subspan(p + 2, 2));
    if (kind == RecordKind::kRejected || count < 0) return UPG_E_IMAGE_FORMAT;
    const std::size_t length = kRecordHeadLength + 2 * static_cast<std::size_t>(count);
    if (kind == RecordKind::kData) {
      if (count > kS1MaxCount || count < kS1MinCount || p + length > k) return UPG_E_IMAGE_FORMAT;
      const long address = HexNumber(t.subspan(p + kRecordHeadLength, 2 * kS1AddressBytes));
      if (address < 0) return UPG_E_IMAGE_FORMAT;
      // An address below the data range is a space error, not a format error; addresses above it
      // are limited only by the size of dest.
      if (address < static_cast<long>(kS19LowestDataAddress)) return UPG_E_IMAGE_SPACE;
      const std::size_t n = static_cast<std::size_t>(count - kS1MinCount);
      std::array<std::uint8_t, kS1MaxDataBytes> data{};
      const std::size_t data_at = p + kRecordHeadLength + 2 * kS1AddressBytes;
      // Bytes are decoded into a local array first, so a bad digit stops the record before any of
      // it is written; earlier records stay in dest.
      for (std::size_t i = 0; i < n; ++i) {
        const long byte = HexNumber(t.subspan(data_at + 2 * i, 2));
        if (byte < 0) return UPG_E_IMAGE_FORMAT;
        data[i] = static_cast<std::uint8_t>(byte);
      }
      // A record near 0xFFFF can carry data past 64 KiB; it must not land beyond the buffer.
      const std::size_t at = static_cast<std::size_t>(address);
      // Address 0xFFF0 with 32 data bytes in a 0x10000-byte buffer leaves room for only 16, so the
      // record is refused.
      if (at > dest.size() || n > dest.size() - at) return UPG_E_IMAGE_SPACE;
      std::copy_n(data.begin(), n, dest.begin() + static_cast<std::ptrdiff_t>(at));
    }
    p += length;
  }
  return UPG_OK;
}

constexpr char kUpperHex[] = "0123456789ABCDEF";

// One S1 line of the image block at `address`: 74 characters and a line feed.
constexpr std::size_t kImageLineLength = 74;
using ImageLine = std::array<char, kImageLineLength + 1>;

ImageLine FormatImageLine(std::uint32_t address, std::span<const std::uint8_t> block) {
  ImageLine line{};
  std::size_t pos = 0;
  // Two upper-case digits per byte; pos ends at 74: 2 for the type, 2 count, 4 address, 64 data
  // and 2 checksum digits.
  auto put_byte = [&](std::uint8_t b) {
    line[pos++] = kUpperHex[b >> 4];
    line[pos++] = kUpperHex[b & 0xF];
  };
  constexpr std::uint8_t kCount = kS19ImageBlockSize + kS1MinCount;  // 0x23
  line[pos++] = 'S';
  line[pos++] = '1';
  put_byte(kCount);
  const auto high = static_cast<std::uint8_t>(address >> 8);
  const auto low = static_cast<std::uint8_t>(address & 0xFF);
  put_byte(high);
  put_byte(low);
  unsigned sum = kCount + high + low;
  for (const std::uint8_t b : block) {
    put_byte(b);
    sum += b;
  }
  // One's complement of the low byte of the sum: count 0x23 at address 0x0100 over 32 zero bytes
  // sums to 0x24 and gives DB.
  put_byte(static_cast<std::uint8_t>(~sum & 0xFF));
  line[pos] = '\n';
  return line;
}

// A block of all 0xFF gets no line, so reading the file back leaves those addresses as the
// destination already held them.
bool IsErased(std::span<const std::uint8_t> block) {
  for (const std::uint8_t b : block) {
    if (b != 0xFF) return false;
  }
  return true;
}

// Suffix bytes 6 to 15 that an S19 DFU image must carry.
std::span<const std::uint8_t> FixedTail(const DfuSuffix& suffix) {
  return std::span(suffix).subspan(kDfuSuffixBcdDfuOffset);
}

std::filesystem::path PathFromUtf8(std::string_view text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

bool IsS19Text(std::span<const std::uint8_t> text) {
  try {
    // WithoutBlanks allocates a copy, so running out of memory is reported as not S19.
    return IsS19Compact(WithoutBlanks(text));
  } catch (const std::exception&) {
    return false;
  }
}

int CheckS19File(const std::filesystem::path& path) {
  std::vector<std::uint8_t> bytes;
  if (ReadRegularFile(path, kMaxS19FileSize, bytes) != FileReadOutcome::kOk) return kS19ToolFailed;
  return IsS19Text(bytes) ? kS19ToolOk : kS19ToolFailed;
}

std::optional<std::filesystem::path> DfuFileNameFor(const std::filesystem::path& path) {
  try {
    std::u8string text = path.u8string();
    std::size_t cut = text.size();
    // Drops the last three characters, stepping back over UTF-8 continuation bytes so that a
    // multi-byte character counts as one, then appends dfu: "image.s19" becomes "image.dfu". A
    // path of fewer than three characters has no DFU name.
    for (int i = 0; i < 3; ++i) {
      if (cut == 0) return std::nullopt;
      --cut;
      while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    }
    text.resize(cut);
    text += u8"dfu";
    return fs::path(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

int AddDfuSuffix(const std::filesystem::path& path, const DfuIdentity& identity) {
  std::vector<std::uint8_t> bytes;
  if (ReadRegularFile(path, kMaxS19FileSize, bytes) != FileReadOutcome::kOk) return kS19ToolFailed;
  return AddDfuSuffixTo(path, bytes, identity);
}

int AddDfuSuffixTo(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                   const DfuIdentity& identity) {
  try {
    const std::optional<fs::path> output = DfuFileNameFor(path);
    // Writing over the input would destroy the very bytes being copied.
    if (!output || SameFile(path, *output)) return kS19ToolFailed;
    const FileWriteOutcome written = ReplaceFile(*output, [&](std::FILE* out) {
      // The suffix CRC covers exactly the bytes written before it.
      const DfuSuffix suffix = MakeDfuSuffix(identity, DfuSuffixCrc(kDfuCrcPreset, bytes));
      return WriteAll(out, bytes.data(), bytes.size()) &&
             WriteAll(out, suffix.data(), suffix.size());
    });
    return written == FileWriteOutcome::kOk ? kS19ToolOk : kS19ToolFailed;
  } catch (const std::exception&) {
    return kS19ToolFailed;
  }
}

UpgradeStatus WriteDfuS19Image(const std::filesystem::path& path,
                               std::span<const std::uint8_t, kS19ImageSize> image,
                               const DfuIdentity& identity) {
  try {
    const FileWriteOutcome written = ReplaceFile(path, [&](std::FILE* out) {
      for (std::size_t address = 0; address < image.size(); address += kS19ImageBlockSize) {
        const auto block = image.subspan(address, kS19ImageBlockSize);
        if (IsErased(block)) continue;
        const ImageLine line = FormatImageLine(static_cast<std::uint32_t>(address), block);
        if (!WriteAll(out, line.data(), line.size())) return false;
      }
      if (!WriteAll(out, kS19ImageEndText.data(), kS19ImageEndText.size())) return false;
      // This suffix carries kDfuCrcUnset, not a CRC of the text written.
      const DfuSuffix suffix = EncodeDfuSuffix(identity, kDfuCrcUnset);
      return WriteAll(out, suffix.data(), suffix.size());
    });
    return written == FileWriteOutcome::kOk ? UPG_OK : UPG_E_IMAGE_FILE;
  } catch (const std::exception&) {
    return UPG_E_IMAGE_FILE;
  }
}

UpgradeStatus ReadDfuS19Bytes(std::span<const std::uint8_t> file,
                              std::span<std::uint8_t> destination, DfuIdentity& identity) {
  // Reset first so that every early return leaves identity defined; after the size check it holds
  // whatever the suffix decodes to.
  identity = DfuIdentity{};
  if (file.size() < kDfuSuffixSize) return UPG_E_IMAGE_UNKNOWN;
  const auto suffix = file.last<kDfuSuffixSize>();
  identity = DecodeDfuSuffixIdentity(suffix);
  // The decoded identity is encoded again and only the bytes from kDfuSuffixBcdDfuOffset on are
  // compared, so a suffix passes when they equal what EncodeDfuSuffix writes with kDfuCrcUnset.
  const DfuSuffix expected = EncodeDfuSuffix(identity, kDfuCrcUnset);
  if (!std::ranges::equal(suffix.subspan(kDfuSuffixBcdDfuOffset), FixedTail(expected))) {
    return UPG_E_IMAGE_UNKNOWN;
  }
  // An empty destination asks for the identity only; the S19 text is then not examined.
  if (destination.empty()) return UPG_OK;
  try {
    // The suffix is cut off before blanks are dropped, so its bytes never mix into the text.
    const std::vector<std::uint8_t> text = WithoutBlanks(file.first(file.size() - kDfuSuffixSize));
    return ReadS19Compact(text, destination);
  } catch (const std::exception&) {
    return UPG_E_IMAGE_FILE;
  }
}

UpgradeStatus ReadDfuS19Image(const std::filesystem::path& path,
                              std::span<std::uint8_t> destination, DfuIdentity& identity) {
  identity = DfuIdentity{};
  try {
    std::vector<std::uint8_t> bytes;
    // The S19 text of the image and its suffix.
    switch (ReadRegularFile(path, kMaxS19FileSize + kDfuSuffixSize, bytes)) {
      case FileReadOutcome::kOk:
        return ReadDfuS19Bytes(bytes, destination, identity);
      // A file over the limit is reported as not an image; the three read failures below all end
      // as UPG_E_IMAGE_MISSING.
      case FileReadOutcome::kTooLarge:
        return UPG_E_IMAGE_FORMAT;
      case FileReadOutcome::kMissing:
      case FileReadOutcome::kNotRegular:
      case FileReadOutcome::kCannotRead:
        break;
    }
  } catch (const std::exception&) {
    return UPG_E_IMAGE_FILE;
  }
  return UPG_E_IMAGE_MISSING;
}

// Reads a number the way strtoul does where unsigned long is 32 bits, keeping the low 16 bits.
// Leading blanks and one sign are skipped; 0x followed by a hex digit selects hex, and any other
// leading 0 selects octal. "0x1234" gives 0x1234, "070" gives 56, "-1" gives 0xFFFF, and "08" and
// "0xZ" give 0.
std::uint16_t ParsePrefixedNumber16(std::string_view text) {
  constexpr std::uint64_t kULongMax = 0xFFFFFFFF;  // unsigned long of the dialog's platform
  auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto digit = [](char c) {
    const int d = HexDigit(static_cast<std::uint8_t>(c));
    return d < 0 ? 99 : d;
  };
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < text.size() && text[i] == '0') {
    base = 8;
    // "0x" counts as a prefix only when a hex digit follows; else the number is the 0 alone.
    if (i + 2 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        digit(text[i + 2]) < 16) {
      base = 16;
      i += 2;
    }
  }
  std::uint64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && digit(text[i]) < base; ++i) {
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit(text[i]));
    // Past 32 bits the value is held at the maximum and the result is 0xFFFF whatever the sign, as
    // for "0x100000000".
    if (value > kULongMax) {
      overflow = true;
      value = kULongMax;
    }
  }
  if (overflow) return 0xFFFF;
  // A minus sign negates modulo 2^32 before truncation, so "-2" gives 0xFFFE.
  if (negative) value = (kULongMax + 1 - value) & kULongMax;
  return static_cast<std::uint16_t>(value & 0xFFFF);
}

DfuGenerateResult GenerateDfuFile(std::string_view path_text, const DfuIdentity& identity) {
  auto result_of = [](DfuGenerateOutcome outcome, std::string_view message) {
    DfuGenerateResult result;
    result.outcome = outcome;
    result.message = message;
    return result;
  };
  try {
    if (path_text.empty())
      return result_of(DfuGenerateOutcome::kPathNotValid, kDfuMessagePathNotValid);
    const fs::path path = PathFromUtf8(path_text);
    // Read once: the bytes checked are the bytes written.
    std::vector<std::uint8_t> bytes;
    const FileReadOutcome read = ReadRegularFile(path, kMaxS19FileSize, bytes);
    // Something other than a regular file counts as an invalid path; a missing, unreadable or
    // oversized file counts as not S19.
    if (read == FileReadOutcome::kNotRegular)
      return result_of(DfuGenerateOutcome::kPathNotValid, kDfuMessagePathNotValid);
    if (read != FileReadOutcome::kOk || !IsS19Text(bytes))
      return result_of(DfuGenerateOutcome::kNotS19, kDfuMessageNotS19);
    if (AddDfuSuffixTo(path, bytes, identity) != kS19ToolOk)
      return result_of(DfuGenerateOutcome::kSuffixFailed, kDfuMessageSuffixFailed);
    DfuGenerateResult result = result_of(DfuGenerateOutcome::kGenerated, kDfuMessageGenerated);
    // AddDfuSuffixTo fails without this name, so by here it can be formed.
    result.dfu_file = DfuFileNameFor(path).value_or(fs::path());
    return result;
  } catch (const std::exception&) {
    return result_of(DfuGenerateOutcome::kSuffixFailed, kDfuMessageSuffixFailed);
  }
}

}  // namespace halvorn
