#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "transport/seam/hid_device.h"
#include "transport/seam/platform.h"
#include "transport/seam/usb_device.h"

namespace halvorn::sim {

class SimBus;

// One interface of a simulated device as the host sees it. `path_core` is the middle of the path,
// e.g. "HID#VID_7A5E&PID_E09F&MI_00&COL02" or "USB#VID_03EB&PID_2FF4"; the bus adds the prefix,
// an instance id that changes on every arrival, and the class GUID.
struct SimInterface {
  InterfaceClass interface_class = InterfaceClass::kHid;
  std::string path_core;
  // HID interfaces
  HidAttributes attributes;
  HidCaps caps;
  std::u16string product;
  std::u16string manufacturer;
  // USB devices
  UsbDeviceDescriptor descriptor{};
  UsbInterfaceSettings settings;
  std::vector<UsbPipe> pipes;
};

// The device's answer to one request: an error, or a byte count, after `delay` of clock time. A
// delay at or beyond the host's time-out is a request that never completes in time.
struct SimReply {
  IoError error = IoError::kNone;
  std::size_t bytes = 0;
  Millis delay{0};

  static SimReply Done(std::size_t n, Millis after = Millis(0)) {
    return {IoError::kNone, n, after};
  }
  static SimReply Fail(IoError e) { return {e, 0, Millis(0)}; }
  static SimReply Never() { return {IoError::kNone, 0, Millis::max()}; }
};

// A simulated device: the device side of its protocols. Models override the requests they answer;
// the defaults refuse (stall) like a device that does not know the request. The bus calls every
// handler and Interfaces() under the device's state lock, so models need no lock of their own.
class SimDevice : public std::enable_shared_from_this<SimDevice> {
 public:
  virtual ~SimDevice() = default;

  // The interfaces of the device's present identity, read on every arrival.
  virtual std::vector<SimInterface> Interfaces() const = 0;

  virtual SimReply HidSetFeature(std::size_t interface_index, std::span<const std::uint8_t> report);
  virtual SimReply HidGetFeature(std::size_t interface_index, std::span<std::uint8_t> report);
  virtual SimReply HidWriteReport(std::size_t interface_index,
                                  std::span<const std::uint8_t> report);
  virtual SimReply UsbControl(const UsbSetupPacket& setup, std::span<std::uint8_t> data);
  virtual SimReply UsbBulkWrite(std::uint8_t pipe_id, std::span<const std::uint8_t> data);
  virtual SimReply UsbBulkRead(std::uint8_t pipe_id, std::span<std::uint8_t> data);

  // Input reports wait in a queue per interface until the host reads them.
  void QueueInputReport(std::size_t interface_index, std::vector<std::uint8_t> report);
  bool TakeInputReport(std::size_t interface_index, std::vector<std::uint8_t>& report);
  std::size_t QueuedInputReports(std::size_t interface_index);

  SimBus* bus() const { return bus_.load(); }

  // Fault on request: opening any interface of the device fails as for lack of permission.
  std::atomic<bool> deny_access{false};
  // Holds off the host's requests while a test reads or changes the model's state.
  std::unique_lock<std::mutex> LockState() { return std::unique_lock(state_mutex_); }

 private:
  friend class SimBus;
  friend class SimHidConnection;
  friend class SimUsbConnection;
  std::atomic<SimBus*> bus_{nullptr};
  std::mutex state_mutex_;
  std::mutex input_mutex_;
  std::vector<std::deque<std::vector<std::uint8_t>>> input_;
};

}  // namespace halvorn::sim
