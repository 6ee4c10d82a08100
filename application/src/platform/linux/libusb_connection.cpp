/*
 * Opens a USB device by bus and address through libusb and serves it as a UsbConnection.
 * OpenLibusbDevice finds the device in the context's list, opens it, takes a snapshot of the
 * device descriptor (encoded back into wire bytes) and of interface 0's settings and endpoints,
 * then claims interface 0 and hands all of it to a LibusbConnection. The connection answers
 * descriptor, settings and pipe queries from that snapshot without touching the device. It runs
 * control and bulk transfers synchronously, with the caller's time-out clamped to libusb's range.
 * Each connection holds the shared context, so libusb_exit runs only after the connection's
 * destructor has released the interface and closed the handle.
 */
#include "platform/linux/libusb_connection.h"

#include <libusb.h>

#include <algorithm>
#include <climits>

#include "platform/linux/linux_names.h"
#include "transport/seam/debug_log.h"

namespace halvorn {
namespace {

// The standard device descriptor as the device sends it (USB 2.0, table 9-8):
//   0 bLength  1 bDescriptorType  2 bcdUSB (2)  4 bDeviceClass  5 bDeviceSubClass
//   6 bDeviceProtocol  7 bMaxPacketSize0  8 idVendor (2)  10 idProduct (2)  12 bcdDevice (2)
//   14 iManufacturer  15 iProduct  16 iSerialNumber  17 bNumConfigurations
// Multi-byte fields little-endian. libusb hands it over decoded; this puts it back.
constexpr std::size_t kBcdUsbOffset = 2;
constexpr std::size_t kDeviceClassOffset = 4;
constexpr std::size_t kDeviceSubClassOffset = 5;
constexpr std::size_t kDeviceProtocolOffset = 6;
constexpr std::size_t kMaxPacketSize0Offset = 7;
constexpr std::size_t kManufacturerIndexOffset = 14;
constexpr std::size_t kProductIndexOffset = 15;
constexpr std::size_t kSerialIndexOffset = 16;
constexpr std::size_t kConfigurationCountOffset = 17;
// Both the descriptor snapshot and the claim and release use this interface number.
constexpr int kBootloaderInterface = 0;

// Low byte first: 0x0200 is stored as 00 02.
void PutLittleEndian16(UsbDeviceDescriptor& out, std::size_t offset, std::uint16_t value) {
  out[offset] = static_cast<std::uint8_t>(value & 0xFF);
  out[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Starts zeroed, so any byte not written below stays 0.
UsbDeviceDescriptor EncodeDeviceDescriptor(const libusb_device_descriptor& d) {
  UsbDeviceDescriptor out{};
  out[0] = d.bLength;
  out[1] = d.bDescriptorType;
  PutLittleEndian16(out, kBcdUsbOffset, d.bcdUSB);
  out[kDeviceClassOffset] = d.bDeviceClass;
  out[kDeviceSubClassOffset] = d.bDeviceSubClass;
  out[kDeviceProtocolOffset] = d.bDeviceProtocol;
  out[kMaxPacketSize0Offset] = d.bMaxPacketSize0;
  PutLittleEndian16(out, kDescriptorVendorOffset, d.idVendor);
  PutLittleEndian16(out, kDescriptorProductOffset, d.idProduct);
  PutLittleEndian16(out, kDescriptorReleaseOffset, d.bcdDevice);
  out[kManufacturerIndexOffset] = d.iManufacturer;
  out[kProductIndexOffset] = d.iProduct;
  out[kSerialIndexOffset] = d.iSerialNumber;
  out[kConfigurationCountOffset] = d.bNumConfigurations;
  return out;
}

// Interface 0, alternate setting 0 of the active configuration (the first one when none is
// active yet): what WinUSB reports for the interface it was opened on.
bool ReadInterfaceZero(libusb_device* device, UsbInterfaceSettings& settings,
                       std::vector<UsbPipe>& pipes) {
  // The config stays unallocated only when both calls fail, so the early return has nothing to
  // free.
  libusb_config_descriptor* config = nullptr;
  if (libusb_get_active_config_descriptor(device, &config) != LIBUSB_SUCCESS &&
      libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS)
    return false;
  bool found = false;
  // Stops at the first interface whose first alternate setting is numbered 0. Interfaces with no
  // alternate settings are skipped. When none matches, `settings` and `pipes` are left untouched
  // and the result is false.
  for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
    const libusb_interface& interface = config->interface[i];
    if (interface.num_altsetting < 1) continue;
    const libusb_interface_descriptor& alt = interface.altsetting[0];
    if (alt.bInterfaceNumber != kBootloaderInterface) continue;
    settings.interface_number = alt.bInterfaceNumber;
    settings.endpoint_count = alt.bNumEndpoints;
    // Endpoint order becomes the pipe index that QueryPipe takes. The masked transfer type (2 for
    // a bulk endpoint) is cast directly to UsbPipeType.
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
      const libusb_endpoint_descriptor& endpoint = alt.endpoint[e];
      pipes.push_back(
          UsbPipe{static_cast<UsbPipeType>(endpoint.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK),
                  endpoint.bEndpointAddress});
    }
    found = true;
  }
  // Freed whether or not interface 0 was found, because either config call that succeeded
  // allocated it.
  libusb_free_config_descriptor(config);
  return found;
}

// Clamps to the unsigned range libusb takes. libusb reads 0 as no time-out, so a zero Millis waits
// without limit.
unsigned int TimeoutMillis(Millis timeout) {
  return static_cast<unsigned int>(std::min<long long>(timeout.count(), UINT_MAX));
}

}  // namespace

// Built with new rather than make_shared because the constructor is private.
std::shared_ptr<LibusbContext> LibusbContext::Create() {
  libusb_context* context = nullptr;
  if (const int result = libusb_init(&context); result != LIBUSB_SUCCESS) {
    DebugLog("libusb_init failed: %s\n", libusb_error_name(result));
    return nullptr;
  }
  return std::shared_ptr<LibusbContext>(new LibusbContext(context));
}

LibusbContext::~LibusbContext() {
  libusb_exit(context_);
}

UsbDevice OpenLibusbDevice(const std::shared_ptr<LibusbContext>& context, std::uint8_t bus,
                           std::uint8_t address, IoError* error) {
  // Writes the reason only when the caller passed somewhere to put it, and returns a closed
  // UsbDevice.
  auto fail = [error](IoError reason) {
    if (error != nullptr) *error = reason;
    return UsbDevice();
  };
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(context->get(), &list);
  // A negative count is a libusb error code.
  if (count < 0) return fail(IoErrorFromLibusb(static_cast<int>(count)));
  libusb_device* device = nullptr;
  for (ssize_t i = 0; i < count; ++i)
    if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address)
      device = list[i];
  libusb_device_handle* handle = nullptr;
  // A device that is not in the list gets LIBUSB_ERROR_NO_DEVICE, which IoErrorFromLibusb maps to
  // kDisconnected.
  int result = device == nullptr ? LIBUSB_ERROR_NO_DEVICE : libusb_open(device, &handle);
  UsbDeviceDescriptor descriptor{};
  UsbInterfaceSettings settings;
  std::vector<UsbPipe> pipes;
  bool settings_known = false;
  if (result == LIBUSB_SUCCESS) {
    libusb_device_descriptor decoded{};
    libusb_get_device_descriptor(device, &decoded);  // cached by libusb; cannot fail since 1.0.16
    descriptor = EncodeDeviceDescriptor(decoded);
    // When interface 0 is absent, the connection refuses QueryInterfaceSettings and has no pipes
    // for QueryPipe.
    settings_known = ReadInterfaceZero(device, settings, pipes);
  }
  // The descriptor and interface data are read before this point, while the list still references
  // `device`.
  libusb_free_device_list(list, 1);  // an open handle keeps its own reference
  if (result != LIBUSB_SUCCESS) {
    DebugLog("libusb open of %u/%u failed: %s\n", bus, address, libusb_error_name(result));
    return fail(IoErrorFromLibusb(result));
  }
  // On failure the handle is closed so nothing stays open. For example, LIBUSB_ERROR_BUSY becomes
  // kBusy.
  result = libusb_claim_interface(handle, kBootloaderInterface);
  if (result != LIBUSB_SUCCESS) {
    DebugLog("claiming interface 0 of %u/%u failed: %s\n", bus, address, libusb_error_name(result));
    libusb_close(handle);
    return fail(IoErrorFromLibusb(result));
  }
  // Cleared on success, so the caller can read kNone as "opened".
  if (error != nullptr) *error = IoError::kNone;
  return UsbDevice(std::make_unique<LibusbConnection>(context, handle, descriptor, settings_known,
                                                      settings, std::move(pipes)));
}

LibusbConnection::LibusbConnection(std::shared_ptr<LibusbContext> context,
                                   libusb_device_handle* handle,
                                   const UsbDeviceDescriptor& descriptor, bool settings_known,
                                   const UsbInterfaceSettings& settings, std::vector<UsbPipe> pipes)
    : context_(std::move(context)),
      handle_(handle),
      descriptor_(descriptor),
      settings_known_(settings_known),
      settings_(settings),
      pipes_(std::move(pipes)) {}

// The interface is released before the handle is closed, because releasing needs the open handle.
LibusbConnection::~LibusbConnection() {
  libusb_release_interface(handle_, kBootloaderInterface);
  libusb_close(handle_);
}

// Returns the snapshot taken at open time, so this succeeds even after the device is unplugged.
bool LibusbConnection::GetDeviceDescriptor(UsbDeviceDescriptor& out) {
  out = descriptor_;
  return true;
}

bool LibusbConnection::QueryInterfaceSettings(UsbInterfaceSettings& out) {
  if (!settings_known_) return false;
  out = settings_;
  return true;
}

// The index is a position in interface 0's endpoint list, not an endpoint address. With two
// endpoints, 0 and 1 succeed and 2 fails.
bool LibusbConnection::QueryPipe(std::uint8_t endpoint_index, UsbPipe& out) {
  if (endpoint_index >= pipes_.size()) return false;
  out = pipes_[endpoint_index];
  return true;
}

IoResult LibusbConnection::ControlTransfer(const UsbSetupPacket& setup,
                                           std::span<std::uint8_t> data, Millis timeout) {
  // wLength comes from `setup.length`, not `data.size()`, so `data` must hold at least that many
  // bytes. Empty data is passed as a null pointer. A non-negative result is the byte count
  // transferred.
  const int result = libusb_control_transfer(
      handle_, setup.request_type, setup.request, setup.value, setup.index,
      data.empty() ? nullptr : data.data(), setup.length, TimeoutMillis(timeout));
  if (result < 0) return IoResult::Fail(IoErrorFromLibusb(result));
  return IoResult::Done(static_cast<std::size_t>(result));
}

IoResult LibusbConnection::BulkWrite(std::uint8_t pipe_id, std::span<const std::uint8_t> data,
                                     Millis timeout) {
  // libusb takes a mutable buffer for both directions; an OUT transfer only reads it.
  return Bulk(pipe_id, const_cast<std::uint8_t*>(data.data()), data.size(), timeout);
}

IoResult LibusbConnection::BulkRead(std::uint8_t pipe_id, std::span<std::uint8_t> data,
                                    Millis timeout) {
  return Bulk(pipe_id, data.data(), data.size(), timeout);
}

IoResult LibusbConnection::Bulk(std::uint8_t pipe_id, std::uint8_t* data, std::size_t length,
                                Millis timeout) {
  // libusb takes an int length, so longer buffers are rejected before the cast.
  if (length > static_cast<std::size_t>(INT_MAX)) return IoResult::Fail(IoError::kMalformed);
  int transferred = 0;
  const int result = libusb_bulk_transfer(handle_, pipe_id, data, static_cast<int>(length),
                                          &transferred, TimeoutMillis(timeout));
  // Bytes moved before a failure such as a time-out are not reported; only the error is.
  if (result != LIBUSB_SUCCESS) return IoResult::Fail(IoErrorFromLibusb(result));
  return IoResult::Done(static_cast<std::size_t>(transferred));
}

}  // namespace halvorn
