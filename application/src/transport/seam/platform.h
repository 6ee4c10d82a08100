#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transport/seam/clock.h"
#include "transport/seam/hid_device.h"
#include "transport/seam/usb_device.h"

namespace halvorn {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend bool operator==(const Guid&, const Guid&) = default;
  std::string ToString() const;  // "{a5dcbf10-6530-11d2-901f-00c04fb951ed}"
};

// Device interface classes. Paths end in the class GUID, so the identification rules, written
// against such paths, work the same on every backend.
inline constexpr Guid kUsbDeviceInterfaceClass{
    0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
inline constexpr Guid kHidInterfaceClass{
    0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};

enum class InterfaceClass { kUsbDevice, kHid };
const Guid& ClassGuid(InterfaceClass interface_class);

// Device-change notification codes and the record that comes with them.
inline constexpr std::uint32_t kDeviceArrival = 0x8000;
inline constexpr std::uint32_t kDeviceRemoveComplete = 0x8004;
inline constexpr std::uint32_t kDeviceTypeInterface = 5;

struct DeviceInterfaceBroadcast {
  std::uint32_t device_type = kDeviceTypeInterface;
  Guid class_guid;
  std::string path;
  // Where the device is plugged (see Platform::InterfaceLocation); empty when unknown.
  std::string location;
};

// Receives interface arrivals and removals. Backends may call it from any thread; the front end
// hands each call to the window thread before the device list sees it.
using DeviceChangeSink =
    std::function<void(std::uint32_t event, const DeviceInterfaceBroadcast& record)>;

// The device services every transport and the device list go through; nothing bypasses them.
class Platform {
 public:
  virtual ~Platform() = default;

  // Paths of the interfaces of one class present now.
  virtual std::vector<std::string> EnumerateInterfaces(InterfaceClass interface_class) = 0;
  // A closed HidDevice/UsbDevice means failure; `error` (when given) says why.
  virtual HidDevice OpenHid(const std::string& path, HidShare share, IoError* error = nullptr) = 0;
  virtual UsbDevice OpenUsb(const std::string& path, IoError* error = nullptr) = 0;
  // The physical place of the device behind a present interface, which it keeps while it
  // restarts in another mode on the same port (on USB the port chain, "1-2.3"). Empty when the
  // backend cannot tell; then nothing may be concluded from it.
  virtual std::string InterfaceLocation(const std::string& /*path*/) { return {}; }
  // Installs (or, with an empty sink, removes) the receiver of device-change notifications.
  virtual void WatchDeviceChanges(DeviceChangeSink sink) = 0;
  // Backends whose notifications arrive on a file descriptor give it here (-1: none); the event
  // loop of the window thread watches it and calls DispatchPendingChanges when it is readable.
  virtual int MonitorFd() const { return -1; }
  virtual void DispatchPendingChanges() {}
  virtual Clock& clock() = 0;
};

}  // namespace halvorn
