#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "firmware/image_container.h"
#include "firmware/image_key.h"

namespace halvorn::test {

// A FIRMWAREIMAGE container of `file`, under the build's image key.
inline std::vector<std::uint8_t> PackedImage(std::span<const std::uint8_t> file) {
  std::vector<std::uint8_t> container;
  PackImageContainer(file, BuildImageKey(), {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210},
                     ContainerFill{}, container);
  return container;
}

inline std::vector<std::uint8_t> PackedImage(std::string_view text) {
  return PackedImage(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The smallest HEX text that passes the image check: one data record and the end record.
inline constexpr std::string_view kTinyHexImage = ":0100000055AA\r\n:00000001FF\r\n";

}  // namespace halvorn::test
