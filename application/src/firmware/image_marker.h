#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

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

}  // namespace halvorn
