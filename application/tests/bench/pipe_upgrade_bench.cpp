// One whole pipe upgrade at real speed: the family's largest image (every block below the
// bootloader's own) into the simulated receiver, through the engine's worker thread, the switch,
// the bootloader search, erasing, writing and reading back. Nearly all of its time is pauses the
// protocol prescribes (50 ms after each page request, the 2000 ms search checks, 200 ms after
// finishing); the figure that matters is wall time divided by the sum of those pauses, which says
// what the host adds (target 1.02 or less). The device's own timing is set to zero so that only
// the host's pauses are counted. Runs once; it takes about 25 s.

#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "devices/device_list.h"
#include "firmware/demo_image_layout.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_pipe_receiver.h"
#include "support/engine_rig.h"
#include "support/pause_counting_clock.h"
#include "support/pipe_test_image.h"
#include "upgrade/pipe_upgrade.h"

namespace halvorn {
namespace {

void BM_PipeUpgradeAtRealSpeed(benchmark::State& state) {
  const auto flash =
      test::PipeFirmwareOfSize(demo_layout::kPipeDataLimit, {0x7A5E, 0xE089, 0x0106});
  const auto image = test::PipeHexText(flash);
  for (auto _ : state) {
    test::PauseCountingClock clock;
    auto device = sim::MakePipeReceiver(0xE089, 0x010A);
    device->bootloader().block_program_time = Millis(0);
    test::EngineRig rig(clock, device, UpgradeProcedureKind::kPipe, PipeUpgrade);
    auto& bus = rig.bus;
    auto& progress = rig.progress;

    const auto start = std::chrono::steady_clock::now();
    const UpgradeStatus started = rig.engine->StartUpgrade(
        0, 0xE089, 0x010A, image.data(), static_cast<std::uint32_t>(image.size()));
    rig.engine->WaitForWorker();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::int32_t percent = 0, phase = 0;
    UpgradeStatus status = 0;
    progress.GetUpgradeStatus(&percent, &phase, &status);
    std::size_t pages = 0;
    {
      auto lock = device->LockState();
      for (const auto& transfer : device->bootloader().received())
        pages += transfer.size() == 2 && transfer[0] == 0x03;
    }
    bus.WatchDeviceChanges({});
    if (rig.count != 1 || started != UPG_OK || status != UPG_OK || percent != 100) {
      state.SkipWithError("the upgrade did not complete");
      return;
    }
    state.counters["wall_s"] = wall;
    state.counters["prescribed_s"] = clock.PausedSeconds();
    state.counters["wall_over_prescribed"] = wall / clock.PausedSeconds();
    state.counters["pages_read"] = static_cast<double>(pages);
    state.counters["hex_bytes"] = static_cast<double>(image.size());
  }
}
BENCHMARK(BM_PipeUpgradeAtRealSpeed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace halvorn
