#include "app/app_services.h"

#include "platform/linux/linux_platform.h"
#include "platform/sim/sim_atmel_dfu.h"
#include "platform/sim/sim_spec.h"
#include "upgrade/upgrade_procedures.h"

namespace halvorn {

std::unique_ptr<AppServices> AppServices::Create(const std::string* simulate, double speed,
                                                 const ProgramResources& resources,
                                                 std::string& error) {
  std::unique_ptr<AppServices> services(new AppServices(resources));
  services->clock_ = std::make_unique<SteadyClock>(simulate != nullptr ? speed : 1.0);
  if (simulate != nullptr) {
    std::vector<std::shared_ptr<sim::SimDevice>> devices;
    if (!sim::ParseSimulationSpec(*simulate, devices, error)) return nullptr;
    auto bus = std::make_unique<sim::SimBus>(*services->clock_);
    for (auto& device : devices) bus->Attach(device);
    services->sim_bus_ = bus.get();
    // A simulated Corvane cannot see the manual-restart prompt: once the user confirms it, do
    // what the prompt asked of them.
    services->prompts_.OnConfirmed([bus = bus.get()] { sim::RestartByHandOnBus(*bus); });
    services->platform_ = std::move(bus);
  } else {
    services->platform_ = CreateLinuxPlatform(*services->clock_);
  }
  services->devices_ = std::make_unique<CDeviceList>(*services->platform_);
  services->engine_ =
      std::make_unique<UpgradeEngine>(UpgradeContext{*services->devices_, services->progress_,
                                                     *services->platform_, services->prompts_},
                                      AllUpgradeProcedures());
  // Simulated upgrades keep a journal of their own: a simulated port must never name a real one.
  services->journal_ = std::make_unique<UpgradeJournal>(
      UpgradeJournal::DefaultFile(simulate != nullptr ? "simulated-upgrade" : "upgrade"));
  services->engine_->SetJournal(services->journal_.get());
  return services;
}

AppServices::~AppServices() {
  // Stop notifications before the list they feed goes away; let a running worker end first.
  if (engine_) engine_->WaitForWorker();
  if (platform_) platform_->WatchDeviceChanges({});
  // Nothing scheduled may run once the devices and the bus it touches start to go away.
  clock_->Stop();
}

}  // namespace halvorn
