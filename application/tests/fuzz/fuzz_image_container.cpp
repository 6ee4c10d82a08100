// The image container's layers on arbitrary bytes: the whole unpack of a stored container, the
// layout checks and inner layer of a container whose outer layer is already off, and a pack of
// the input as an image file, which must unpack to exactly that file (or be refused as no image).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "firmware/image_container.h"
#include "firmware/image_unpack.h"
#include "transport/seam/program_resources.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// A catalogue row, so that the unpack gets past the identity lookup.
constexpr int kResourceId = 153;
constexpr halvorn::TeaKey kImageKey = {0x64636261, 0x68676665, 0x6C6B6A69, 0x706F6E6D};
constexpr halvorn::TeaKey kInnerKey = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
constexpr std::int32_t kCapacity = 0x10000;

halvorn::UpgradeStatus Unpack(std::vector<std::uint8_t> container,
                              std::vector<std::uint8_t>& file) {
  halvorn::ResourceTable resources;
  resources.Add(std::string(halvorn::kFirmwareResourceType), kResourceId, std::move(container));
  file.assign(kCapacity, 0xFF);
  std::int32_t capacity = kCapacity;
  std::int32_t vid = -1, pid = -1, version = -1;
  const auto status = halvorn::UnpackFirmwareImage(resources, kImageKey, kResourceId, file.data(),
                                                   &capacity, &vid, &pid, &version);
  if (status == halvorn::UPG_OK) {
    Check(capacity >= 0 && capacity <= kCapacity);
    file.resize(static_cast<std::size_t>(capacity));
    Check(halvorn::ClassifyImageFile(file) != halvorn::ImageFileKind::kInvalid);
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  std::vector<std::uint8_t> file;

  // A stored container.
  (void)Unpack({input.begin(), input.end()}, file);

  // The same bytes as a container without its outer layer.
  halvorn::OpenedContainer opened;
  opened.size = size;
  opened.words.resize(size / 4);
  for (std::size_t i = 0; i < opened.words.size(); ++i)
    opened.words[i] = static_cast<std::uint32_t>(data[4 * i] | data[4 * i + 1] << 8 |
                                                 data[4 * i + 2] << 16 | data[4 * i + 3] << 24);
  halvorn::ContainerLayout layout;
  if (halvorn::ReadContainerLayout(opened, layout)) {
    Check(layout.file_length + layout.pad_count + halvorn::kContainerPayloadOffset == size);
    Check(halvorn::DecipherPayload(opened, layout, file));
    Check(file.size() == layout.file_length);
  }

  // The bytes as an image file: packed and unpacked again.
  halvorn::ContainerFill fill{};
  std::copy_n(input.begin(), std::min(size, fill.size()), fill.begin());
  std::vector<std::uint8_t> container;
  Check(halvorn::PackImageContainer(input, kImageKey, kInnerKey, fill, container));
  const auto status = Unpack(container, file);
  if (halvorn::ClassifyImageFile(input) == halvorn::ImageFileKind::kInvalid) {
    Check(status == halvorn::UPG_E_IMAGE_FORMAT);
  } else {
    Check(status == halvorn::UPG_OK);
    Check(std::equal(file.begin(), file.end(), input.begin(), input.end()));
  }
  return 0;
}
