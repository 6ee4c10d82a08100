#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "transport/seam/clock.h"
#include "transport/seam/io_result.h"

namespace halvorn {

// The 18-byte USB standard device descriptor, as the device sends it.
using UsbDeviceDescriptor = std::array<std::uint8_t, 18>;
inline constexpr std::size_t kDescriptorVendorOffset = 8;   // idVendor, little-endian
inline constexpr std::size_t kDescriptorProductOffset = 10;  // idProduct
inline constexpr std::size_t kDescriptorReleaseOffset = 12;  // bcdDevice

struct UsbInterfaceSettings {
  std::uint8_t interface_number = 0;
  std::uint8_t endpoint_count = 0;
};

enum class UsbPipeType : std::uint8_t { kControl = 0, kIsochronous = 1, kBulk = 2, kInterrupt = 3 };

struct UsbPipe {
  UsbPipeType type = UsbPipeType::kControl;
  std::uint8_t pipe_id = 0;  // endpoint address; bit 7 set = IN
  bool IsIn() const { return (pipe_id & 0x80) != 0; }
};

// The 8-byte setup packet of a control transfer.
struct UsbSetupPacket {
  std::uint8_t request_type = 0;  // bit 7 set = device to host
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
  bool IsIn() const { return (request_type & 0x80) != 0; }
};

// What a backend does for one open USB device (interface 0 claimed). Called only through
// UsbDevice. A timed call returns within its time-out; a timed-out transfer has been cancelled and
// reaped before it returns, so the buffer is free again.
class UsbConnection {
 public:
  virtual ~UsbConnection() = default;
  virtual bool GetDeviceDescriptor(UsbDeviceDescriptor& out) = 0;
  virtual bool QueryInterfaceSettings(UsbInterfaceSettings& out) = 0;
  virtual bool QueryPipe(std::uint8_t endpoint_index, UsbPipe& out) = 0;
  // `data` is setup.length bytes: sent for an OUT request, filled for an IN request.
  virtual IoResult ControlTransfer(const UsbSetupPacket& setup, std::span<std::uint8_t> data,
                                   Millis timeout) = 0;
  virtual IoResult BulkWrite(std::uint8_t pipe_id, std::span<const std::uint8_t> data,
                             Millis timeout) = 0;
  virtual IoResult BulkRead(std::uint8_t pipe_id, std::span<std::uint8_t> data, Millis timeout) = 0;
};

// An open USB device. Closing is the destructor or Close (safe to repeat).
class UsbDevice {
 public:
  UsbDevice() = default;
  explicit UsbDevice(std::unique_ptr<UsbConnection> connection);
  UsbDevice(UsbDevice&&) noexcept = default;
  UsbDevice& operator=(UsbDevice&&) noexcept = default;

  bool IsOpen() const { return connection_ != nullptr; }
  void Close() { connection_.reset(); }

  bool GetDeviceDescriptor(UsbDeviceDescriptor& out);
  bool QueryInterfaceSettings(UsbInterfaceSettings& out);
  bool QueryPipe(std::uint8_t endpoint_index, UsbPipe& out);
  // The data span must be exactly setup.length bytes; direction comes from the setup packet.
  IoResult ControlTransfer(const UsbSetupPacket& setup, std::span<std::uint8_t> data,
                           Millis timeout);
  IoResult BulkWrite(std::uint8_t pipe_id, std::span<const std::uint8_t> data, Millis timeout);
  IoResult BulkRead(std::uint8_t pipe_id, std::span<std::uint8_t> data, Millis timeout);

  static constexpr Millis kMaxTimeout{600'000};

 private:
  std::unique_ptr<UsbConnection> connection_;
};

}  // namespace halvorn
