#include "firmware/image_marker.h"

#include <algorithm>
#include <functional>

namespace halvorn {
namespace {

void PutLe16(ImageMarker& marker, std::size_t offset, std::uint16_t value) {
  marker[offset] = static_cast<std::uint8_t>(value & 0xFF);
  marker[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

std::uint16_t GetLe16(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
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
  if (flash.size() - offset < kImageMarkerSize) return std::nullopt;
  const auto marker = flash.subspan(offset, kImageMarkerSize);
  return ImageIdentity{GetLe16(marker, kImageMarkerVendorOffset),
                       GetLe16(marker, kImageMarkerProductOffset),
                       GetLe16(marker, kImageMarkerVersionOffset)};
}

}  // namespace halvorn
