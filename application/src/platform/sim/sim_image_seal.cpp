/*
 * Finds and checks the seal that a simulated bootloader requires before it starts an image, and
 * writes such seals. Reading finds the first marker magic and reads the sealed length and the
 * stored CRC from fixed offsets behind it. It then recomputes a CRC-32 over memory[0, length) with
 * the four CRC bytes skipped. Writing stores the length first and then that same CRC.
 */
#include "platform/sim/sim_image_seal.h"

#include <algorithm>

namespace halvorn::sim {
namespace {

std::uint16_t LittleEndian(std::span<const std::uint8_t> bytes, std::size_t at) {
  // Bytes 0x34, 0x12 at `at` give 0x1234.
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::uint32_t LittleEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{LittleEndian(bytes, at)} | std::uint32_t{LittleEndian(bytes, at + 2)} << 16;
}

void PutLittleEndian32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// CRC-32 as zlib computes it; `so_far` continues the CRC of the bytes before these.
std::uint32_t DeviceCrc32(std::span<const std::uint8_t> bytes, std::uint32_t so_far = 0) {
  // Inverting on entry and on exit lets a result be passed back in as `so_far`; a first call with
  // 0 starts from all ones.
  std::uint32_t crc = ~so_far;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

// The CRC the seal of the marker at `marker` carries for the first `length` bytes: all of them
// but the CRC field itself.
std::uint32_t ImageCrc(std::span<const std::uint8_t> memory, std::size_t marker,
                       std::size_t length) {
  const std::size_t crc_at = marker + kImageSealCrcOffset;
  // The CRC of the bytes before the field seeds the CRC of the bytes after it, which gives one CRC
  // over the sealed bytes with the field cut out.
  return DeviceCrc32(memory.subspan(crc_at + 4, length - crc_at - 4),
                     DeviceCrc32(memory.first(crc_at)));
}

}  // namespace

std::optional<ImageIdentity> SealedImageIn(std::span<const std::uint8_t> memory) {
  const auto at =
      std::search(memory.begin(), memory.end(), kImageMarkerMagic.begin(), kImageMarkerMagic.end());
  if (at == memory.end()) return std::nullopt;
  const auto marker = static_cast<std::size_t>(at - memory.begin());
  if (memory.size() - marker < kSealedImageMarkerSize) return std::nullopt;
  const std::uint32_t length = LittleEndian32(memory, marker + kImageSealLengthOffset);
  // The sealed range must reach past the whole marker, and so over its length field, and must stay
  // inside memory.
  if (length < marker + kSealedImageMarkerSize || length > memory.size()) return std::nullopt;
  if (ImageCrc(memory, marker, length) != LittleEndian32(memory, marker + kImageSealCrcOffset))
    return std::nullopt;
  return ImageIdentity{LittleEndian(memory, marker + kImageMarkerVendorOffset),
                       LittleEndian(memory, marker + kImageMarkerProductOffset),
                       LittleEndian(memory, marker + kImageMarkerVersionOffset)};
}

void WriteImageSeal(std::span<std::uint8_t> memory, std::size_t marker, std::size_t length) {
  // Nothing is bounds-checked here, so the caller must keep marker + kSealedImageMarkerSize <=
  // length <= memory.size(). The length goes in before the CRC because it lies among the sealed
  // bytes.
  PutLittleEndian32(memory, marker + kImageSealLengthOffset, static_cast<std::uint32_t>(length));
  PutLittleEndian32(memory, marker + kImageSealCrcOffset, ImageCrc(memory, marker, length));
}

}  // namespace halvorn::sim
