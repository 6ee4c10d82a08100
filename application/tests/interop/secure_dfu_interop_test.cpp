// The package family's simulated bootloader against an independent host: the reference Secure DFU
// host from the npm registry transfers a package into the device model over the bridge, is cut
// off half-way, and resumes in a second session (secure_dfu_interop.js).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "firmware/demo_image_layout.h"
#include "firmware/image_marker.h"
#include "firmware/zip_archive.h"
#include "support/run_command.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes Filler(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

std::map<std::string, std::string> ReadReport(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

std::string Quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

TEST(SecureDfuInterop, ReferenceHostTransfersAndResumes) {
  const fs::path node = HALVORN_INTEROP_NODE;
  const fs::path modules = HALVORN_INTEROP_NODE_MODULES;
  if (node.empty() || !fs::exists(node))
    GTEST_SKIP() << "Node.js was not found when the build was configured; the cross-check with "
                    "the reference host (pc-nrf-dfu-js) needs it";
  if (!fs::exists(modules / "pc-nrf-dfu-js" / "package.json"))
    GTEST_SKIP() << "pc-nrf-dfu-js is not installed in " << modules
                 << " (build the target halvorn_interop_node_modules; it runs npm ci)";

  // A package like the family's: init packet, firmware of three data objects with its marker.
  const Bytes init = Filler(136, 3);
  Bytes firmware = Filler(10000, 4);
  const ImageMarker marker = EncodeImageMarker({0x7A5E, 0xE09F, 0x0203});
  std::copy(marker.begin(), marker.end(), firmware.begin() + demo_layout::kPackageMarkerOffset);
  const std::string manifest =
      R"({"manifest": {"application": {"bin_file": "app.bin", "dat_file": "app.dat"}}})";
  const ZipEntrySource entries[] = {
      {"manifest.json",
       std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size())},
      {"app.bin", firmware},
      {"app.dat", init},
  };
  Bytes zip;
  ASSERT_TRUE(CreateZipArchive(entries, zip));
  struct Case {
    const char* name;
    const char* mtu;
    const char* unplug_after;  // bytes of object data, init packet included
    std::size_t kept_min, kept_max;
  } const cases[] = {
      // Cut off in the middle of the second data object.
      {"middle of an object", "64", "6000", 4097, 8191},
      // Cut off right after the last byte of the first data object (136 + 4096), before it was
      // checked and executed: the host executes it and goes on without creating an object.
      {"object boundary, odd MTU", "23", "4232", 4096, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path work = fs::path(HALVORN_TEST_OUTPUT_DIR) / "secure_dfu_interop" / c.mtu;
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path package = work / "package.zip";
    std::ofstream(package, std::ios::binary)
        .write(reinterpret_cast<const char*>(zip.data()), static_cast<std::streamsize>(zip.size()));

    const std::string command = "NODE_PATH=" + Quoted(modules) + " " + Quoted(node) + " " +
                                Quoted(HALVORN_INTEROP_DRIVER) + " " +
                                Quoted(HALVORN_INTEROP_BRIDGE) + " " + Quoted(package) + " " +
                                Quoted(work) + " " + c.unplug_after + " " + c.mtu;
    std::string output;
    EXPECT_EQ(test::RunCommand(command + " 2>&1", output), 0) << output;
    std::printf("%s", output.c_str());

    auto first = ReadReport(work / "session1.txt");
    auto second = ReadReport(work / "session2.txt");
    EXPECT_EQ(first["dropped"], "1");
    EXPECT_EQ(first["complete"], "0");
    ASSERT_FALSE(first["firmware_kept"].empty());
    const std::size_t kept = std::stoul(first["firmware_kept"]);
    EXPECT_GE(kept, c.kept_min);
    EXPECT_LE(kept, c.kept_max);

    // The second session sent nothing the device already held, and the device took the image.
    EXPECT_EQ(second["dropped"], "0");
    EXPECT_EQ(second["complete"], "1");
    EXPECT_EQ(second["command_writes"], "0");
    EXPECT_EQ(second["command_creates"], "0");
    EXPECT_EQ(second["first_data_offset"], std::to_string(kept));
    EXPECT_EQ(second["data_bytes"], std::to_string(firmware.size() - kept));
    EXPECT_EQ(second["image_version"], std::to_string(0x0203));
    EXPECT_EQ(second["image_hex"], Hex(firmware));
    // The host's write packets, SLIP form included, fitted the MTU the device reported.
    EXPECT_EQ(first["mtu_violations"], "0");
    EXPECT_EQ(second["mtu_violations"], "0");
  }
}

}  // namespace
}  // namespace halvorn
