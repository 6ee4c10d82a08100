/*
 * Builds and opens the two-layer image container and tells image files apart. Packing stores the
 * inner key and pad count ahead of the file, enciphers the file's blocks with XTEA under the inner
 * key, then runs XXTEA under the image key over every word. Opening undoes this in order:
 * RemoveOuterLayer fills an OpenedContainer, ReadContainerLayout takes the inner key and file
 * length from it, and DecipherPayload rebuilds the file from both.
 */
#include "firmware/image_container.h"

#include <algorithm>
#include <limits>
#include <new>

#include "firmware/hex_check.h"

namespace halvorn {
namespace {

constexpr std::size_t kWordSize = 4;
constexpr std::size_t kInnerKeyWord = kContainerInnerKeyOffset / kWordSize;
constexpr std::size_t kPadCountWord = kContainerPadCountOffset / kWordSize;
constexpr std::size_t kPayloadWord = kContainerPayloadOffset / kWordSize;
// Containers are handed around with 32-bit signed sizes (the file length travels as one).
constexpr std::size_t kMaxContainerSize =
    static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) & ~std::size_t{7};

std::uint32_t LoadLe32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void StoreLe32(std::uint8_t* bytes, std::uint32_t word) {
  bytes[0] = static_cast<std::uint8_t>(word);
  bytes[1] = static_cast<std::uint8_t>(word >> 8);
  bytes[2] = static_cast<std::uint8_t>(word >> 16);
  bytes[3] = static_cast<std::uint8_t>(word >> 24);
}

}  // namespace

ImageFileKind ClassifyImageFile(std::span<const std::uint8_t> file) {
  // The file must be longer than the signature; a file that is just the signature goes on to the
  // HEX test.
  if (file.size() > kZipSignature.size() &&
      std::equal(kZipSignature.begin(), kZipSignature.end(), file.begin())) {
    return ImageFileKind::kZip;
  }
  return PassesHexTextCheck(file) ? ImageFileKind::kHex : ImageFileKind::kInvalid;
}

bool RemoveOuterLayer(std::span<const std::uint8_t> container, const TeaKey& image_key,
                      OpenedContainer& opened) {
  // Bytes past the last whole word are not loaded, but size keeps the full byte count.
  const std::size_t word_count = container.size() / kWordSize;
  if (word_count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  try {
    opened.words.resize(word_count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  opened.size = container.size();
  for (std::size_t i = 0; i < word_count; ++i) {
    opened.words[i] = LoadLe32(container.data() + i * kWordSize);
  }
  // For 0 or 1 words XxteaCode returns 1 and leaves them alone, so they stay as loaded.
  XxteaCode(opened.words.data(), -static_cast<std::int32_t>(word_count), image_key);
  return true;
}

bool ReadContainerLayout(const OpenedContainer& opened, ContainerLayout& layout) {
  if (opened.size < kContainerPayloadOffset) return false;
  const std::size_t payload_size = opened.size - kContainerPayloadOffset;
  // Whole blocks only: a last half block would be read past the end of the container.
  if (payload_size % kContainerBlockSize != 0) return false;
  const auto pad_count = static_cast<std::int32_t>(opened.words[kPadCountWord]);
  // Read as signed so a word with the top bit set fails; 24 payload bytes with a pad of 5 give a
  // file length of 19.
  if (pad_count < 0 || static_cast<std::size_t>(pad_count) > payload_size) return false;
  for (std::size_t i = 0; i < layout.inner_key.size(); ++i) {
    layout.inner_key[i] = opened.words[kInnerKeyWord + i];
  }
  layout.pad_count = static_cast<std::uint32_t>(pad_count);
  layout.file_length = static_cast<std::uint32_t>(payload_size - layout.pad_count);
  return true;
}

bool DecipherPayload(const OpenedContainer& opened, const ContainerLayout& layout,
                     std::vector<std::uint8_t>& file) {
  try {
    file.resize(layout.file_length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // A stretch of blocks at a time, deciphered together, then stored as bytes.
  constexpr std::size_t kStretchBlocks = 512;
  std::array<std::uint32_t, 2 * kStretchBlocks> stretch;
  const std::size_t length = layout.file_length;
  // Only blocks holding file bytes are deciphered: 19 bytes need 3 eight-byte blocks, and blocks
  // of pad alone are skipped.
  const std::size_t blocks = (length + kContainerBlockSize - 1) / kContainerBlockSize;
  for (std::size_t first = 0; first < blocks; first += kStretchBlocks) {
    const std::size_t count = std::min(kStretchBlocks, blocks - first);
    const auto from = opened.words.begin() + static_cast<std::ptrdiff_t>(kPayloadWord + 2 * first);
    std::copy_n(from, 2 * count, stretch.begin());
    XteaDecipherBlocks(stretch.data(), count, layout.inner_key);
    std::uint8_t bytes[2 * kStretchBlocks * kWordSize];
    for (std::size_t w = 0; w < 2 * count; ++w) StoreLe32(bytes + w * kWordSize, stretch[w]);
    const std::size_t offset = first * kContainerBlockSize;
    // The copy is cut at the file length: 3 blocks give 24 bytes, of which the first 19 are kept.
    std::copy_n(bytes, std::min(count * kContainerBlockSize, length - offset),
                file.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  return true;
}

bool PackImageContainer(std::span<const std::uint8_t> file, const TeaKey& image_key,
                        const TeaKey& inner_key, const ContainerFill& fill,
                        std::vector<std::uint8_t>& container) {
  const std::size_t pad =
      (kContainerBlockSize - file.size() % kContainerBlockSize) % kContainerBlockSize;
  // Checked as a subtraction so the sum below can neither overflow nor pass kMaxContainerSize.
  if (file.size() > kMaxContainerSize - kContainerPayloadOffset - pad) return false;
  const std::size_t size = kContainerPayloadOffset + file.size() + pad;
  std::vector<std::uint32_t> words;
  try {
    words.assign(size / kWordSize, 0);
    container.assign(size, 0);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The inner key and pad count stay plain until the outer layer; other header words remain 0.
  for (std::size_t i = 0; i < inner_key.size(); ++i) words[kInnerKeyWord + i] = inner_key[i];
  words[kPadCountWord] = static_cast<std::uint32_t>(pad);

  std::copy(file.begin(), file.end(), container.begin() + kContainerPayloadOffset);
  std::copy_n(fill.begin(), pad, container.begin() + kContainerPayloadOffset + file.size());
  for (std::size_t offset = kContainerPayloadOffset; offset < size; offset += kContainerBlockSize) {
    TeaBlock block{LoadLe32(&container[offset]), LoadLe32(&container[offset + kWordSize])};
    XteaEncipherBlock(block, block, inner_key);
    words[offset / kWordSize] = block[0];
    words[offset / kWordSize + 1] = block[1];
  }

  // The outer layer covers the header too, so the inner key is readable only after
  // RemoveOuterLayer.
  XxteaCode(words.data(), static_cast<std::int32_t>(words.size()), image_key);
  for (std::size_t i = 0; i < words.size(); ++i) StoreLe32(&container[i * kWordSize], words[i]);
  return true;
}

}  // namespace halvorn
