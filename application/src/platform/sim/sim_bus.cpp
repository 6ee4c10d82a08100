/*
 * Simulates a USB bus that devices join and leave, with host-style interface paths, change
 * notifications and open handles. Each device has a Slot, and each arrival creates one Presence
 * per interface with a fresh path. Depart marks those presences absent, but connections keep their
 * shared pointer, so later requests fail as disconnected. Requests go through RunRequest, which
 * asks the model under its state lock and then lets the answer take its time on the clock. mutex_
 * guards slots and open counts, notify_mutex_ guards the sink, and scheduled restart steps run
 * only while the bus is alive.
 */
#include "platform/sim/sim_bus.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>

namespace halvorn::sim {

// One interface of one arrival of a device. present is atomic because connections read it without
// the bus mutex while Depart and the destructor clear it.
struct SimBus::Presence {
  std::shared_ptr<SimDevice> device;
  std::size_t interface_index = 0;
  SimInterface spec;
  std::string path;
  std::atomic<bool> present{true};
  // Set by InputQueued and by Depart; ReadReport waits on it.
  std::unique_ptr<ManualResetEvent> input_ready;
  // Open handles, guarded by the bus mutex.
  int shared_opens = 0;
  bool exclusive_open = false;
};

// A device's record, kept from its first Attach for the life of the bus, so its port and its place
// in order_ survive detaching.
struct SimBus::Slot {
  std::shared_ptr<SimDevice> device;
  std::vector<std::shared_ptr<Presence>> presences;  // empty while off the bus
  bool plugged = false;                              // false once detached for good
  std::string port;
  std::uint64_t generation = 0;  // bumped by Detach: stale returns are dropped
};

namespace {

// Compares with toupper applied to each byte; paths of different length never match.
bool SamePathIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) ==
                  std::toupper(static_cast<unsigned char>(y));
         });
}

// Runs one request against the model: the model answers under its state lock, then the answer
// takes its time on the clock. An answer that would come at or after the time-out never reaches
// the host: the request is abandoned (nothing is left pending in a simulation).
IoResult RunRequest(Clock& clock, SimBus::Presence& presence, Millis timeout,
                    const std::function<SimReply(SimDevice&)>& handler) {
  if (!presence.present) return IoResult::Fail(IoError::kDisconnected);
  SimReply reply;
  {
    // The state lock is released before the clock sleeps, so other callers of the model are not
    // held up during the delay.
    auto lock = presence.device->LockState();
    reply = handler(*presence.device);
  }
  // For example, a 20 ms answer under a 20 ms time-out costs the full 20 ms and fails, while a 19
  // ms answer succeeds after 19 ms.
  if (reply.delay >= timeout) {
    clock.Sleep(timeout);
    return IoResult::Fail(presence.present ? IoError::kTimeout : IoError::kDisconnected);
  }
  if (reply.delay > Millis(0)) clock.Sleep(reply.delay);
  // A device that left during the delay loses the answer it already produced.
  if (!presence.present) return IoResult::Fail(IoError::kDisconnected);
  if (reply.error != IoError::kNone) return IoResult::Fail(reply.error);
  return IoResult::Done(reply.bytes);
}

}  // namespace

// A HID handle on one presence. Its getters answer from the interface spec captured at arrival and
// fail once the device is gone.
class SimHidConnection final : public HidConnection {
 public:
  SimHidConnection(SimBus& bus, std::mutex& bus_mutex, std::shared_ptr<SimBus::Presence> presence,
                   HidShare share)
      : bus_(bus), bus_mutex_(bus_mutex), presence_(std::move(presence)), share_(share) {}
  // Gives back the open that OpenHid counted, under the bus mutex that guards the counts. If the
  // device has since left, the count only changes on the old presence.
  ~SimHidConnection() override {
    std::lock_guard lock(bus_mutex_);
    if (share_ == HidShare::kExclusive)
      presence_->exclusive_open = false;
    else
      --presence_->shared_opens;
  }

  bool GetAttributes(HidAttributes& out) override {
    if (!presence_->present) return false;
    out = presence_->spec.attributes;
    return true;
  }
  bool GetCaps(HidCaps& out) override {
    if (!presence_->present) return false;
    out = presence_->spec.caps;
    return true;
  }
  bool GetProductString(std::u16string& out) override {
    if (!presence_->present) return false;
    out = presence_->spec.product;
    return true;
  }
  bool GetManufacturerString(std::u16string& out) override {
    if (!presence_->present) return false;
    out = presence_->spec.manufacturer;
    return true;
  }
  IoResult SetFeature(std::span<const std::uint8_t> report, Millis timeout) override {
    return RunRequest(bus_.clock(), *presence_, timeout, [&](SimDevice& device) {
      return device.HidSetFeature(presence_->interface_index, report);
    });
  }
  IoResult GetFeature(std::span<std::uint8_t> report, Millis timeout) override {
    return RunRequest(bus_.clock(), *presence_, timeout, [&](SimDevice& device) {
      return device.HidGetFeature(presence_->interface_index, report);
    });
  }
  IoResult WriteReport(std::span<const std::uint8_t> report, Millis timeout) override {
    return RunRequest(bus_.clock(), *presence_, timeout, [&](SimDevice& device) {
      return device.HidWriteReport(presence_->interface_index, report);
    });
  }
  // Resets the event before checking the queue, so a report queued between the check and the wait
  // sets it again and is not missed. Depart also sets it, and the loop then returns disconnected.
  // The deadline is fixed once, so wake-ups without a report don't extend the wait. A report
  // longer than the buffer is cut to fit.
  IoResult ReadReport(std::span<std::uint8_t> report, Millis timeout) override {
    Clock& clock = bus_.clock();
    const Millis deadline = clock.Now() + timeout;
    std::vector<std::uint8_t> next;
    for (;;) {
      if (!presence_->present) return IoResult::Fail(IoError::kDisconnected);
      presence_->input_ready->Reset();
      if (presence_->device->TakeInputReport(presence_->interface_index, next)) {
        const std::size_t n = std::min(next.size(), report.size());
        std::memcpy(report.data(), next.data(), n);
        return IoResult::Done(n);
      }
      const Millis left = deadline - clock.Now();
      if (left <= Millis(0) || !presence_->input_ready->Wait(left)) {
        // A report that came in with the time-out still counts.
        if (presence_->present &&
            presence_->device->TakeInputReport(presence_->interface_index, next)) {
          const std::size_t n = std::min(next.size(), report.size());
          std::memcpy(report.data(), next.data(), n);
          return IoResult::Done(n);
        }
        return IoResult::Fail(presence_->present ? IoError::kTimeout : IoError::kDisconnected);
      }
    }
  }

 private:
  SimBus& bus_;
  std::mutex& bus_mutex_;
  std::shared_ptr<SimBus::Presence> presence_;
  HidShare share_;
};

// A USB handle. OpenUsb allows only one per presence at a time, so the destructor just clears the
// exclusive flag.
class SimUsbConnection final : public UsbConnection {
 public:
  SimUsbConnection(SimBus& bus, std::mutex& bus_mutex, std::shared_ptr<SimBus::Presence> presence)
      : bus_(bus), bus_mutex_(bus_mutex), presence_(std::move(presence)) {}
  ~SimUsbConnection() override {
    std::lock_guard lock(bus_mutex_);
    presence_->exclusive_open = false;
  }

  bool GetDeviceDescriptor(UsbDeviceDescriptor& out) override {
    if (!presence_->present) return false;
    out = presence_->spec.descriptor;
    return true;
  }
  bool QueryInterfaceSettings(UsbInterfaceSettings& out) override {
    if (!presence_->present) return false;
    out = presence_->spec.settings;
    return true;
  }
  // endpoint_index picks from the pipes the interface spec lists; an index past them fails.
  bool QueryPipe(std::uint8_t endpoint_index, UsbPipe& out) override {
    if (!presence_->present || endpoint_index >= presence_->spec.pipes.size()) return false;
    out = presence_->spec.pipes[endpoint_index];
    return true;
  }
  IoResult ControlTransfer(const UsbSetupPacket& setup, std::span<std::uint8_t> data,
                           Millis timeout) override {
    return RunRequest(bus_.clock(), *presence_, timeout,
                      [&](SimDevice& device) { return device.UsbControl(setup, data); });
  }
  IoResult BulkWrite(std::uint8_t pipe_id, std::span<const std::uint8_t> data,
                     Millis timeout) override {
    return RunRequest(bus_.clock(), *presence_, timeout,
                      [&](SimDevice& device) { return device.UsbBulkWrite(pipe_id, data); });
  }
  IoResult BulkRead(std::uint8_t pipe_id, std::span<std::uint8_t> data, Millis timeout) override {
    return RunRequest(bus_.clock(), *presence_, timeout,
                      [&](SimDevice& device) { return device.UsbBulkRead(pipe_id, data); });
  }

 private:
  SimBus& bus_;
  std::mutex& bus_mutex_;
  std::shared_ptr<SimBus::Presence> presence_;
};

SimBus::SimBus(Clock& clock) : clock_(clock) {}

// Each callback holds its own pointer to life_, so one that fires after the bus is gone sees alive
// false and does nothing. Holding the life mutex while the action runs makes the destructor wait
// for an action already under way.
template <typename Action>
void SimBus::ScheduleWhileAlive(Millis delay, Action action) {
  clock_.Schedule(delay, [life = life_, action = std::move(action)]() mutable {
    std::lock_guard alive(life->mutex);
    if (life->alive) action();
  });
}

// Presences are marked absent so open connections fail as disconnected, and each device's bus_ is
// cleared. No departure is announced.
SimBus::~SimBus() {
  {
    std::lock_guard alive(life_->mutex);
    life_->alive = false;
  }
  std::lock_guard lock(mutex_);
  for (auto& [key, slot] : slots_) {
    for (auto& presence : slot->presences) presence->present = false;
    slot->device->bus_ = nullptr;
  }
}

// A device's first Attach creates its slot and fixes its place in order_, and attaching a device
// already on the bus does nothing. A given port sticks; otherwise an earlier port is kept, or the
// port becomes 1-N by position, e.g. 1-3 for the third device. The generation bump cancels pending
// Restart steps. Arrive runs outside the bus mutex because it takes the device's lock and
// notifies.
void SimBus::Attach(std::shared_ptr<SimDevice> device, std::string port) {
  {
    std::lock_guard lock(mutex_);
    auto& slot = slots_[device.get()];
    if (!slot) {
      slot = std::make_shared<Slot>();
      slot->device = device;
      order_.push_back(device.get());
    }
    if (!slot->presences.empty()) return;  // already on the bus
    if (!port.empty())
      slot->port = std::move(port);
    else if (slot->port.empty())
      slot->port = "1-" + std::to_string(order_.size());
    slot->plugged = true;
    ++slot->generation;
    device->bus_ = this;
  }
  Arrive(device);
}

// A device never attached is ignored. Setting plugged to false turns later Restart calls into
// no-ops, and the generation bump cancels restart steps already scheduled.
void SimBus::Detach(const SimDevice& device) {
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(&device);
    if (it == slots_.end()) return;
    it->second->plugged = false;
    ++it->second->generation;
  }
  Depart(device);
}

// Drops the device after off_after and brings it back on_after later; a negative on_after leaves
// it off. Each step checks the generation seen now, so a Detach or Attach in between cancels the
// rest. Restart doesn't bump the generation, so overlapping restarts both run, and Arrive's own
// check stops a second arrival from doubling the presences.
void SimBus::Restart(const SimDevice& device, Millis off_after, Millis on_after) {
  std::shared_ptr<SimDevice> shared;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(&device);
    if (it == slots_.end() || !it->second->plugged) return;
    shared = it->second->device;
    generation = it->second->generation;
  }
  ScheduleWhileAlive(off_after, [this, shared, generation, on_after] {
    {
      std::lock_guard lock(mutex_);
      if (slots_.at(shared.get())->generation != generation) return;
    }
    Depart(*shared);
    if (on_after < Millis(0)) return;
    ScheduleWhileAlive(on_after, [this, shared, generation] {
      {
        std::lock_guard lock(mutex_);
        if (slots_.at(shared.get())->generation != generation) return;
      }
      Arrive(shared);
    });
  });
}

// True only while the device has presences, so a device between the two halves of a restart is
// plugged but not attached.
bool SimBus::IsAttached(const SimDevice& device) const {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(&device);
  return it != slots_.end() && !it->second->presences.empty();
}

std::vector<std::string> SimBus::PathsOf(const SimDevice& device) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  if (auto it = slots_.find(&device); it != slots_.end())
    for (const auto& presence : it->second->presences) paths.push_back(presence->path);
  return paths;
}

// In first-attach order, including devices that were detached for good.
std::vector<std::shared_ptr<SimDevice>> SimBus::Devices() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<SimDevice>> devices;
  for (const SimDevice* key : order_) devices.push_back(slots_.at(key)->device);
  return devices;
}

// Interfaces are read under the device's lock before the bus mutex is taken, so this function
// never holds both locks at once. Each arrival takes a new instance number, so a device that
// returns gets new paths. For example, instance 10 with a HID interface at index 0 gives
// 7&A&0&0000, and a non-HID interface at index 0 gives 5&A&0&1.
void SimBus::Arrive(const std::shared_ptr<SimDevice>& device) {
  std::vector<SimInterface> interfaces;
  {
    auto state = device->LockState();
    interfaces = device->Interfaces();
  }
  std::vector<Announced> arrived;
  {
    std::lock_guard lock(mutex_);
    auto& slot = slots_.at(device.get());
    // A device that an earlier restart step already brought back is left as it is.
    if (!slot->presences.empty()) return;
    const std::uint32_t instance = next_instance_++;
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
      auto presence = std::make_shared<Presence>();
      presence->device = device;
      presence->interface_index = i;
      presence->spec = interfaces[i];
      presence->input_ready = clock_.CreateEvent();
      const bool hid = interfaces[i].interface_class == InterfaceClass::kHid;
      char instance_id[32];
      std::snprintf(instance_id, sizeof instance_id, hid ? "7&%X&0&%04zu" : "5&%X&0&%zu", instance,
                    hid ? i : i + 1);
      presence->path = "\\\\?\\" + interfaces[i].path_core + "#" + instance_id + "#" +
                       ClassGuid(interfaces[i].interface_class).ToString();
      arrived.push_back({interfaces[i].interface_class, presence->path, slot->port});
      slot->presences.push_back(std::move(presence));
    }
  }
  Notify(kDeviceArrival, arrived);
}

// Marks every presence absent before dropping them, so a connection that still holds one sees the
// change on its next call. The slot itself stays.
void SimBus::Depart(const SimDevice& device) {
  std::vector<Announced> removed;
  {
    std::lock_guard lock(mutex_);
    auto it = slots_.find(&device);
    if (it == slots_.end()) return;
    for (auto& presence : it->second->presences) {
      presence->present = false;
      presence->input_ready->Set();  // wakes a reader, which then sees the device gone
      removed.push_back({presence->spec.interface_class, presence->path, it->second->port});
    }
    it->second->presences.clear();
  }
  Notify(kDeviceRemoveComplete, removed);
}

// Sends one broadcast per interface, under notify_mutex_ so WatchDeviceChanges can't swap the sink
// during delivery. With no sink, the events are dropped.
void SimBus::Notify(std::uint32_t event, const std::vector<Announced>& interfaces) {
  std::lock_guard notifying(notify_mutex_);
  if (!sink_) return;
  for (const Announced& a : interfaces)
    sink_(event, DeviceInterfaceBroadcast{kDeviceTypeInterface, ClassGuid(a.interface_class),
                                          a.path, a.port});
}

// Answers the port of the slot whose current presences include this path, ignoring case, or an
// empty string when none does.
std::string SimBus::InterfaceLocation(const std::string& path) {
  std::lock_guard lock(mutex_);
  for (const auto& [key, slot] : slots_)
    for (const auto& presence : slot->presences)
      if (SamePathIgnoringCase(presence->path, path)) return slot->port;
  return {};
}

// Wakes readers of that interface only while the device is on the bus.
void SimBus::InputQueued(SimDevice& device, std::size_t interface_index) {
  std::lock_guard lock(mutex_);
  if (auto it = slots_.find(&device); it != slots_.end())
    for (auto& presence : it->second->presences)
      if (presence->interface_index == interface_index) presence->input_ready->Set();
}

// Paths of the class in device attach order, then interface order.
std::vector<std::string> SimBus::EnumerateInterfaces(InterfaceClass interface_class) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const SimDevice* key : order_)
    for (const auto& presence : slots_.at(key)->presences)
      if (presence->spec.interface_class == interface_class) paths.push_back(presence->path);
  return paths;
}

// The caller must hold mutex_. Only current presences are searched, so a path from an earlier
// arrival is reported as disconnected.
std::shared_ptr<SimBus::Presence> SimBus::FindPresence(const std::string& path,
                                                       InterfaceClass interface_class,
                                                       IoError* error) {
  for (const SimDevice* key : order_)
    for (const auto& presence : slots_.at(key)->presences)
      if (presence->spec.interface_class == interface_class &&
          SamePathIgnoringCase(presence->path, path))
        return presence;
  if (error != nullptr) *error = IoError::kDisconnected;
  return nullptr;
}

// Checks run in order: an unknown path gives kDisconnected, deny_access gives kAccessDenied, then
// sharing. An exclusive open needs no other open at all; a shared open only needs no exclusive
// one. The count is taken under the bus mutex, and the connection's destructor gives it back.
HidDevice SimBus::OpenHid(const std::string& path, HidShare share, IoError* error) {
  std::lock_guard lock(mutex_);
  auto presence = FindPresence(path, InterfaceClass::kHid, error);
  if (!presence) return {};
  if (presence->device->deny_access) {
    if (error != nullptr) *error = IoError::kAccessDenied;
    return {};
  }
  const bool free = share == HidShare::kExclusive
                        ? !presence->exclusive_open && presence->shared_opens == 0
                        : !presence->exclusive_open;
  if (!free) {
    if (error != nullptr) *error = IoError::kBusy;
    return {};
  }
  if (share == HidShare::kExclusive)
    presence->exclusive_open = true;
  else
    ++presence->shared_opens;
  if (error != nullptr) *error = IoError::kNone;
  return HidDevice(std::make_unique<SimHidConnection>(*this, mutex_, presence, share));
}

// USB opens are always exclusive: a second open of the same presence reports busy until the first
// connection is destroyed.
UsbDevice SimBus::OpenUsb(const std::string& path, IoError* error) {
  std::lock_guard lock(mutex_);
  auto presence = FindPresence(path, InterfaceClass::kUsbDevice, error);
  if (!presence) return {};
  if (presence->device->deny_access) {
    if (error != nullptr) *error = IoError::kAccessDenied;
    return {};
  }
  if (presence->exclusive_open) {
    if (error != nullptr) *error = IoError::kBusy;
    return {};
  }
  presence->exclusive_open = true;
  if (error != nullptr) *error = IoError::kNone;
  return UsbDevice(std::make_unique<SimUsbConnection>(*this, mutex_, presence));
}

// Replaces any earlier sink, so later arrivals and departures go only to the new one.
void SimBus::WatchDeviceChanges(DeviceChangeSink sink) {
  std::lock_guard notifying(notify_mutex_);
  sink_ = std::move(sink);
}

}  // namespace halvorn::sim
