/*
 * Builds and reads the 16-byte identity marker of a firmware image, and the two seals that fix an
 * image's length and CRC-32. One seal sits behind the marker inside a flash image; the other sits
 * at the start of a package's init packet. All fields are little-endian through the small Put/Get
 * helpers. Both seals use the same bitwise CRC, which can be resumed so that a span can be
 * checksummed around a gap.
 */
#include "firmware/image_marker.h"

#include <algorithm>
#include <functional>

namespace halvorn {
namespace {

void PutLe16(ImageMarker& marker, std::size_t offset, std::uint16_t value) {
  marker[offset] = static_cast<std::uint8_t>(value & 0xFF);
  marker[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Each byte is promoted to int before the shift, so the high byte survives: bytes 0x34, 0x12 give
// 0x1234.
std::uint16_t GetLe16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

void PutLe32(std::span<std::uint8_t> bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t GetLe32(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return std::uint32_t{bytes[offset]} | std::uint32_t{bytes[offset + 1]} << 8 |
         std::uint32_t{bytes[offset + 2]} << 16 | std::uint32_t{bytes[offset + 3]} << 24;
}

// CRC-32 of zlib, bit by bit: the seal is made once per image.
// `so_far` continues the CRC of the bytes before these.
std::uint32_t SealCrc(std::span<const std::uint8_t> bytes, std::uint32_t so_far = 0) {
  // Inverting on entry undoes the final inversion of an earlier result, so SealCrc(b, SealCrc(a))
  // equals the CRC of a followed by b; so_far of 0 starts a fresh CRC.
  std::uint32_t crc = ~so_far;
  for (std::uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc & 1u) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

}  // namespace

ImageMarker EncodeImageMarker(const ImageIdentity& identity) {
  ImageMarker marker{};
  std::copy(kImageMarkerMagic.begin(), kImageMarkerMagic.end(), marker.begin());
  PutLe16(marker, kImageMarkerVendorOffset, identity.vendor_id);
  PutLe16(marker, kImageMarkerProductOffset, identity.product_id);
  PutLe16(marker, kImageMarkerVersionOffset, identity.version);
  return marker;
}

std::optional<ImageIdentity> FindImageMarker(std::span<const std::uint8_t> flash) {
  const std::boyer_moore_horspool_searcher searcher(kImageMarkerMagic.begin(),
                                                    kImageMarkerMagic.end());
  const auto it = std::search(flash.begin(), flash.end(), searcher);
  // A later magic would have even less room behind it, so the first one decides.
  if (it == flash.end()) return std::nullopt;
  const auto offset = static_cast<std::size_t>(it - flash.begin());
  // A magic found with fewer than 16 bytes behind it gives no identity: a 20-byte span with the
  // magic at offset 8 leaves only 12.
  if (flash.size() - offset < kImageMarkerSize) return std::nullopt;
  const auto marker = flash.subspan(offset, kImageMarkerSize);
  return ImageIdentity{GetLe16(marker, kImageMarkerVendorOffset),
                       GetLe16(marker, kImageMarkerProductOffset),
                       GetLe16(marker, kImageMarkerVersionOffset)};
}

bool SealImage(std::span<std::uint8_t> image, std::size_t marker_offset) {
  // The first test keeps the subtraction below from wrapping when the offset lies past the end.
  if (marker_offset > image.size() || image.size() - marker_offset < kSealedImageMarkerSize)
    return false;
  const std::size_t crc_at = marker_offset + kImageSealCrcOffset;
  // The length is stored before the CRC is taken, so the CRC covers it; only the four CRC bytes
  // are skipped, by joining the CRC of the bytes before them with that of the bytes after.
  PutLe32(image, marker_offset + kImageSealLengthOffset, static_cast<std::uint32_t>(image.size()));
  const std::uint32_t crc = SealCrc(image.subspan(crc_at + 4), SealCrc(image.first(crc_at)));
  PutLe32(image, crc_at, crc);
  return true;
}

void SealInitPacket(std::vector<std::uint8_t>& init, std::span<const std::uint8_t> firmware) {
  // A longer init keeps its bytes behind the seal; a shorter one is padded with zeros up to 16
  // bytes before the seal is written.
  if (init.size() < kInitSealSize) init.resize(kInitSealSize);
  std::copy(kInitSealMagic.begin(), kInitSealMagic.end(), init.begin());
  PutLe32(init, kInitSealLengthOffset, static_cast<std::uint32_t>(firmware.size()));
  PutLe32(init, kInitSealCrcOffset, SealCrc(firmware));
}

std::optional<InitSeal> ReadInitSeal(std::span<const std::uint8_t> init) {
  if (init.size() < kInitSealSize ||
      !std::equal(kInitSealMagic.begin(), kInitSealMagic.end(), init.begin()))
    return std::nullopt;
  return InitSeal{GetLe32(init, kInitSealLengthOffset), GetLe32(init, kInitSealCrcOffset)};
}

}  // namespace halvorn
