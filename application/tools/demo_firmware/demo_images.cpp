#include "demo_images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>

#include "firmware/demo_image_layout.h"
#include "firmware/image_container.h"
#include "firmware/image_marker.h"
#include "hex_writer.h"
#include "zip_writer.h"

namespace halvorn::tools {
namespace {

namespace layout = demo_layout;

// An image file built for a given amount of firmware data.
using ImageOfSize =
    std::function<bool(std::size_t data_size, std::vector<std::uint8_t>& file, std::string& error)>;

ImageIdentity IdentityOf(const FirmwareCatalogueRow& row) {
  return {row.image_vid, row.image_pid, row.image_version};
}

// Firmware-like filler: pseudo-random code bytes seeded by the row, so that builds repeat.
std::vector<std::uint8_t> FirmwareBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random() >> 24);
  // The last byte is used, so it marks the end of the image in flash.
  if (!bytes.empty() && bytes.back() == 0xFF) bytes.back() = 0x5A;
  return bytes;
}

void PlaceMarker(std::vector<std::uint8_t>& bytes, std::size_t offset, const ImageIdentity& id) {
  const ImageMarker marker = EncodeImageMarker(id);
  std::copy(marker.begin(), marker.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset));
}

std::vector<std::uint8_t> TextBytes(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

// Flash contents of `size` bytes from `base`, with the marker at `marker_offset`.
HexSegment MarkedSegment(std::uint32_t base, std::size_t size, std::size_t marker_offset,
                         const ImageIdentity& identity, std::uint32_t seed) {
  HexSegment segment{base, FirmwareBytes(size, seed)};
  PlaceMarker(segment.bytes, marker_offset, identity);
  return segment;
}

// Flash contents from address 0 for an Atmel DFU or pipe bootloader: marked, and sealed whole,
// since these bootloaders run an application only when its seal checks against flash.
HexSegment SealedSegment(std::size_t size, const ImageIdentity& identity, std::uint32_t seed) {
  HexSegment segment = MarkedSegment(0, size, layout::kMarkerAddress, identity, seed);
  SealImage(segment.bytes, layout::kMarkerAddress);
  return segment;
}

bool CheckFits(std::size_t data_size, std::size_t minimum, std::size_t limit, const char* what,
               std::string& error) {
  if (data_size >= minimum && data_size <= limit) return true;
  char text[160];
  std::snprintf(text, sizeof text, "%s: %zu bytes of data do not fit (%zu to %zu)", what, data_size,
                minimum, limit);
  error = text;
  return false;
}

// Intel HEX for an Atmel DFU bootloader: 16-bit addresses only, all below the application limit.
ImageOfSize AtmelImage(const FirmwareCatalogueRow& row) {
  return [&row](std::size_t size, std::vector<std::uint8_t>& file, std::string& error) {
    const layout::AtmelDfuMap& map = layout::AtmelMapFor(row);
    const std::size_t minimum = layout::kMarkerAddress + kSealedImageMarkerSize + 1;
    if (!CheckFits(size, minimum, map.application_limit, "Atmel image", error)) return false;
    const HexSegment segment = SealedSegment(size, IdentityOf(row), row.image_pid);
    file = TextBytes(WriteIntelHex({&segment, 1}));
    return true;
  };
}

// Intel HEX for the pipe bootloader: data in the blocks it writes, 16-bit addresses only.
ImageOfSize PipeImage(const FirmwareCatalogueRow& row) {
  return [&row](std::size_t size, std::vector<std::uint8_t>& file, std::string& error) {
    const std::size_t minimum = layout::kMarkerAddress + kSealedImageMarkerSize + 1;
    if (!CheckFits(size, minimum, layout::kPipeDataLimit, "pipe image", error)) return false;
    const HexSegment segment = SealedSegment(size, IdentityOf(row), row.image_pid);
    file = TextBytes(WriteIntelHex({&segment, 1}));
    return true;
  };
}

// Intel HEX for a report-protocol bootloader: one run of data from the start of its region.
ImageOfSize ReportProtocolImage(const FirmwareCatalogueRow& row) {
  return [&row](std::size_t size, std::vector<std::uint8_t>& file, std::string& error) {
    const auto map = layout::ReportProtocolMapFor(row.image_pid);
    if (!map) {
      error = "no report-protocol memory map for this product";
      return false;
    }
    const std::size_t region_bytes =
        static_cast<std::size_t>(map->region_end_unit - map->region_first_unit) * map->unit_size;
    const std::size_t minimum = map->marker_offset + kSealedImageMarkerSize + 1;
    if (!CheckFits(size, minimum, region_bytes, "report-protocol image", error)) return false;
    HexSegment segment{map->region_first_unit * map->unit_size, FirmwareBytes(size, row.image_pid)};
    if (map->variant == 2) {
      // 24-bit words: the fourth byte of each is not implemented in the part.
      for (std::size_t i = 3; i < segment.bytes.size(); i += 4) segment.bytes[i] = 0;
    }
    PlaceMarker(segment.bytes, map->marker_offset, IdentityOf(row));
    // Sealed from the region's start, where the bootloader looks for the whole image.
    SealImage(segment.bytes, map->marker_offset);
    file = TextBytes(WriteIntelHex({&segment, 1}));
    return true;
  };
}

// Zip of "<pid>_core.hex" (application above the radio stack) and "<pid>_usb.hex" (for the 0x2FF4
// Atmel bootloader); the size goes to the core image.
ImageOfSize TwoImageImage(const FirmwareCatalogueRow& row) {
  return [&row](std::size_t size, std::vector<std::uint8_t>& file, std::string& error) {
    const std::size_t core_limit = layout::kTwoImageCoreLimit - layout::kTwoImageCoreBase;
    const std::size_t minimum = layout::kMarkerAddress + kImageMarkerSize + 1;
    if (!CheckFits(size, minimum, core_limit, "core image", error)) return false;
    const HexSegment core = MarkedSegment(layout::kTwoImageCoreBase, size, layout::kMarkerAddress,
                                          IdentityOf(row), row.image_pid);
    const HexSegment usb =
        SealedSegment(layout::kTwoImageUsbDataSize, IdentityOf(row), row.image_pid + 1u);
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%04x", static_cast<unsigned>(row.image_pid));
    const ZipEntry entries[] = {
        {std::string(prefix) + "_core.hex", TextBytes(WriteIntelHex({&core, 1}))},
        {std::string(prefix) + "_usb.hex", TextBytes(WriteIntelHex({&usb, 1}))},
    };
    return WriteZipArchive(entries, file, error);
  };
}

// Firmware package: manifest naming the binary and the init packet.
ImageOfSize PackageImage(const FirmwareCatalogueRow& row) {
  return [&row](std::size_t size, std::vector<std::uint8_t>& file, std::string& error) {
    const std::size_t minimum = layout::kPackageMarkerOffset + kImageMarkerSize + 1;
    if (!CheckFits(size, minimum, 0x200000, "package firmware", error)) return false;
    std::vector<std::uint8_t> firmware = FirmwareBytes(size, row.image_pid);
    PlaceMarker(firmware, layout::kPackageMarkerOffset, IdentityOf(row));
    // The init packet carries the seal the bootloader checks the whole image against.
    std::vector<std::uint8_t> init_packet = FirmwareBytes(136, row.image_pid + 2u);
    SealInitPacket(init_packet, firmware);
    const std::string manifest = std::string("{\n  \"manifest\": {\n    \"application\": {\n") +
                                 "      \"bin_file\": \"" + std::string(layout::kPackageBinFile) +
                                 "\",\n      \"dat_file\": \"" +
                                 std::string(layout::kPackageDatFile) + "\"\n    }\n  }\n}\n";
    const ZipEntry entries[] = {
        {"manifest.json", TextBytes(manifest)},
        {std::string(layout::kPackageBinFile), std::move(firmware)},
        {std::string(layout::kPackageDatFile), std::move(init_packet)},
    };
    return WriteZipArchive(entries, file, error);
  };
}

ImageOfSize ImageBuilderFor(const FirmwareCatalogueRow& row) {
  switch (row.family) {
    case UpgradeFamily::kBootloaderDfu:
      return AtmelImage(row);
    case UpgradeFamily::kTwoImage:
      return TwoImageImage(row);
    case UpgradeFamily::kReportProtocol:
      return ReportProtocolImage(row);
    case UpgradeFamily::kPipe:
      return PipeImage(row);
    case UpgradeFamily::kPackage:
      return PackageImage(row);
  }
  return {};
}

}  // namespace

bool BuildDemoImageFile(const FirmwareCatalogueRow& row, std::vector<std::uint8_t>& file,
                        std::string& error) {
  const ImageOfSize build = ImageBuilderFor(row);
  if (!build) {
    error = "unknown upgrade family";
    return false;
  }
  // The file length that gives a container of the row's resource size.
  const double target = static_cast<double>(row.resource_size - kContainerPayloadOffset);
  // Bytes of file per byte of data, refined from each attempt (HEX text starts near 2.8).
  double ratio = row.family == UpgradeFamily::kPackage ? 1.0 : 2.8;
  std::size_t data_size = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    const auto next = static_cast<std::size_t>(std::lround(target / ratio));
    if (attempt > 0 && next == data_size) break;
    data_size = next;
    if (!build(data_size, file, error)) return false;
    ratio = static_cast<double>(file.size()) / static_cast<double>(data_size);
    if (std::fabs(static_cast<double>(file.size()) - target) < 16) break;
  }
  return true;
}

}  // namespace halvorn::tools
