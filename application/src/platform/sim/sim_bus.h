#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/sim_device.h"
#include "transport/seam/platform.h"

namespace halvorn::sim {

// A simulated USB bus behind the platform seam. It enumerates the interfaces of its devices with
// paths in the system's grammar, opens them for the transports, and announces arrivals and
// removals through the device-change sink exactly as a system would. Devices can leave and come
// back (with another identity) after delays on the clock.
class SimBus final : public Platform {
 public:
  explicit SimBus(Clock& clock);
  ~SimBus() override;

  // Plugs a device in now, into `port` ("1-2.3"; empty: the port it had, or else "1-N" for the
  // N-th device the bus has seen). Its interfaces arrive (with notifications) at once. The
  // device keeps its port across restarts.
  void Attach(std::shared_ptr<SimDevice> device, std::string port = {});
  // Unplugs it now: its interfaces are removed and open handles fail with kDisconnected.
  void Detach(const SimDevice& device);
  // The device drops off the bus after `off_after` and comes back, with whatever identity it
  // has then, `on_after` later. A negative `on_after` leaves it off the bus.
  void Restart(const SimDevice& device, Millis off_after, Millis on_after);
  bool IsAttached(const SimDevice& device) const;
  // Current interface paths of a device, in the order of its Interfaces().
  std::vector<std::string> PathsOf(const SimDevice& device) const;
  std::vector<std::shared_ptr<SimDevice>> Devices() const;

  // Platform
  std::vector<std::string> EnumerateInterfaces(InterfaceClass interface_class) override;
  HidDevice OpenHid(const std::string& path, HidShare share, IoError* error = nullptr) override;
  UsbDevice OpenUsb(const std::string& path, IoError* error = nullptr) override;
  std::string InterfaceLocation(const std::string& path) override;
  void WatchDeviceChanges(DeviceChangeSink sink) override;
  Clock& clock() override { return clock_; }

  // Called by SimDevice when it queues an input report.
  void InputQueued(SimDevice& device, std::size_t interface_index);

  // Bookkeeping of one live interface, shared with the handles opened on it.
  struct Presence;

 private:
  struct Slot;
  void Arrive(const std::shared_ptr<SimDevice>& device);
  void Depart(const SimDevice& device);
  struct Announced {
    InterfaceClass interface_class;
    std::string path;
    std::string port;
  };
  void Notify(std::uint32_t event, const std::vector<Announced>& interfaces);
  std::shared_ptr<Presence> FindPresence(const std::string& path, InterfaceClass interface_class,
                                         IoError* error);

  // Scheduled actions hold this, so that one running late finds the bus gone instead of freed.
  struct Life {
    std::mutex mutex;
    bool alive = true;
  };
  template <typename Action>
  void ScheduleWhileAlive(Millis delay, Action action);

  Clock& clock_;
  std::shared_ptr<Life> life_ = std::make_shared<Life>();
  // Held while the sink runs and while it is replaced: once WatchDeviceChanges returns, no call
  // of the old sink is still running.
  std::recursive_mutex notify_mutex_;
  mutable std::mutex mutex_;
  std::map<const SimDevice*, std::shared_ptr<Slot>> slots_;  // every device ever attached
  std::vector<const SimDevice*> order_;                      // enumeration order = attach order
  DeviceChangeSink sink_;
  std::uint32_t next_instance_ = 0x1000;
};

}  // namespace halvorn::sim
