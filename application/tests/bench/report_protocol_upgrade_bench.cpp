// One whole report-protocol upgrade at real speed: the family's largest demo image into the
// simulated bootloader, through the engine's worker thread, the switch, the search, erase,
// programming and verification. The protocol prescribes no pauses in the transfer, so the floor
// is the report rate; the figures that matter are the reports per second while programming and
// verifying, and the CPU spent per MiB written and read back (host and simulated device together,
// both on the worker thread). The only waits are the bootloader search and the device's erase.
// Runs once; it takes a few seconds.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "devices/device_list.h"
#include "firmware/demo_image_layout.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/image_container.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_report_protocol.h"
#include "support/region_test_image.h"
#include "upgrade/report_protocol_upgrade.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Steady = std::chrono::steady_clock;

struct NoPrompts final : UserPrompts {
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

const FirmwareCatalogueRow& LargestReportProtocolRow() {
  const FirmwareCatalogueRow* largest = nullptr;
  for (const FirmwareCatalogueRow& row : FirmwareCatalogue())
    if (row.family == UpgradeFamily::kReportProtocol &&
        (largest == nullptr || row.resource_size > largest->resource_size))
      largest = &row;
  return *largest;
}

// HEX text of about the row's container size, data from the region's start, as the demo images
// are made (45 characters of text per 16 data bytes).
Bytes ImageLike(const FirmwareCatalogueRow& row, std::size_t& data_bytes) {
  const auto map = *demo_layout::ReportProtocolMapFor(row.image_pid);
  const std::size_t region =
      std::size_t{map.region_end_unit - map.region_first_unit} * map.unit_size;
  data_bytes = std::min(region, (row.resource_size - kContainerPayloadOffset) * 16 / 45);
  const Bytes firmware =
      test::RegionFirmware(map, data_bytes, {row.image_vid, row.image_pid, row.image_version});
  return test::Bytes(test::RegionHexText({{map.region_first_unit * map.unit_size, firmware}}));
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_ReportProtocolUpgradeAtRealSpeed(benchmark::State& state) {
  const FirmwareCatalogueRow& row = LargestReportProtocolRow();
  std::size_t data_bytes = 0;
  const Bytes image = ImageLike(row, data_bytes);
  for (auto _ : state) {
    SteadyClock clock(1.0);
    sim::SimBus bus(clock);
    CDeviceList devices(bus);
    struct Owner final : DeviceListOwner {
      void PostDeviceListChanged(std::uint32_t, std::intptr_t, std::intptr_t) override {}
    } owner;
    std::mutex list_mutex;  // notifications come from the clock's thread
    bus.WatchDeviceChanges([&](std::uint32_t event, const DeviceInterfaceBroadcast& record) {
      std::lock_guard lock(list_mutex);
      devices.HandleDeviceChange(event, &record);
    });
    auto device = sim::MakeReportProtocolProduct(row.device_pid, 0x0100);
    // Programming and verifying: from the first data write after the erase to the completion.
    Steady::time_point transfer_start{}, transfer_end{};
    double cpu_start = 0, cpu_end = 0;
    std::size_t reports = 0, moved = 0;
    bool erased = false;
    device->request_observer = [&](const sim::ReportProtocolRequest& r) {
      if (r.command == 0x04) erased = true;
      if (!erased) return;
      if (r.command == 0x05 && transfer_start == Steady::time_point{}) {
        transfer_start = Steady::now();
        cpu_start = CpuSeconds();
      }
      if (transfer_start == Steady::time_point{}) return;
      if (r.command == 0x08) {
        transfer_end = Steady::now();
        cpu_end = CpuSeconds();
        return;
      }
      reports += r.command == 0x07 ? 2 : 1;  // a read is answered with an input report
      moved += r.length;
    };
    bus.Attach(device);
    unsigned count = 0;
    {
      std::lock_guard lock(list_mutex);
      devices.EnumerateDevices(&count, &owner, WM_DEVICE_LIST_CHANGED);
    }
    UpgradeProgress progress;
    NoPrompts prompts;
    UpgradeProcedures procedures;
    procedures[static_cast<std::size_t>(UpgradeProcedureKind::kReportProtocol)] =
        ReportProtocolUpgrade;
    UpgradeEngine engine(UpgradeContext{devices, progress, bus, prompts}, procedures);

    const auto start = Steady::now();
    const UpgradeStatus started = engine.StartUpgrade(0, row.device_pid, 0x0100, image.data(),
                                                      static_cast<std::uint32_t>(image.size()));
    engine.WaitForWorker();
    const double wall = std::chrono::duration<double>(Steady::now() - start).count();
    bus.WatchDeviceChanges({});
    clock.Stop();

    std::int32_t percent = 0, phase = 0;
    UpgradeStatus status = 0;
    progress.GetUpgradeStatus(&percent, &phase, &status);
    if (count != 1 || started != UPG_OK || status != UPG_OK || percent != 100 ||
        transfer_end == Steady::time_point{}) {
      state.SkipWithError("the upgrade did not complete");
      return;
    }
    const double transfer = std::chrono::duration<double>(transfer_end - transfer_start).count();
    const double mib = static_cast<double>(moved) / (1024.0 * 1024.0);
    state.counters["wall_s"] = wall;
    state.counters["transfer_s"] = transfer;
    state.counters["reports"] = static_cast<double>(reports);
    state.counters["reports_per_s"] = static_cast<double>(reports) / transfer;
    state.counters["mib_written_and_read"] = mib;
    state.counters["cpu_ms_per_mib"] = (cpu_end - cpu_start) * 1000.0 / mib;
    state.counters["image_data_bytes"] = static_cast<double>(data_bytes);
  }
}
BENCHMARK(BM_ReportProtocolUpgradeAtRealSpeed)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace halvorn
