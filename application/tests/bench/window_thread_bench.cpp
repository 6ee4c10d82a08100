// The window thread during one whole simulated upgrade: every event it handles (start-up and the
// image lookup, the Upgrade command with its unpacking, each timer tick, each posted task and
// device notification), timed one by one. The figure that matters is the longest (one frame is
// 16 ms; target 8 ms or less). The dialog logic runs as the window runs it, over the embedded
// demo images, with the worker and a simulated device on a fast clock.
//
// Argument 0: the largest image (0.9 MB, report-protocol family), with a procedure that only
// publishes its phases, so the Upgrade command's own work is what is seen. Argument 1: a whole
// package upgrade of the 0xE09F through its real procedure.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "firmware/images/embedded_program_resources.h"
#include "platform/sim/sim_spec.h"
#include "support/flow_fixture.h"
#include "upgrade/package_upgrade.h"
#include "upgrade/procedure_support.h"

namespace halvorn {
namespace {

using Clock = std::chrono::steady_clock;

bool PublishingOnly(UpgradeJob, const UpgradeContext& context) {
  for (UpgradePhase phase : {PHASE_WAITING_FOR_BOOTLOADER, PHASE_OPENING, PHASE_ERASING,
                             PHASE_PROGRAMMING, PHASE_VERIFYING}) {
    Publish(context, 10 * phase, phase);
    context.clock().Sleep(Millis(50));
  }
  return FinishUpgrade(context);
}

void BM_WindowThreadLongestEvent(benchmark::State& state) {
  const bool package = state.range(0) != 0;
  const std::uint16_t product = package ? 0xE09F : 0xE06A;
  const std::uint16_t version = package ? 0x0200 : 0x0440;
  for (auto _ : state) {
    UpgradeProcedures procedures;
    procedures[static_cast<std::size_t>(UpgradeProcedureKind::kPackage)] = PackageUpgrade;
    procedures[static_cast<std::size_t>(UpgradeProcedureKind::kReportProtocol)] = PublishingOnly;
    test::FlowRig rig(20.0, procedures, EmbeddedProgramResources());
    auto& view = rig.view;
    auto& dialog = rig.dialog;
    rig.Attach(sim::MakeProductDevice(product, version));

    double longest_ms = 0;
    const auto timed = [&](auto&& event) {
      const auto start = Clock::now();
      event();
      const std::chrono::duration<double, std::milli> took = Clock::now() - start;
      longest_ms = std::max(longest_ms, took.count());
    };
    timed([&] { dialog.OnInitDialog(); });
    timed([&] { dialog.OnUpgrade(); });
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (dialog.busy() && Clock::now() < deadline) {
      for (const auto& [event, record] : rig.TakeNotifications())
        timed([&] { rig.devices.HandleDeviceChange(event, &record); });
      while (!view.posted.empty()) {
        auto task = std::move(view.posted.front());
        view.posted.pop_front();
        timed(task);
      }
      if (view.timer_period != 0) timed([&] { dialog.OnUpgradeTimer(); });
      std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    rig.Finish();
    rig.clock.Stop();
    if (!dialog.last_upgrade_succeeded()) {
      state.SkipWithError("the upgrade did not succeed");
      return;
    }
    state.counters["longest_event_ms"] = longest_ms;
  }
}
BENCHMARK(BM_WindowThreadLongestEvent)
    ->ArgName("package")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace halvorn
