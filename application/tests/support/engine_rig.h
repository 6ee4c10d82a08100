#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "devices/device_list.h"
#include "firmware/firmware_catalogue.h"
#include "platform/sim/sim_bus.h"
#include "upgrade/upgrade_engine.h"

namespace halvorn::test {

// The family's catalogue row with the smallest image: the shortest whole upgrade.
inline const FirmwareCatalogueRow& SmallestRow(UpgradeFamily family) {
  const FirmwareCatalogueRow* smallest = nullptr;
  for (const FirmwareCatalogueRow& row : FirmwareCatalogue())
    if (row.family == family &&
        (smallest == nullptr || row.resource_size < smallest->resource_size))
      smallest = &row;
  return *smallest;
}

// Declines every question; an upgrade that asks one fails.
struct NoPrompts final : UserPrompts {
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

// The engine with one procedure over a simulated bus on `clock`, with `device` plugged in and the
// device list built; notifications reach the list at once, on the clock's thread.
struct EngineRig {
  EngineRig(Clock& clock, std::shared_ptr<sim::SimDevice> device, UpgradeProcedureKind kind,
            UpgradeProcedure procedure)
      : bus(clock) {
    bus.WatchDeviceChanges([this](std::uint32_t event, const DeviceInterfaceBroadcast& record) {
      devices.HandleDeviceChange(event, &record);
    });
    bus.Attach(std::move(device));
    devices.EnumerateDevices(&count, &owner, WM_DEVICE_LIST_CHANGED);
    UpgradeProcedures procedures;
    procedures[static_cast<std::size_t>(kind)] = std::move(procedure);
    engine = std::make_unique<UpgradeEngine>(UpgradeContext{devices, progress, bus, prompts},
                                             procedures);
  }
  EngineRig(const EngineRig&) = delete;
  EngineRig& operator=(const EngineRig&) = delete;

  sim::SimBus bus;
  CDeviceList devices{bus};
  struct Owner final : DeviceListOwner {
    void PostDeviceListChanged(std::uint32_t, std::intptr_t, std::intptr_t) override {}
  } owner;
  unsigned count = 0;  // devices the list found
  UpgradeProgress progress;
  NoPrompts prompts;
  std::unique_ptr<UpgradeEngine> engine;  // made once the list is built, as the program does
};

}  // namespace halvorn::test
