#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "app/logic/main_dialog.h"
#include "app/logic/prompt_relay.h"
#include "platform/sim/sim_bus.h"
#include "support/fake_dialog_view.h"
#include "transport/seam/program_resources.h"
#include "upgrade/upgrade_engine.h"

namespace halvorn::test {

// The dialog logic with the real engine and its worker over a simulated bus on a steady clock at
// `speed`. Device notifications come from the clock's thread and wait in a queue until the window
// thread (the test's) takes them, as the real window does.
class FlowRig {
 public:
  using Notifications = std::deque<std::pair<std::uint32_t, DeviceInterfaceBroadcast>>;

  FlowRig(double speed, UpgradeProcedures procedures, const ProgramResources& resources)
      : clock(speed),
        engine({devices, progress, bus, prompts}, std::move(procedures)),
        dialog(view, boxes, {devices, engine, resources}) {
    bus.WatchDeviceChanges([this](std::uint32_t event, const DeviceInterfaceBroadcast& record) {
      std::lock_guard lock(queue_mutex_);
      notifications_.emplace_back(event, record);
    });
  }
  // One procedure, and one packed image as the catalogue row `resource_id`.
  FlowRig(double speed, UpgradeProcedureKind kind, UpgradeProcedure procedure, int resource_id,
          std::vector<std::uint8_t> packed_image)
      : FlowRig(speed, Only(kind, std::move(procedure)), image_) {
    image_.Add("FIRMWAREIMAGE", resource_id, std::move(packed_image));
  }
  // No notification may reach a queue that is gone.
  ~FlowRig() { bus.WatchDeviceChanges({}); }
  FlowRig(const FlowRig&) = delete;
  FlowRig& operator=(const FlowRig&) = delete;

  // Plugs the device in; the dialog builds its list itself, so the notifications are dropped.
  void Attach(std::shared_ptr<sim::SimDevice> device) {
    bus.Attach(std::move(device));
    TakeNotifications();
  }

  Notifications TakeNotifications() {
    Notifications due;
    std::lock_guard lock(queue_mutex_);
    due.swap(notifications_);
    return due;
  }

  // The upgrade has ended and the device reported itself back in application mode.
  bool Back() const {
    return !dialog.busy() && !view.trace_lines.empty() &&
           view.trace_lines.back() == "Device entered application mode.";
  }

  // Runs the window thread (notifications, posted tasks, the timer, then `on_tick` after each
  // tick) until `done` or a minute has passed, then waits for the worker and stops watching.
  // Returns whether `done` came.
  bool PumpUntil(const std::function<bool()>& done, const std::function<void()>& on_tick = {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool finished = false;
    while (!finished && std::chrono::steady_clock::now() < deadline) {
      for (const auto& [event, record] : TakeNotifications())
        devices.HandleDeviceChange(event, &record);
      view.RunPosted();
      if (view.timer_period != 0) {
        dialog.OnUpgradeTimer();
        if (on_tick) on_tick();
      }
      finished = done();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Finish();
    return finished;
  }
  bool PumpUntilBack(const std::function<void()>& on_tick = {}) {
    return PumpUntil([this] { return Back(); }, on_tick);
  }

  void Finish() {
    engine.WaitForWorker();
    bus.WatchDeviceChanges({});
  }

 private:
  static UpgradeProcedures Only(UpgradeProcedureKind kind, UpgradeProcedure procedure) {
    UpgradeProcedures procedures;
    procedures[static_cast<std::size_t>(kind)] = std::move(procedure);
    return procedures;
  }

  ResourceTable image_;  // first: the dialog keeps a reference to it
  std::mutex queue_mutex_;
  Notifications notifications_;

 public:
  SteadyClock clock;
  sim::SimBus bus{clock};
  CDeviceList devices{bus};
  FakeDialogView view;
  FakeMessageBoxes boxes;
  UpgradeProgress progress;
  PromptRelay prompts;
  UpgradeEngine engine;
  CQuillmereDlg dialog;
};

}  // namespace halvorn::test
