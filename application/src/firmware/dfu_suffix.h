#pragma once

// The 16-byte file suffix of USB DFU 1.1, appended after the firmware bytes of a DFU file.
// Multi-byte fields are little-endian.
//
//   offset  size  field            value
//   0       2     bcdDevice        device release
//   2       2     idProduct        product ID
//   4       2     idVendor         vendor ID
//   6       2     bcdDFU           0x0100 (bytes 00 01)
//   8       3     ucDfuSignature   55 46 44 ("UFD")
//   11      1     bLength          16
//   12      4     dwCRC            suffix CRC (below), or 0xFFFFFFFF in S19 DFU images
//
// The suffix CRC is the reflected CRC-32 (polynomial 0xEDB88320) with the register preset to
// 0xFFFFFFFF and NOT inverted at the end, run over every file byte before the suffix and then over
// suffix bytes 0 to 11. This is what DFU tools check; it is the bitwise complement of the zlib CRC.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace halvorn {

inline constexpr std::size_t kDfuSuffixSize = 16;
inline constexpr std::size_t kDfuSuffixReleaseOffset = 0;
inline constexpr std::size_t kDfuSuffixProductOffset = 2;
inline constexpr std::size_t kDfuSuffixVendorOffset = 4;
inline constexpr std::size_t kDfuSuffixBcdDfuOffset = 6;
inline constexpr std::size_t kDfuSuffixSignatureOffset = 8;
inline constexpr std::size_t kDfuSuffixLengthOffset = 11;
inline constexpr std::size_t kDfuSuffixCrcOffset = 12;

inline constexpr std::uint16_t kDfuBcdDfu = 0x0100;
inline constexpr std::array<std::uint8_t, 3> kDfuSignature = {0x55, 0x46, 0x44};
inline constexpr std::uint32_t kDfuCrcPreset = 0xFFFFFFFF;
// dwCRC of the S19 DFU images: those files carry no real CRC.
inline constexpr std::uint32_t kDfuCrcUnset = 0xFFFFFFFF;

// The identity fields of a suffix.
struct DfuIdentity {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t device_release = 0;

  friend bool operator==(const DfuIdentity&, const DfuIdentity&) = default;
};

using DfuSuffix = std::array<std::uint8_t, kDfuSuffixSize>;

// Continues the suffix CRC register `crc` over `bytes`; start a file with kDfuCrcPreset.
std::uint32_t DfuSuffixCrc(std::uint32_t crc, std::span<const std::uint8_t> bytes);

// The suffix with dwCRC set to `crc` (bytes 0 to 11 are the fixed fields and the identity).
DfuSuffix EncodeDfuSuffix(const DfuIdentity& identity, std::uint32_t crc);

// The checked suffix for a file whose bytes before the suffix gave the running register
// `firmware_crc` (DfuSuffixCrc from kDfuCrcPreset): the CRC continues over suffix bytes 0 to 11.
DfuSuffix MakeDfuSuffix(const DfuIdentity& identity, std::uint32_t firmware_crc);

DfuIdentity DecodeDfuSuffixIdentity(std::span<const std::uint8_t, kDfuSuffixSize> suffix);

}  // namespace halvorn
