#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "transport/seam/usb_device.h"

struct libusb_context;
struct libusb_device_handle;

namespace halvorn {

// A libusb context, kept alive by the platform and by every device opened through it.
class LibusbContext {
 public:
  // Null when libusb cannot start (no usbfs, for example).
  static std::shared_ptr<LibusbContext> Create();
  ~LibusbContext();
  LibusbContext(const LibusbContext&) = delete;
  LibusbContext& operator=(const LibusbContext&) = delete;

  libusb_context* get() const { return context_; }

 private:
  explicit LibusbContext(libusb_context* context) : context_(context) {}
  libusb_context* const context_;
};

// Opens the device at `bus`/`address`, claims interface 0 (the bootloaders have no kernel driver,
// so a claim that fails means another program holds the device) and reads its descriptors.
// A closed UsbDevice on failure, with the reason in `error`.
UsbDevice OpenLibusbDevice(const std::shared_ptr<LibusbContext>& context, std::uint8_t bus,
                           std::uint8_t address, IoError* error);

// One open device with interface 0 claimed. libusb's synchronous transfers cancel a transfer that
// times out and wait for its cancellation before they return, so no transfer outlives a call.
class LibusbConnection final : public UsbConnection {
 public:
  LibusbConnection(std::shared_ptr<LibusbContext> context, libusb_device_handle* handle,
                   const UsbDeviceDescriptor& descriptor, bool settings_known,
                   const UsbInterfaceSettings& settings, std::vector<UsbPipe> pipes);
  ~LibusbConnection() override;
  LibusbConnection(const LibusbConnection&) = delete;
  LibusbConnection& operator=(const LibusbConnection&) = delete;

  bool GetDeviceDescriptor(UsbDeviceDescriptor& out) override;
  bool QueryInterfaceSettings(UsbInterfaceSettings& out) override;
  bool QueryPipe(std::uint8_t endpoint_index, UsbPipe& out) override;
  IoResult ControlTransfer(const UsbSetupPacket& setup, std::span<std::uint8_t> data,
                           Millis timeout) override;
  IoResult BulkWrite(std::uint8_t pipe_id, std::span<const std::uint8_t> data,
                     Millis timeout) override;
  IoResult BulkRead(std::uint8_t pipe_id, std::span<std::uint8_t> data, Millis timeout) override;

 private:
  IoResult Bulk(std::uint8_t pipe_id, std::uint8_t* data, std::size_t length, Millis timeout);

  const std::shared_ptr<LibusbContext> context_;
  libusb_device_handle* const handle_;
  const UsbDeviceDescriptor descriptor_;
  const bool settings_known_;
  const UsbInterfaceSettings settings_;
  const std::vector<UsbPipe> pipes_;
};

}  // namespace halvorn
