#pragma once

// Images for the report-protocol family, made in the test: region contents with an identity
// marker and its seal, and Intel HEX text with extended linear address records written here (not by
// the program's or the tools' writers).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "firmware/demo_image_layout.h"
#include "firmware/image_marker.h"

namespace halvorn::test {

struct HexRun {
  std::uint32_t address = 0;  // byte address
  std::vector<std::uint8_t> bytes;
};

// 16 data bytes per record, a type-04 record wherever the upper 16 address bits change, CR LF
// line ends, an end-of-file record last.
inline std::string RegionHexText(const std::vector<HexRun>& runs) {
  std::string text;
  char line[64];
  const auto record = [&](unsigned type, unsigned address, const std::uint8_t* data,
                          std::size_t n) {
    unsigned sum = static_cast<unsigned>(n) + (address >> 8 & 0xFF) + (address & 0xFF) + type;
    text.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, ":%02X%04X%02X",
                                                             static_cast<unsigned>(n),
                                                             address & 0xFFFF, type)));
    for (std::size_t i = 0; i < n; ++i) {
      sum += data[i];
      text.append(line,
                  static_cast<std::size_t>(std::snprintf(line, sizeof line, "%02X", data[i])));
    }
    text.append(line, static_cast<std::size_t>(std::snprintf(line, sizeof line, "%02X\r\n",
                                                             (0x100 - (sum & 0xFF)) & 0xFF)));
  };
  long upper = -1;
  for (const HexRun& run : runs) {
    for (std::size_t at = 0; at < run.bytes.size();) {
      const std::uint32_t address = run.address + static_cast<std::uint32_t>(at);
      if (static_cast<long>(address >> 16) != upper) {
        upper = address >> 16;
        const std::uint8_t value[] = {static_cast<std::uint8_t>(upper >> 8),
                                      static_cast<std::uint8_t>(upper)};
        record(0x04, 0, value, 2);
      }
      // A record stays within its 64 KiB page.
      const std::size_t n =
          std::min<std::size_t>({16, run.bytes.size() - at, 0x10000 - (address & 0xFFFF)});
      record(0x00, address & 0xFFFF, run.bytes.data() + at, n);
      at += n;
    }
  }
  text += ":00000001FF\r\n";
  return text;
}

// `size` bytes for the start of a product's region, as the demo images are made: a pattern
// without 0xFF runs, the fourth byte of each word 0 on variant 2, and the marker sealed over all
// `size` bytes when the seal fits before the last byte.
inline std::vector<std::uint8_t> RegionFirmware(const demo_layout::ReportProtocolMap& map,
                                                std::size_t size, const ImageIdentity& identity) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 5);
  if (map.variant == 2)
    for (std::size_t i = 3; i < size; i += 4) bytes[i] = 0;
  const ImageMarker marker = EncodeImageMarker(identity);
  std::copy(marker.begin(), marker.end(), bytes.begin() + map.marker_offset);
  if (size > map.marker_offset + kSealedImageMarkerSize) SealImage(bytes, map.marker_offset);
  return bytes;
}

inline std::vector<std::uint8_t> Bytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace halvorn::test
