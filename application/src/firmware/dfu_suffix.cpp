/*
 * Builds and reads the 16-byte DFU file suffix. The CRC table is computed at compile time.
 * DfuSuffixCrc folds bytes into a register that the caller holds, so a file can be fed in pieces.
 * MakeDfuSuffix then continues that same register over the suffix's own first 12 bytes and stores
 * the result.
 */
#include "firmware/dfu_suffix.h"

namespace halvorn {
namespace {

constexpr std::uint32_t kCrcPolynomial = 0xEDB88320;

// Entry i is the register after byte i is shifted through eight reflected steps, with the
// polynomial XORed in whenever a 1 falls out of the low bit; entry 0 stays 0.
constexpr std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < table.size(); ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1U) != 0 ? (c >> 1) ^ kCrcPolynomial : c >> 1;
    }
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrcTable = MakeCrcTable();

// Low byte first: 0x0100 becomes bytes 00 01, which LoadLe16 reads back.
void StoreLe16(DfuSuffix& suffix, std::size_t offset, std::uint16_t value) {
  suffix[offset] = static_cast<std::uint8_t>(value & 0xFF);
  suffix[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t LoadLe16(std::span<const std::uint8_t, kDfuSuffixSize> suffix, std::size_t offset) {
  return static_cast<std::uint16_t>(suffix[offset] | (suffix[offset + 1] << 8));
}

}  // namespace

std::uint32_t DfuSuffixCrc(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    // The low byte of register XOR input picks the entry that accounts for the eight bits shifted
    // out.
    crc = (crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF];
  }
  return crc;
}

DfuSuffix EncodeDfuSuffix(const DfuIdentity& identity, std::uint32_t crc) {
  DfuSuffix suffix{};
  StoreLe16(suffix, kDfuSuffixReleaseOffset, identity.device_release);
  StoreLe16(suffix, kDfuSuffixProductOffset, identity.product_id);
  StoreLe16(suffix, kDfuSuffixVendorOffset, identity.vendor_id);
  StoreLe16(suffix, kDfuSuffixBcdDfuOffset, kDfuBcdDfu);
  for (std::size_t i = 0; i < kDfuSignature.size(); ++i) {
    suffix[kDfuSuffixSignatureOffset + i] = kDfuSignature[i];
  }
  suffix[kDfuSuffixLengthOffset] = static_cast<std::uint8_t>(kDfuSuffixSize);
  // dwCRC is little-endian too: 0x12345678 is stored as 78 56 34 12.
  for (std::size_t i = 0; i < 4; ++i) {
    suffix[kDfuSuffixCrcOffset + i] = static_cast<std::uint8_t>((crc >> (8 * i)) & 0xFF);
  }
  return suffix;
}

DfuSuffix MakeDfuSuffix(const DfuIdentity& identity, std::uint32_t firmware_crc) {
  // The CRC field lies outside the bytes hashed next, so 0 only serves to lay out bytes 0 to 11.
  // The second encode writes the real value.
  DfuSuffix suffix = EncodeDfuSuffix(identity, 0);
  const std::uint32_t crc =
      DfuSuffixCrc(firmware_crc, std::span(suffix).first(kDfuSuffixCrcOffset));
  return EncodeDfuSuffix(identity, crc);
}

// Reads only the three identity fields; bcdDFU, signature, length and CRC are not examined here.
DfuIdentity DecodeDfuSuffixIdentity(std::span<const std::uint8_t, kDfuSuffixSize> suffix) {
  return DfuIdentity{.vendor_id = LoadLe16(suffix, kDfuSuffixVendorOffset),
                     .product_id = LoadLe16(suffix, kDfuSuffixProductOffset),
                     .device_release = LoadLe16(suffix, kDfuSuffixReleaseOffset)};
}

}  // namespace halvorn
