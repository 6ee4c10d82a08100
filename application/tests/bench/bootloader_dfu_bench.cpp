// One whole Atmel DFU upgrade at real speed against the simulated device: how much the host adds
// to the pauses the protocol prescribes (the 1000 ms waits for the bootloader, the 150 ms erase
// polls, the 200 ms after the start). Reported as wall time / prescribed pauses ("ratio").

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "devices/device_list.h"
#include "platform/sim/sim_atmel_dfu.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_products.h"
#include "support/atmel_test_image.h"
#include "upgrade/bootloader_dfu_upgrade.h"
#include "upgrade/procedure_support.h"

namespace halvorn {
namespace {

using SteadyTime = std::chrono::steady_clock;

// Steady time, adding up every pause the host asks for: sleeps, and event waits for as long as
// they lasted.
class PauseCountingClock final : public Clock {
 public:
  Millis Now() const override { return inner_.Now(); }
  void Sleep(Millis duration) override {
    paused_ += std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
    inner_.Sleep(duration);
  }
  std::unique_ptr<ManualResetEvent> CreateEvent() override {
    return std::make_unique<Event>(inner_.CreateEvent(), paused_);
  }
  void Schedule(Millis delay, std::function<void()> action) override {
    inner_.Schedule(delay, std::move(action));
  }
  double PausedMs() const { return static_cast<double>(paused_.load()) / 1000.0; }

 private:
  class Event final : public ManualResetEvent {
   public:
    Event(std::unique_ptr<ManualResetEvent> inner, std::atomic<long long>& paused)
        : inner_(std::move(inner)), paused_(paused) {}
    void Set() override { inner_->Set(); }
    void Reset() override { inner_->Reset(); }
    bool IsSet() const override { return inner_->IsSet(); }
    bool Wait(Millis timeout) override {
      const auto start = SteadyTime::now();
      const bool set = inner_->Wait(timeout);
      const auto waited =
          set ? std::chrono::duration_cast<std::chrono::microseconds>(SteadyTime::now() - start)
              : std::chrono::duration_cast<std::chrono::microseconds>(timeout);
      paused_ += waited.count();
      return set;
    }

   private:
    std::unique_ptr<ManualResetEvent> inner_;
    std::atomic<long long>& paused_;
  };

  SteadyClock inner_{1.0};
  std::atomic<long long> paused_{0};  // microseconds
};

struct IgnorePosts final : DeviceListOwner {
  void PostDeviceListChanged(std::uint32_t, std::intptr_t, std::intptr_t) override {}
};

struct NoPrompts final : UserPrompts {
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

// The family's smallest demo image is that of the 0xE05E: flash up to H = 0x272E.
constexpr std::size_t kSmallestImageBytes = 0x272F;

void BM_BootloaderDfuUpgradeAtRealSpeed(benchmark::State& state) {
  const std::string hex =
      test::IntelHexText(test::AtmelFirmware(kSmallestImageBytes, {0x5E3B, 0xE05E, 0x0435}));
  double ratio_sum = 0, wall_sum = 0, paused_sum = 0;
  for (auto _ : state) {
    PauseCountingClock clock;
    sim::SimBus bus(clock);
    CDeviceList devices(bus);
    bus.WatchDeviceChanges([&](std::uint32_t event, const DeviceInterfaceBroadcast& record) {
      devices.HandleDeviceChange(event, &record);
    });
    // The part answers at once: what remains besides the pauses is the host's own time.
    auto device =
        std::static_pointer_cast<sim::SimAtmelProduct>(sim::MakeAtmelFamilyDevice(0xE05E, 0x0430));
    device->bootloader().request_time = Millis(0);
    device->bootloader().program_time = Millis(0);
    bus.Attach(device);
    IgnorePosts owner;
    unsigned count = 0;
    devices.EnumerateDevices(&count, &owner, WM_DEVICE_LIST_CHANGED);
    UpgradeProgress progress;
    NoPrompts prompts;
    const UpgradeContext context{devices, progress, bus, prompts};
    progress.SetCancelEvent(clock.CreateEvent());
    progress.RegisterWorker();

    const auto start = SteadyTime::now();
    const bool upgraded = BootloaderDfuUpgrade(
        UpgradeJob{0, 0xE05E, 0x0430, std::vector<std::uint8_t>(hex.begin(), hex.end()), {}, {}},
        context);
    const double wall =
        std::chrono::duration<double, std::milli>(SteadyTime::now() - start).count();
    bus.WatchDeviceChanges({});
    if (!upgraded) {
      state.SkipWithError("the upgrade failed");
      return;
    }
    state.SetIterationTime(wall / 1000.0);
    ratio_sum += wall / clock.PausedMs();
    wall_sum += wall;
    paused_sum += clock.PausedMs();
  }
  using benchmark::Counter;
  state.counters["ratio"] = Counter(ratio_sum, Counter::kAvgIterations);
  state.counters["wall_ms"] = Counter(wall_sum, Counter::kAvgIterations);
  state.counters["pauses_ms"] = Counter(paused_sum, Counter::kAvgIterations);
}
BENCHMARK(BM_BootloaderDfuUpgradeAtRealSpeed)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace halvorn
