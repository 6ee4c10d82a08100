#pragma once

// A firmware package for the package family, made in the test: 10000 bytes of pattern carrying an
// identity marker, a sealed init packet and the manifest that names both.

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "firmware/demo_image_layout.h"
#include "firmware/image_marker.h"
#include "firmware/zip_archive.h"

namespace halvorn::test {

inline std::vector<std::uint8_t> PackageFor(const ImageIdentity& identity) {
  std::vector<std::uint8_t> firmware(10000);
  std::uint32_t seed = identity.product_id;
  for (auto& b : firmware)
    b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  const ImageMarker marker = EncodeImageMarker(identity);
  std::copy(marker.begin(), marker.end(), firmware.begin() + demo_layout::kPackageMarkerOffset);
  std::vector<std::uint8_t> init(136, 0x5A);
  SealInitPacket(init, firmware);
  const std::string manifest =
      R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})";
  const ZipEntrySource entries[] = {
      {"manifest.json",
       std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size())},
      {"app.bin", firmware},
      {"app.dat", init},
  };
  std::vector<std::uint8_t> zip;
  EXPECT_TRUE(CreateZipArchive(entries, zip));
  return zip;
}

}  // namespace halvorn::test
