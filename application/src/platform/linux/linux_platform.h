#pragma once

#include <memory>
#include <string>
#include <vector>

#include "transport/seam/platform.h"

namespace halvorn {

// The device services on Linux: HID interfaces through hidraw (one path per top-level collection
// of each USB HID interface), USB devices through libusb (the bootloaders no kernel driver owns),
// enumeration and hotplug through udev.
//
// Hotplug is a udev monitor whose descriptor the owner's event loop watches: when MonitorFd()
// turns readable, call DispatchPendingChanges() on that thread; the sink is called from there.
// Enumeration and notifications run on the window thread, opens on the upgrade worker; the
// platform guards its own state.
class LinuxPlatform final : public Platform {
 public:
  explicit LinuxPlatform(Clock& clock);
  ~LinuxPlatform() override;
  LinuxPlatform(const LinuxPlatform&) = delete;
  LinuxPlatform& operator=(const LinuxPlatform&) = delete;

  std::vector<std::string> EnumerateInterfaces(InterfaceClass interface_class) override;
  HidDevice OpenHid(const std::string& path, HidShare share, IoError* error = nullptr) override;
  UsbDevice OpenUsb(const std::string& path, IoError* error = nullptr) override;
  // The USB port chain ("1-2.3") of an interface enumerated or announced before.
  std::string InterfaceLocation(const std::string& path) override;
  void WatchDeviceChanges(DeviceChangeSink sink) override;
  Clock& clock() override { return clock_; }

  // The udev monitor's descriptor (readable when changes are pending); -1 without a monitor.
  int MonitorFd() const override;
  // Reads every pending udev event and reports interface arrivals (kDeviceArrival) and removals
  // (kDeviceRemoveComplete) to the sink. A removal carries the path the interface had when it
  // was enumerated or arrived; removals of devices never reported are not passed on.
  void DispatchPendingChanges() override;

 private:
  struct State;
  Clock& clock_;
  std::unique_ptr<State> state_;
};

std::unique_ptr<Platform> CreateLinuxPlatform(Clock& clock);

}  // namespace halvorn
