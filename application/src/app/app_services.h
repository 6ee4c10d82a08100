#pragma once

#include <memory>
#include <string>

#include "app/logic/prompt_relay.h"
#include "devices/device_list.h"
#include "platform/sim/sim_bus.h"
#include "transport/seam/clock.h"
#include "transport/seam/platform.h"
#include "transport/seam/program_resources.h"
#include "upgrade/upgrade_engine.h"
#include "upgrade/upgrade_journal.h"
#include "upgrade/upgrade_progress.h"

namespace halvorn {

// Everything the program runs on, built once at start and destroyed at exit: the clock, the
// device services (the simulated bus with --simulate, the system's otherwise), the program's
// resources, the device list and the upgrade progress.
class AppServices {
 public:
  // With a simulation spec, attaches its devices to a simulated bus; on a malformed spec returns
  // null and says why in `error`.
  static std::unique_ptr<AppServices> Create(const std::string* simulate, double speed,
                                             const ProgramResources& resources, std::string& error);
  ~AppServices();

  Clock& clock() { return *clock_; }
  Platform& platform() { return *platform_; }
  sim::SimBus* sim_bus() { return sim_bus_; }  // null without --simulate
  const ProgramResources& resources() const { return resources_; }
  CDeviceList& devices() { return *devices_; }
  UpgradeProgress& progress() { return progress_; }
  UpgradeEngine& engine() { return *engine_; }
  PromptRelay& prompts() { return prompts_; }
  const UpgradeJournal& journal() const { return *journal_; }

 private:
  explicit AppServices(const ProgramResources& resources) : resources_(resources) {}

  std::unique_ptr<SteadyClock> clock_;
  std::unique_ptr<Platform> platform_;
  sim::SimBus* sim_bus_ = nullptr;
  const ProgramResources& resources_;
  std::unique_ptr<CDeviceList> devices_;
  UpgradeProgress progress_;
  PromptRelay prompts_;
  std::unique_ptr<UpgradeJournal> journal_;
  std::unique_ptr<UpgradeEngine> engine_;
};

}  // namespace halvorn
