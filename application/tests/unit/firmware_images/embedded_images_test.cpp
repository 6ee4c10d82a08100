// The demo images the build links into the program: each one unpacks, is read by the reader of
// its upgrade procedure, and carries its catalogue identity where the device will keep it (sealed
// where its device runs only a whole image).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "firmware/demo_image_layout.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/firmware_package.h"
#include "firmware/hex_readers.h"
#include "firmware/image_marker.h"
#include "firmware/image_unpack.h"
#include "firmware/images/embedded_program_resources.h"
#include "firmware/zip_archive.h"
#include "platform/sim/sim_atmel_dfu.h"
#include "platform/sim/sim_pipe_receiver.h"
#include "platform/sim/sim_report_protocol.h"

namespace halvorn {
namespace {

namespace layout = demo_layout;
using Bytes = std::vector<std::uint8_t>;

ImageIdentity IdentityOf(const FirmwareCatalogueRow& row) {
  return {row.image_vid, row.image_pid, row.image_version};
}

Bytes ReadEntry(const ZipArchive& zip, const std::string& name) {
  Bytes bytes;
  EXPECT_TRUE(zip.ReadEntry(name, kFirmwareFileBufferSize, bytes)) << name;
  return bytes;
}

// What the Atmel DFU bootloader keeps of a HEX image, and that its model runs it: the seal covers
// the image up to the highest address the host writes.
void ExpectAtmelImage(const Bytes& text, const layout::AtmelDfuMap& map,
                      const ImageIdentity& identity) {
  DfuImage flash(static_cast<std::uint16_t>(map.flash_size),
                 static_cast<std::uint16_t>(map.application_limit));
  ASSERT_TRUE(ReadDfuHexImage(text, flash));  // also 0 < H < T
  EXPECT_EQ(FindImageMarker(std::span(flash.bytes).first(map.application_limit)), identity);
  sim::AtmelDfuTarget part(map.bootloader_pid);
  std::copy_n(flash.bytes.begin(), flash.highest + 1, part.flash().begin());
  EXPECT_EQ(part.RunnableApplication(), identity);
  part.flash()[flash.highest] = 0xFF;  // the last byte not written
  EXPECT_EQ(part.RunnableApplication(), std::nullopt);
}

// That a model runs `memory` as `identity`, and no longer once the image's last used byte (the
// highest one not 0xFF) is blank: its seal covers the image to its end.
template <typename RunnableApplication>
void ExpectRunsOnlyWhole(std::span<std::uint8_t> memory, const ImageIdentity& identity,
                         RunnableApplication runnable_application) {
  EXPECT_EQ(runnable_application(), identity);
  const auto last = std::find_if(memory.rbegin(), memory.rend(), [](auto b) { return b != 0xFF; });
  ASSERT_NE(last, memory.rend());
  *last = 0xFF;
  EXPECT_EQ(runnable_application(), std::nullopt);
}

void ExpectPipeImage(const Bytes& text, const ImageIdentity& identity) {
  PipeImage image;
  ASSERT_TRUE(ReadPipeHexImage(text, image));
  // Blocks from 53 on are never written: the image must not need them.
  const auto written = std::span(image).first(layout::kPipeDataLimit);
  EXPECT_TRUE(std::all_of(image.begin() + layout::kPipeDataLimit, image.end(),
                          [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(FindImageMarker(written), identity);
  sim::PipeBootloaderTarget part;
  std::copy(image.begin(), image.end(), part.flash().begin());  // as erased and written
  ExpectRunsOnlyWhole(part.flash(), identity, [&] { return part.RunnableApplication(); });
}

void ExpectReportProtocolImage(const Bytes& text, const FirmwareCatalogueRow& row) {
  const auto map = layout::ReportProtocolMapFor(row.image_pid);
  ASSERT_TRUE(map.has_value());
  MemoryRegion region{kRegionKindProgrammable, map->region_first_unit, map->region_end_unit, {}};
  region.buffer.assign(
      static_cast<std::size_t>(map->region_end_unit - map->region_first_unit) * map->unit_size,
      0xFF);
  std::vector<MemoryRegion> image;
  ASSERT_TRUE(ReadRegionHexImage(text, {region}, map->unit_size, image));
  ASSERT_EQ(image.size(), 1u);
  EXPECT_EQ(FindImageMarker(image[0].buffer), IdentityOf(row));
  const auto device = sim::MakeReportProtocolProduct(row.image_pid, 0x0100);
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->flash(0).size(), image[0].buffer.size());
  device->flash(0) = image[0].buffer;
  ExpectRunsOnlyWhole(device->flash(0), IdentityOf(row),
                      [&] { return device->RunnableApplication(); });
}

void ExpectTwoImageArchive(const Bytes& archive, const FirmwareCatalogueRow& row) {
  ZipArchive zip;
  ASSERT_TRUE(zip.Open(archive));
  EXPECT_EQ(zip.EntryCount(), 2u);
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "%04x", static_cast<unsigned>(row.image_pid));
  const Bytes core = ReadEntry(zip, std::string(prefix) + "_core.hex");
  const Bytes usb = ReadEntry(zip, std::string(prefix) + "_usb.hex");
  const auto ranged = ReadRangedHexImage(core);
  ASSERT_TRUE(ranged.has_value());
  EXPECT_EQ(ranged->lowest, layout::kTwoImageCoreBase);
  EXPECT_EQ(FindImageMarker(ranged->bytes), IdentityOf(row));
  ExpectAtmelImage(usb, layout::kAtmelDfu32, IdentityOf(row));
}

void ExpectPackage(const Bytes& archive, const FirmwareCatalogueRow& row) {
  FirmwarePackage package;
  ASSERT_TRUE(ReadFirmwarePackage(archive, package));
  EXPECT_FALSE(package.init_packet.empty());
  EXPECT_EQ(FindImageMarker(package.firmware), IdentityOf(row));
}

TEST(EmbeddedImagesTest, EveryCatalogueImageUnpacksAndCarriesItsIdentity) {
  auto buffer = FirmwareFileBuffer::Create();
  ASSERT_NE(buffer, nullptr);
  for (const FirmwareCatalogueRow& row : FirmwareCatalogue()) {
    SCOPED_TRACE("resource id " + std::to_string(row.id));
    std::fill(buffer->bytes.begin(), buffer->bytes.end(), 0xFF);
    std::int32_t capacity = kFirmwareFileBufferSize;
    std::int32_t vid = 0;
    std::int32_t pid = 0;
    std::int32_t version = 0;
    ASSERT_EQ(UnpackFirmwareImage(EmbeddedProgramResources(), row.id, buffer->bytes.data(),
                                  &capacity, &vid, &pid, &version),
              UPG_OK);
    EXPECT_EQ(vid, row.image_vid);
    EXPECT_EQ(pid, row.image_pid);
    EXPECT_EQ(version, row.image_version);
    buffer->length = capacity;
    const Bytes file(buffer->File().begin(), buffer->File().end());

    switch (row.family) {
      case UpgradeFamily::kBootloaderDfu:
        ExpectAtmelImage(file, layout::AtmelMapFor(row), IdentityOf(row));
        break;
      case UpgradeFamily::kPipe:
        ExpectPipeImage(file, IdentityOf(row));
        break;
      case UpgradeFamily::kReportProtocol:
        ExpectReportProtocolImage(file, row);
        break;
      case UpgradeFamily::kTwoImage:
        ExpectTwoImageArchive(file, row);
        break;
      case UpgradeFamily::kPackage:
        ExpectPackage(file, row);
        break;
    }
    // Sizes stay in the order of the shipped ones.
    const auto size = EmbeddedProgramResources().Find("FIRMWAREIMAGE", row.id)->size();
    EXPECT_NEAR(static_cast<double>(size), row.resource_size, row.resource_size * 0.05);
  }
}

}  // namespace
}  // namespace halvorn
