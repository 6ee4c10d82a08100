#pragma once

// Firmware images for the pipe bootloader, made in the test: a flat 0x8000-byte flash image with
// data in chosen blocks, and its Intel HEX text (records only where the flash is not erased).

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "firmware/image_marker.h"
#include "platform/sim/sim_pipe_receiver.h"

namespace halvorn::test {

inline constexpr std::size_t kPipeFlashSize = 0x8000;
inline constexpr std::size_t kPipeBlock = 512;

// A recognisable pattern in each listed block, erased flash elsewhere; the identity marker at
// 0x100 when block 0 is listed and an identity is given, sealed over the flash from address 0 to
// the end of the highest listed block (the erased blocks between included).
inline std::vector<std::uint8_t> PipeFirmware(std::initializer_list<unsigned> blocks,
                                              const ImageIdentity& identity = {}) {
  std::vector<std::uint8_t> flash(kPipeFlashSize, 0xFF);
  for (unsigned block : blocks)
    for (std::size_t i = 0; i < kPipeBlock; ++i)
      flash[block * kPipeBlock + i] = static_cast<std::uint8_t>(i * 13 + block * 7 + 1);
  if (identity.product_id != 0 && std::find(blocks.begin(), blocks.end(), 0u) != blocks.end()) {
    const ImageMarker marker = EncodeImageMarker(identity);
    std::copy(marker.begin(), marker.end(), flash.begin() + 0x100);
    const std::size_t end = (std::max(blocks) + 1u) * kPipeBlock;
    SealImage(std::span(flash).first(end), 0x100);
  }
  return flash;
}

// The first `size` bytes of flash filled, as the demo images are made, and sealed.
inline std::vector<std::uint8_t> PipeFirmwareOfSize(std::size_t size,
                                                    const ImageIdentity& identity) {
  std::vector<std::uint8_t> flash(kPipeFlashSize, 0xFF);
  for (std::size_t i = 0; i < size; ++i) flash[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const ImageMarker marker = EncodeImageMarker(identity);
  std::copy(marker.begin(), marker.end(), flash.begin() + 0x100);
  SealImage(std::span(flash).first(size), 0x100);
  return flash;
}

// Intel HEX text of the flash: 16-byte data records where any byte is not 0xFF, CR LF line ends,
// an end-of-file record last.
inline std::vector<std::uint8_t> PipeHexText(const std::vector<std::uint8_t>& flash) {
  std::string text;
  char field[16];
  for (std::size_t at = 0; at < flash.size(); at += 16) {
    const auto first = flash.begin() + static_cast<std::ptrdiff_t>(at);
    if (std::all_of(first, first + 16, [](std::uint8_t b) { return b == 0xFF; })) continue;
    auto sum = static_cast<unsigned>(16 + (at >> 8) + (at & 0xFF));
    std::snprintf(field, sizeof field, ":10%04X00", static_cast<unsigned>(at));
    text += field;
    for (std::size_t i = 0; i < 16; ++i) {
      sum += flash[at + i];
      std::snprintf(field, sizeof field, "%02X", flash[at + i]);
      text += field;
    }
    std::snprintf(field, sizeof field, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += field;
  }
  text += ":00000001FF\r\n";
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// The simulated bootloader's flash after a good upgrade with `flash` as its image: the erase
// covers blocks 0 to 59, so the skipped blocks 53 to 57 end erased and blocks 60 on keep the old
// firmware.
inline std::vector<std::uint8_t> PipeFlashAfterUpgrade(std::vector<std::uint8_t> flash) {
  const std::vector<std::uint8_t> old = sim::PipeBootloaderTarget::OldFirmware();
  std::fill(flash.begin() + 53 * kPipeBlock, flash.begin() + 58 * kPipeBlock, 0xFF);
  std::copy(old.begin() + 60 * kPipeBlock, old.end(), flash.begin() + 60 * kPipeBlock);
  return flash;
}

}  // namespace halvorn::test
