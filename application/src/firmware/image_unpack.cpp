#include "firmware/image_unpack.h"

#include <algorithm>
#include <mutex>
#include <new>

#include "firmware/firmware_catalogue.h"
#include "firmware/image_container.h"
#include "firmware/image_key.h"

namespace halvorn {

std::unique_ptr<FirmwareFileBuffer> FirmwareFileBuffer::Create() {
  try {
    auto buffer = std::make_unique<FirmwareFileBuffer>();
    buffer->bytes.assign(static_cast<std::size_t>(kFirmwareFileBufferSize),
                         kFirmwareFileBufferFill);
    return buffer;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

namespace {

// The window looks the image up on every selection and unpacks the same image when Upgrade is
// pressed: the outer layer of the last container is kept so that it is removed once. It is known
// by its stored bytes, not by its address, since a resource table may reuse the memory of another.
struct OuterLayerCache {
  std::mutex mutex;
  std::vector<std::uint8_t> container;
  TeaKey image_key{};
  std::shared_ptr<const OpenedContainer> opened;
};

std::shared_ptr<const OpenedContainer> OpenContainer(std::span<const std::uint8_t> container,
                                                     const TeaKey& image_key) {
  static OuterLayerCache cache;
  {
    std::lock_guard lock(cache.mutex);
    if (cache.opened && cache.image_key == image_key &&
        std::equal(container.begin(), container.end(), cache.container.begin(),
                   cache.container.end()))
      return cache.opened;
  }
  std::shared_ptr<OpenedContainer> opened;
  try {
    opened = std::make_shared<OpenedContainer>();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!RemoveOuterLayer(container, image_key, *opened)) return nullptr;
  std::lock_guard lock(cache.mutex);
  cache.opened.reset();  // a failed copy below must not pair these bytes with another layer
  try {
    cache.container.assign(container.begin(), container.end());
    cache.image_key = image_key;
    cache.opened = opened;
  } catch (const std::bad_alloc&) {
    // Not kept: the next call removes the layer again.
  }
  return opened;
}

}  // namespace

UpgradeStatus UnpackFirmwareImage(const ProgramResources& resources, int resource_id,
                                  std::uint8_t* destination, std::int32_t* capacity,
                                  std::int32_t* image_vid, std::int32_t* image_pid,
                                  std::int32_t* image_version) {
  return UnpackFirmwareImage(resources, BuildImageKey(), resource_id, destination, capacity,
                             image_vid, image_pid, image_version);
}

UpgradeStatus UnpackFirmwareImage(const ProgramResources& resources, const TeaKey& image_key,
                                  int resource_id, std::uint8_t* destination,
                                  std::int32_t* capacity, std::int32_t* image_vid,
                                  std::int32_t* image_pid, std::int32_t* image_version) {
  const int id = resource_id & 0xFFFF;
  const auto resource = resources.Find(kFirmwareResourceType, id);
  if (!resource) return UPG_E_IMAGE_MISSING;

  const auto container = OpenContainer(*resource, image_key);
  if (!container) return UPG_E_IMAGE_MISSING;
  const OpenedContainer& opened = *container;

  const FirmwareCatalogueRow* row = FindCatalogueRow(id);
  if (row == nullptr) return UPG_E_IMAGE_UNKNOWN;
  if (image_vid != nullptr) *image_vid = row->image_vid;
  if (image_pid != nullptr) *image_pid = row->image_pid;
  if (image_version != nullptr) *image_version = row->image_version;

  // A container that cannot hold a file is refused for the identity query as well, so that the
  // Upgrade button is never offered for an image that could not be unpacked.
  ContainerLayout layout;
  if (!ReadContainerLayout(opened, layout)) return UPG_E_IMAGE_FORMAT;
  if (destination == nullptr) return UPG_OK;

  std::vector<std::uint8_t> file;
  if (!DecipherPayload(opened, layout, file)) return UPG_E_IMAGE_SPACE;
  if (ClassifyImageFile(file) == ImageFileKind::kInvalid) return UPG_E_IMAGE_FORMAT;

  if (capacity == nullptr || *capacity < 0 ||
      static_cast<std::uint32_t>(*capacity) < layout.file_length) {
    return UPG_E_INVALID;
  }
  *capacity = static_cast<std::int32_t>(layout.file_length);
  std::copy(file.begin(), file.end(), destination);
  return UPG_OK;
}

}  // namespace halvorn
