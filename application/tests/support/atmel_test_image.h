#pragma once

// Firmware images for the Atmel DFU family, made in the test: flat flash contents with an identity
// marker and its seal, and their Intel HEX text written here (not by the program's or the tools'
// writers).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "firmware/image_marker.h"

namespace halvorn::test {

// `size` bytes from address 0: a recognisable pattern with the marker at 0x100. The last byte is
// never 0xFF, so the highest used address is size - 1. Unsealed, as the images that recorded hosts
// were given, which the bootloader model does not run.
inline std::vector<std::uint8_t> UnsealedAtmelFirmware(std::size_t size,
                                                       const ImageIdentity& identity) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
  if (size >= 0x100 + kImageMarkerSize) {
    const ImageMarker marker = EncodeImageMarker(identity);
    std::copy(marker.begin(), marker.end(), bytes.begin() + 0x100);
  }
  if (!bytes.empty() && bytes.back() == 0xFF) bytes.back() = 0x00;
  return bytes;
}

// The same image with its marker sealed over all `size` bytes when the seal fits before the last
// byte: an application the bootloader runs once it is in flash whole.
inline std::vector<std::uint8_t> AtmelFirmware(std::size_t size, const ImageIdentity& identity) {
  std::vector<std::uint8_t> bytes = UnsealedAtmelFirmware(size, identity);
  if (size > 0x100 + kSealedImageMarkerSize) SealImage(bytes, 0x100);
  return bytes;
}

// Intel HEX text of `bytes` from address `base`: 16 data bytes per record, CR LF line ends, an
// end-of-file record last. 0xFF runs are written too (they do not raise the highest address).
inline std::string IntelHexText(const std::vector<std::uint8_t>& bytes, std::uint16_t base = 0) {
  std::string text;
  char line[64];
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::size_t n = std::min<std::size_t>(16, bytes.size() - at);
    const auto address = static_cast<unsigned>(base + at);
    unsigned sum = static_cast<unsigned>(n) + (address >> 8) + (address & 0xFF);
    int length =
        std::snprintf(line, sizeof line, ":%02X%04X00", static_cast<unsigned>(n), address & 0xFFFF);
    text.append(line, static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < n; ++i) {
      sum += bytes[at + i];
      length = std::snprintf(line, sizeof line, "%02X", bytes[at + i]);
      text.append(line, static_cast<std::size_t>(length));
    }
    length = std::snprintf(line, sizeof line, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text.append(line, static_cast<std::size_t>(length));
  }
  text += ":00000001FF\r\n";
  return text;
}

inline std::vector<std::uint8_t> TextBytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace halvorn::test
