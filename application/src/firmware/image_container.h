#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "firmware/image_ciphers.h"

namespace halvorn {

inline constexpr std::string_view kFirmwareResourceType = "FIRMWAREIMAGE";

// Stored image container of S bytes, two layers. Outer: the whole container read as S/4
// little-endian words, XXTEA under the image key. With that removed:
//
// | offset | size   | field                                                          |
// |--------|--------|----------------------------------------------------------------|
// | 0      | 16     | inner key: four little-endian words                            |
// | 16     | 4      | pad count P: little-endian signed, fill bytes ending the payload |
// | 20     | S - 20 | payload: 8-byte blocks, each XTEA under the inner key, unchained |
//
// The image file is the first L = S - 20 - P bytes of the deciphered payload.
inline constexpr std::size_t kContainerInnerKeyOffset = 0;
inline constexpr std::size_t kContainerPadCountOffset = 16;
inline constexpr std::size_t kContainerPayloadOffset = 20;
inline constexpr std::size_t kContainerBlockSize = 8;

// A zip archive is recognised by its local-header signature alone (and more than four bytes).
inline constexpr std::array<std::uint8_t, 4> kZipSignature = {0x50, 0x4B, 0x03, 0x04};

enum class ImageFileKind : std::uint8_t { kZip, kHex, kInvalid };

// kZip by the signature, else kHex if the text passes the HEX text check, else kInvalid.
ImageFileKind ClassifyImageFile(std::span<const std::uint8_t> file);

// A container with its outer layer removed.
struct OpenedContainer {
  std::vector<std::uint32_t> words;  // the first S/4 words, deciphered
  std::size_t size = 0;              // S
};

struct ContainerLayout {
  TeaKey inner_key{};
  std::uint32_t pad_count = 0;    // P
  std::uint32_t file_length = 0;  // L
};

// Copies the container into words and removes the outer layer. False when there is no memory for
// the copy.
bool RemoveOuterLayer(std::span<const std::uint8_t> container, const TeaKey& image_key,
                      OpenedContainer& opened);

// Reads inner key and pad count. False for a damaged container: shorter than its header, a payload
// that is not whole blocks, or a pad count outside the payload.
bool ReadContainerLayout(const OpenedContainer& opened, ContainerLayout& layout);

// Removes the inner layer into the image file (L bytes). False when there is no memory for it.
bool DecipherPayload(const OpenedContainer& opened, const ContainerLayout& layout,
                     std::vector<std::uint8_t>& file);

// Fill bytes for the end of the payload; at most seven are used.
using ContainerFill = std::array<std::uint8_t, kContainerBlockSize - 1>;

// Builds the container of an image file: the inverse of the three steps above. False when the
// file is too large for a container or there is no memory.
bool PackImageContainer(std::span<const std::uint8_t> file, const TeaKey& image_key,
                        const TeaKey& inner_key, const ContainerFill& fill,
                        std::vector<std::uint8_t>& container);

}  // namespace halvorn
