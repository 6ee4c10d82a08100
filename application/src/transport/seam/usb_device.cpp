/*
 * Wraps a backend UsbConnection and checks each request before passing it on. A closed device
 * answers false or kDisconnected. A request that breaks the interface's rules fails with
 * kMalformed without reaching the backend.
 */
#include "transport/seam/usb_device.h"

namespace halvorn {
namespace {

// Accepts 1 ms up to kMaxTimeout (ten minutes) inclusive; zero or a negative time-out is rejected.
bool SaneTimeout(Millis timeout) { return timeout > Millis(0) && timeout <= UsbDevice::kMaxTimeout; }

}  // namespace

UsbDevice::UsbDevice(std::unique_ptr<UsbConnection> connection)
    : connection_(std::move(connection)) {}

bool UsbDevice::GetDeviceDescriptor(UsbDeviceDescriptor& out) {
  return connection_ && connection_->GetDeviceDescriptor(out);
}

bool UsbDevice::QueryInterfaceSettings(UsbInterfaceSettings& out) {
  return connection_ && connection_->QueryInterfaceSettings(out);
}

bool UsbDevice::QueryPipe(std::uint8_t endpoint_index, UsbPipe& out) {
  return connection_ && connection_->QueryPipe(endpoint_index, out);
}

IoResult UsbDevice::ControlTransfer(const UsbSetupPacket& setup, std::span<std::uint8_t> data,
                                    Millis timeout) {
  if (!connection_) return IoResult::Fail(IoError::kDisconnected);
  // A request with setup.length 64 needs a span of exactly 64 bytes; 63 or 65 fails here.
  if (data.size() != setup.length || !SaneTimeout(timeout)) return IoResult::Fail(IoError::kMalformed);
  return connection_->ControlTransfer(setup, data, timeout);
}

IoResult UsbDevice::BulkWrite(std::uint8_t pipe_id, std::span<const std::uint8_t> data,
                              Millis timeout) {
  if (!connection_) return IoResult::Fail(IoError::kDisconnected);
  // Bit 7 of the address marks an IN endpoint, so writes need it clear and reads below need it
  // set: 0x02 writes, 0x81 reads. An empty span is refused either way.
  if ((pipe_id & 0x80) != 0 || data.empty() || !SaneTimeout(timeout))
    return IoResult::Fail(IoError::kMalformed);
  return connection_->BulkWrite(pipe_id, data, timeout);
}

IoResult UsbDevice::BulkRead(std::uint8_t pipe_id, std::span<std::uint8_t> data, Millis timeout) {
  if (!connection_) return IoResult::Fail(IoError::kDisconnected);
  if ((pipe_id & 0x80) == 0 || data.empty() || !SaneTimeout(timeout))
    return IoResult::Fail(IoError::kMalformed);
  return connection_->BulkRead(pipe_id, data, timeout);
}

}  // namespace halvorn
