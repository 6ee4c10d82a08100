#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "firmware/image_ciphers.h"
#include "transport/seam/program_resources.h"
#include "upgrade/upgrade_status.h"

namespace halvorn {

// Holds one unpacked image file; large enough for the largest image the program carries.
inline constexpr std::int32_t kFirmwareFileBufferSize = 0x220000;
inline constexpr std::uint8_t kFirmwareFileBufferFill = 0xFF;

// The image file sits at the start; the bytes behind it keep the fill value and no terminating
// zero follows it. The file length travels beside the bytes.
struct FirmwareFileBuffer {
  std::vector<std::uint8_t> bytes;  // kFirmwareFileBufferSize bytes
  std::int32_t length = 0;          // L once an image has been unpacked

  // A buffer filled with 0xFF, or null when there is no memory for it.
  static std::unique_ptr<FirmwareFileBuffer> Create();

  std::span<const std::uint8_t> File() const {
    return std::span<const std::uint8_t>(bytes).first(static_cast<std::size_t>(length));
  }
};

// Finds the FIRMWAREIMAGE resource `resource_id` (low 16 bits), removes both cipher layers and
// checks the image file. Each identity output that is not null receives the catalogue row's image
// identity. Without a destination only the identity is asked for. With one, the file is copied to
// it when `capacity` is not null and holds at least L, and `capacity` becomes L.
//
// UPG_OK                success
// UPG_E_INVALID         the file does not fit (capacity null or below L); destination untouched
// UPG_E_IMAGE_UNKNOWN   the id has no catalogue row
// UPG_E_IMAGE_MISSING   no such resource, or no memory for its working copy
// UPG_E_IMAGE_FORMAT    a damaged container, or a file that is neither zip nor passing HEX text
// UPG_E_IMAGE_SPACE     no memory for the deciphered file
//
// This form uses the image key of the build.
UpgradeStatus UnpackFirmwareImage(const ProgramResources& resources, int resource_id,
                                  std::uint8_t* destination, std::int32_t* capacity,
                                  std::int32_t* image_vid, std::int32_t* image_pid,
                                  std::int32_t* image_version);

// The same under a given image key (tools and tests).
UpgradeStatus UnpackFirmwareImage(const ProgramResources& resources, const TeaKey& image_key,
                                  int resource_id, std::uint8_t* destination,
                                  std::int32_t* capacity, std::int32_t* image_vid,
                                  std::int32_t* image_pid, std::int32_t* image_version);

}  // namespace halvorn
