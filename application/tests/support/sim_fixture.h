#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/device_list.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_products.h"
#include "platform/sim/sim_spec.h"
#include "transport/seam/clock.h"

namespace halvorn::test {

// Records what the device list posts to its owner.
struct PostRecorder final : DeviceListOwner {
  struct Posted {
    std::intptr_t wparam;
    std::intptr_t lparam;
    friend bool operator==(const Posted&, const Posted&) = default;
  };
  std::vector<Posted> posts;
  void PostDeviceListChanged(std::uint32_t message, std::intptr_t wparam,
                             std::intptr_t lparam) override {
    if (message == WM_DEVICE_LIST_CHANGED) posts.push_back({wparam, lparam});
  }
};

// A simulated bus in virtual time with a device list over it. Notifications reach the list at
// once, as if the window thread handled each as it came.
struct SimFixture {
  VirtualClock clock;
  sim::SimBus bus{clock};
  CDeviceList devices{bus};
  PostRecorder owner;

  SimFixture() {
    bus.WatchDeviceChanges([this](std::uint32_t event, const DeviceInterfaceBroadcast& record) {
      devices.HandleDeviceChange(event, &record);
    });
  }
  ~SimFixture() { bus.WatchDeviceChanges({}); }

  // Plugs in the device the simulation text names (as --simulate takes it), into `port` when one
  // is given.
  std::shared_ptr<sim::SimDevice> Attach(const std::string& spec, const std::string& port = {}) {
    std::vector<std::shared_ptr<sim::SimDevice>> parsed;
    std::string error;
    if (!sim::ParseSimulationSpec(spec, parsed, error) || parsed.size() != 1) return nullptr;
    bus.Attach(parsed[0], port);
    return parsed[0];
  }
  unsigned Enumerate() {
    unsigned count = 0;
    devices.EnumerateDevices(&count, &owner, WM_DEVICE_LIST_CHANGED);
    return count;
  }
  std::string PathAt(unsigned index) const {
    std::string path;
    devices.GetDevicePath(index, path);
    return path;
  }
  std::string LocationAt(unsigned index) const {
    std::string location;
    devices.GetDeviceLocation(index, location);
    return location;
  }
};

}  // namespace halvorn::test
