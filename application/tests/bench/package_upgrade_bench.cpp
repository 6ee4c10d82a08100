// One whole package upgrade at real speed: the family's smallest image into the simulated device,
// through the engine's worker thread, the bootloader switch, the search, the transfer and the
// return wait. Nearly all of its time is pauses the protocol prescribes (20 ms after each data
// packet, the 2000 ms search and 500 ms return polls, the 100 ms ramp); the figure that matters is
// the wall time divided by the sum of those pauses, which says what the host adds (target 1.02 or
// less). Runs once per way of pausing; each takes a little over a minute.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_list.h"
#include "firmware/demo_image_layout.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/image_container.h"
#include "firmware/image_marker.h"
#include "firmware/zip_archive.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_secure_dfu.h"
#include "support/engine_rig.h"
#include "support/pause_counting_clock.h"
#include "upgrade/package_upgrade.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Incompressible(std::size_t size, std::uint32_t seed) {
  Bytes bytes(size);
  for (auto& b : bytes) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return bytes;
}

// A package of the row's size: manifest, a 136-byte init packet and a firmware that carries the
// row's identity, as the demo images are made.
Bytes PackageLike(const FirmwareCatalogueRow& row) {
  const std::string manifest = R"({"manifest": {"application": {"bin_file": "application.bin", )"
                               R"("dat_file": "application.dat"}}})";
  const auto build = [&](std::size_t firmware_size) {
    Bytes firmware = Incompressible(firmware_size, row.image_pid);
    const ImageMarker marker = EncodeImageMarker({row.image_vid, row.image_pid, row.image_version});
    std::copy(marker.begin(), marker.end(), firmware.begin() + demo_layout::kPackageMarkerOffset);
    Bytes init = Incompressible(136, 2);
    SealInitPacket(init, firmware);
    const ZipEntrySource entries[] = {
        {"manifest.json",
         std::span(reinterpret_cast<const std::uint8_t*>(manifest.data()), manifest.size())},
        {"application.bin", firmware, false},
        {"application.dat", init, false},
    };
    Bytes zip;
    CreateZipArchive(entries, zip);
    return zip;
  };
  const std::size_t target = row.resource_size - kContainerPayloadOffset;
  const std::size_t overhead = build(target).size() - target;
  return build(target - overhead);
}

void BM_PackageUpgradeAtRealSpeed(benchmark::State& state) {
  const FirmwareCatalogueRow& row = test::SmallestRow(UpgradeFamily::kPackage);
  const Bytes package = PackageLike(row);
  // The receiver takes packages from version 0x110 on.
  const std::uint16_t version = row.device_pid == 0xE089 ? 0x0110 : 0x0200;
  for (auto _ : state) {
    test::PauseCountingClock clock(state.range(0) != 0);
    auto device = sim::MakeSecureDfuProduct(row.device_pid, version);
    test::EngineRig rig(clock, device, UpgradeProcedureKind::kPackage, PackageUpgrade);
    auto& bus = rig.bus;
    auto& progress = rig.progress;

    const auto start = std::chrono::steady_clock::now();
    const UpgradeStatus started = rig.engine->StartUpgrade(
        0, row.device_pid, version, package.data(), static_cast<std::uint32_t>(package.size()));
    rig.engine->WaitForWorker();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::int32_t percent = 0, phase = 0;
    UpgradeStatus status = 0;
    progress.GetUpgradeStatus(&percent, &phase, &status);
    if (rig.count != 1 || started != UPG_OK || status != UPG_OK || percent != 100) {
      state.SkipWithError("the upgrade did not complete");
      bus.WatchDeviceChanges({});
      return;
    }
    std::size_t packets = 0;
    {
      auto lock = device->LockState();
      for (const auto& r : device->target().requests()) packets += r.opcode == 0x08;
    }
    state.counters["wall_s"] = wall;
    state.counters["prescribed_s"] = clock.PausedSeconds();
    state.counters["wall_over_prescribed"] = wall / clock.PausedSeconds();
    const auto [mean, p99] = clock.Lateness();
    state.counters["pause_late_mean_us"] = mean;
    state.counters["pause_late_p99_us"] = p99;
    state.counters["data_packets"] = static_cast<double>(packets);
    state.counters["package_bytes"] = static_cast<double>(package.size());
    bus.WatchDeviceChanges({});
  }
}
// Argument 0: sleeps as plain relative sleeps; 1: the clock's sleeps to a deadline.
BENCHMARK(BM_PackageUpgradeAtRealSpeed)
    ->ArgName("to_deadline")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace halvorn
