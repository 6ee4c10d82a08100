#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace halvorn {

// Identity block that every demo firmware image carries in the bytes a device stores (flash, or
// the firmware object of a package), so that a simulated device can report the version it was
// given after a good write:
//
// | offset | size | field                         |
// |--------|------|-------------------------------|
// | 0      | 8    | magic "HLVNFWID"              |
// | 8      | 2    | vendor id, little-endian      |
// | 10     | 2    | product id, little-endian     |
// | 12     | 2    | firmware version, little-end. |
// | 14     | 2    | reserved, 0                   |
inline constexpr std::array<std::uint8_t, 8> kImageMarkerMagic = {'H', 'L', 'V', 'N',
                                                                  'F', 'W', 'I', 'D'};
inline constexpr std::size_t kImageMarkerVendorOffset = 8;
inline constexpr std::size_t kImageMarkerProductOffset = 10;
inline constexpr std::size_t kImageMarkerVersionOffset = 12;
inline constexpr std::size_t kImageMarkerSize = 16;

struct ImageIdentity {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t version = 0;
  bool operator==(const ImageIdentity&) const = default;
};

using ImageMarker = std::array<std::uint8_t, kImageMarkerSize>;

ImageMarker EncodeImageMarker(const ImageIdentity& identity);

// The identity of the first complete marker in the bytes, if any.
std::optional<ImageIdentity> FindImageMarker(std::span<const std::uint8_t> flash);

// Seal that follows the marker in an image written to flash through an Atmel DFU bootloader.
// Flash keeps no length of its own, so the image says where it ends and what it holds: the
// bootloader runs it only when the whole image is in flash. Offsets are from the marker's start;
// the image starts at flash address 0, so its length is also its end address.
//
// | offset | size | field                                                         |
// |--------|------|---------------------------------------------------------------|
// | 0      | 16   | the marker above                                              |
// | 16     | 4    | image length, little-endian                                   |
// | 20     | 4    | CRC-32 (zlib) of the image's bytes, these four left out       |
inline constexpr std::size_t kImageSealLengthOffset = 16;
inline constexpr std::size_t kImageSealCrcOffset = 20;
inline constexpr std::size_t kSealedImageMarkerSize = 24;

// Writes the seal of the whole of `image` behind its marker at `marker_offset`; false (and
// nothing written) when the sealed marker does not fit.
bool SealImage(std::span<std::uint8_t> image, std::size_t marker_offset);

// Seal that the init packet of a demo package carries for its firmware, as a real init packet
// carries its image's size and hash: a bootloader takes an image into use only when the whole
// image it received has this length and CRC-32.
//
// | offset | size | field                          |
// |--------|------|--------------------------------|
// | 0      | 8    | magic "HLVNSEAL"               |
// | 8      | 4    | firmware length, little-endian |
// | 12     | 4    | firmware CRC-32 (zlib)         |
inline constexpr std::array<std::uint8_t, 8> kInitSealMagic = {'H', 'L', 'V', 'N',
                                                               'S', 'E', 'A', 'L'};
inline constexpr std::size_t kInitSealLengthOffset = 8;
inline constexpr std::size_t kInitSealCrcOffset = 12;
inline constexpr std::size_t kInitSealSize = 16;

struct InitSeal {
  std::uint32_t length = 0;
  std::uint32_t crc = 0;
};

// Writes the seal of `firmware` over the first bytes of `init`, growing it to the seal's size.
void SealInitPacket(std::vector<std::uint8_t>& init, std::span<const std::uint8_t> firmware);
// The seal at the start of `init`, if it carries one.
std::optional<InitSeal> ReadInitSeal(std::span<const std::uint8_t> init);

}  // namespace halvorn
