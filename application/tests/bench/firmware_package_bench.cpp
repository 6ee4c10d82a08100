#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "firmware/firmware_package.h"
#include "firmware/zip_archive.h"

namespace halvorn {
namespace {

// About the size of the largest package image the program carries.
constexpr std::size_t kPackageSize = 160 * 1024;
constexpr std::size_t kInitPacketSize = 141;

class XorShift {
 public:
  explicit XorShift(std::uint32_t seed) : state_(seed) {}
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  std::uint32_t state_;
};

// Machine code deflates to roughly three quarters of its size: three in four of these halfwords
// come from a small set of common instructions, the rest are noise.
std::vector<std::uint8_t> FirmwareLike(std::size_t size, std::uint32_t seed) {
  XorShift random(seed);
  std::vector<std::uint16_t> common(64);
  for (std::uint16_t& word : common) {
    word = static_cast<std::uint16_t>(random.Next());
  }
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const std::uint32_t r = random.Next();
    const auto word =
        static_cast<std::uint16_t>((r & 3) != 0 ? common[(r >> 1) % common.size()] : (r >> 16));
    bytes[i] = static_cast<std::uint8_t>(word);
    bytes[i + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  return bytes;
}

// A package of about kPackageSize bytes: the firmware is resized until the archive fits.
bool BuildPackage(bool deflate, std::vector<std::uint8_t>& package, std::size_t& firmware_size) {
  constexpr std::string_view manifest =
      R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat",)"
      R"("init_packet_data":{"application_version":4294967295,"device_revision":65535,)"
      R"("firmware_crc16":1234}},"dfu_version":0.5}})";
  const std::vector<std::uint8_t> manifest_bytes(manifest.begin(), manifest.end());
  const std::vector<std::uint8_t> init_packet = FirmwareLike(kInitPacketSize, 0x89abcdefu);
  firmware_size = kPackageSize;
  for (int round = 0; round < 4; ++round) {
    const std::vector<std::uint8_t> firmware = FirmwareLike(firmware_size, 0x1234567u);
    const ZipEntrySource entries[] = {{"manifest.json", manifest_bytes, deflate},
                                      {"app.bin", firmware, deflate},
                                      {"app.dat", init_packet, deflate}};
    if (!CreateZipArchive(entries, package)) {
      return false;
    }
    firmware_size = firmware_size * kPackageSize / package.size();
  }
  return true;
}

// Arg 1: payloads deflated (as packaging tools write them); arg 0: stored.
void BM_ReadFirmwarePackage(benchmark::State& state) {
  std::vector<std::uint8_t> package;
  std::size_t firmware_size = 0;
  if (!BuildPackage(state.range(0) != 0, package, firmware_size)) {
    state.SkipWithError("package not built");
    return;
  }
  FirmwarePackage contents;
  for (auto _ : state) {
    if (!ReadFirmwarePackage(package, contents)) {
      state.SkipWithError("package not read");
      return;
    }
    benchmark::DoNotOptimize(contents.firmware.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(package.size()));
  state.counters["package_bytes"] = static_cast<double>(package.size());
  state.counters["firmware_bytes"] = static_cast<double>(contents.firmware.size());
}
BENCHMARK(BM_ReadFirmwarePackage)->Arg(1)->Arg(0);

}  // namespace
}  // namespace halvorn
