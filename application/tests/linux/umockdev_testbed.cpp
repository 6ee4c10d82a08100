/*
 * Builds umockdev testbeds for the backend tests and models the device nodes behind them. Plug
 * turns a FakeUsbDevice into udev record text (sysfs paths, attributes, raw descriptors, usbfs or
 * hidraw nodes), and Unplug takes it away again. HidrawModel answers reads, writes and feature
 * ioctls on a hidraw node from queued state. UsbfsModel answers usbfs ioctls: a submitted URB is
 * recorded and handed to the Responder, then parked until discarded or queued as completed, and
 * reaping returns completed URBs in submission order. Each model guards its state with one mutex
 * shared by the handler callbacks and the test-side accessors.
 */
#include "linux/umockdev_testbed.h"

#include <linux/hidraw.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace halvorn::testing_linux {
namespace {

// Every fake bus hangs under this PCI controller; bus 3, port "3-1" gives
// /sys/devices/pci0000:00/0000:00:14.0/usb3/3-1.
constexpr const char* kPciRoot = "/devices/pci0000:00/0000:00:14.0";

// Two lowercase hex digits per byte, as the H: records take them; {0x12, 0x01} becomes "1201".
std::string Hex(const Bytes& bytes) {
  std::string text;
  char pair[3];
  for (auto b : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    text += pair;
  }
  return text;
}

// Up to three unsigned values; formats with fewer specifiers ignore the defaulted ones, and output
// past 127 characters is cut off.
std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// Attribute text in the record format: escaped, with the newline sysfs ends its values with.
std::string AttributeText(const std::string& value) {
  // Printable ASCII stays except the backslash, which is escaped like any other byte: "A\B"
  // becomes "A\134B" and a tab becomes "\011".
  std::string text;
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7F && c != '\\')
      text += static_cast<char>(c);
    else
      text += Format("\\%03o", c);
  }
  // The two characters backslash and n, which the record reader turns into the newline.
  return text + "\\n";
}

// Low byte first: 0x7A5E is written as 5E 7A.
void PutLittleEndian16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}

// The sysfs "descriptors" file: device descriptor, then the configuration with its interfaces.
Bytes UsbDescriptors(const FakeUsbDevice& device) {
  // USB device descriptor: length 18, type 1, USB 2.0, no class, 64-byte control packets; after
  // the IDs, strings 1 and 2 name manufacturer and product, no serial, one configuration.
  Bytes out = {18, 1, 0x00, 0x02, 0, 0, 0, 64};
  PutLittleEndian16(out, device.vendor_id);
  PutLittleEndian16(out, device.product_id);
  PutLittleEndian16(out, device.release);
  out.insert(out.end(), {1, 2, 0, 1});
  Bytes interfaces;
  auto add_interface = [&](std::uint8_t number, std::uint8_t interface_class,
                           const std::vector<FakeEndpoint>& endpoints) {
    // Interface descriptor (9 bytes, type 4, alternate setting 0), then one 7-byte endpoint
    // descriptor per endpoint with 64-byte packets and interval 1.
    interfaces.insert(
        interfaces.end(),
        {9, 4, number, 0, static_cast<std::uint8_t>(endpoints.size()), interface_class, 0, 0, 0});
    for (const auto& endpoint : endpoints)
      interfaces.insert(interfaces.end(), {7, 5, endpoint.address, endpoint.attributes, 64, 0, 1});
  };
  // Without HID interfaces the device gets one vendor-class (0xFF) interface 0 with its own
  // endpoints; otherwise each HID interface gets class 3 and one interrupt IN endpoint at 0x81
  // plus its number, so interface 2 gets 0x83.
  if (device.hid_interfaces.empty()) {
    add_interface(0, 0xFF, device.endpoints);
  } else {
    for (const auto& interface : device.hid_interfaces)
      add_interface(interface.number, 3, {{static_cast<std::uint8_t>(0x81 + interface.number), 3}});
  }
  // At least one interface, to cover the vendor interface built when there are no HID interfaces.
  const std::size_t interface_count = std::max<std::size_t>(device.hid_interfaces.size(), 1);
  out.insert(out.end(), {9, 2});
  // Total length counts the 9-byte configuration header and everything after it; the pipe
  // bootloader gives 9 + 9 + 2 x 7 = 32.
  PutLittleEndian16(out, static_cast<std::uint16_t>(9 + interfaces.size()));
  // Configuration value 1, no string, bus-powered (0x80), 50 units of 2 mA.
  out.insert(out.end(), {static_cast<std::uint8_t>(interface_count), 1, 0, 0x80, 50});
  out.insert(out.end(), interfaces.begin(), interfaces.end());
  return out;
}

// Port "1-6" with interface 0 gives .../usb1/1-6/1-6:1.0.
std::string InterfaceSysPath(const FakeUsbDevice& device, const FakeHidInterface& interface) {
  return Testbed::UsbDeviceSysPath(device) + "/" + device.port + Format(":1.%u", interface.number);
}

// The kernel numbers HID devices in order of appearance; the hidraw number does as well here.
std::string HidSysPath(const FakeUsbDevice& device, const FakeHidInterface& interface) {
  // The name must be "hidraw" followed by digits, or stoul throws; "hidraw5" gives sequence 6 and
  // the directory "/0003:7A5E:E06B.0006" for those IDs.
  const unsigned sequence = static_cast<unsigned>(std::stoul(interface.hidraw.substr(6))) + 1;
  char name[64];
  std::snprintf(name, sizeof name, "/0003:%04X:%04X.%04X", device.vendor_id, device.product_id,
                sequence);
  return InterfaceSysPath(device, interface) + name;
}

std::string WithoutSysPrefix(const std::string& syspath) {
  // Drops the leading "/sys", as P: records are written relative to it.
  return syspath.substr(4);
}

std::string DeviceRecords(const FakeUsbDevice& device) {
  // Only a device without HID interfaces gets a usbfs node; with HID interfaces the hidraw nodes
  // are the only nodes.
  const bool bootloader = device.hid_interfaces.empty();
  std::string text = "P: " + WithoutSysPrefix(Testbed::UsbDeviceSysPath(device)) + "\n";
  const std::string node = Testbed::UsbfsNode(device);
  // substr(5) strips "/dev/", so bus 3, address 7 gives "N: bus/usb/003/007".
  if (bootloader) text += "N: " + node.substr(5) + "\nE: DEVNAME=" + node + "\n";
  text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
  text += Format("E: BUSNUM=%03u\nE: DEVNUM=%03u\n", device.bus, device.address);
  text += Format("A: idVendor=%04x\\n\nA: idProduct=%04x\\n\nA: bcdDevice=%04x\\n\n",
                 device.vendor_id, device.product_id, device.release);
  // The interface count is padded to two characters, giving " 1" for one interface.
  text += Format("A: bNumInterfaces=%2u\\n\nA: bConfigurationValue=1\\n\n",
                 static_cast<unsigned>(std::max<std::size_t>(device.hid_interfaces.size(), 1)));
  text += Format("A: busnum=%u\\n\nA: devnum=%u\\n\nA: speed=12\\n\n", device.bus, device.address);
  if (device.product) text += "A: product=" + AttributeText(*device.product) + "\n";
  if (device.manufacturer) text += "A: manufacturer=" + AttributeText(*device.manufacturer) + "\n";
  text += "H: descriptors=" + Hex(UsbDescriptors(device)) + "\n\n";
  // Each HID interface adds three records, parent before child: the USB interface, the HID device
  // carrying the report descriptor, and the hidraw device with its node.
  for (const auto& interface : device.hid_interfaces) {
    text += "P: " + WithoutSysPrefix(InterfaceSysPath(device, interface)) + "\n";
    text += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n";
    text += Format("A: bInterfaceNumber=%02x\\n\nA: bInterfaceClass=03\\n\n\n", interface.number);
    text += "P: " + WithoutSysPrefix(HidSysPath(device, interface)) + "\n";
    text += "E: SUBSYSTEM=hid\n";
    text += Format("E: HID_ID=0003:%08X:%08X\n", device.vendor_id, device.product_id);
    text += "H: report_descriptor=" + Hex(interface.report_descriptor) + "\n\n";
    text += "P: " + WithoutSysPrefix(Testbed::HidrawSysPath(device, interface)) + "\n";
    text += "N: " + interface.hidraw + (interface.without_model ? "=00" : "") + "\n";
    text += "E: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + interface.hidraw + "\n\n";
  }
  return text;
}

// Removes a device from the testbed as the kernel would: the event first, then the sysfs tree.
void RemoveDevice(UMockdevTestbed* testbed, const std::string& syspath) {
  // The remove event goes out while the sysfs tree still exists, then the tree is deleted.
  umockdev_testbed_uevent(testbed, syspath.c_str(), "remove");
  umockdev_testbed_remove_device(testbed, syspath.c_str());
}

// Local copies of ioctl memory, released when done.
class Data {
 public:
  // Owns one reference to a resolved ioctl buffer and drops it on scope exit; release hands the
  // reference to a caller, as the URB lists take it.
  explicit Data(UMockdevIoctlData* data) : data_(data) {}
  ~Data() {
    if (data_ != nullptr) g_object_unref(data_);
  }
  Data(const Data&) = delete;
  Data& operator=(const Data&) = delete;
  UMockdevIoctlData* get() const { return data_; }
  UMockdevIoctlData* release() { return std::exchange(data_, nullptr); }

 private:
  UMockdevIoctlData* data_;
};

}  // namespace

Testbed::Testbed() : testbed_(umockdev_testbed_new()) {}

Testbed::~Testbed() {
  g_object_unref(testbed_);
}

std::string Testbed::RootDir() const {
  gchar* root = umockdev_testbed_get_root_dir(testbed_);
  std::string text = root;
  g_free(root);
  return text;
}

// A record the testbed rejects becomes a runtime_error carrying umockdev's message.
void Testbed::Plug(const FakeUsbDevice& device) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(testbed_, DeviceRecords(device).c_str(), &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("testbed refused the device: " + message);
  }
}

void Testbed::Unplug(const FakeUsbDevice& device) {
  // Children go before their parents, the reverse of the order the records were added.
  for (const auto& interface : device.hid_interfaces) {
    RemoveDevice(testbed_, HidrawSysPath(device, interface));
    RemoveDevice(testbed_, HidSysPath(device, interface));
    RemoveDevice(testbed_, InterfaceSysPath(device, interface));
  }
  RemoveDevice(testbed_, UsbDeviceSysPath(device));
}

std::string Testbed::UsbDeviceSysPath(const FakeUsbDevice& device) {
  return std::string("/sys") + kPciRoot + Format("/usb%u/", device.bus) + device.port;
}

std::string Testbed::HidrawSysPath(const FakeUsbDevice& device, const FakeHidInterface& interface) {
  return HidSysPath(device, interface) + "/hidraw/" + interface.hidraw;
}

std::string Testbed::UsbfsNode(const FakeUsbDevice& device) {
  return Format("/dev/bus/usb/%03u/%03u", device.bus, device.address);
}

// ---------------------------------------------------------------------------------------------

HidrawModel::HidrawModel(Testbed& testbed, const std::string& devnode)
    : handler_(umockdev_ioctl_base_new()) {
  // Each handler gets this model as user data, which the destructor uses to disconnect all three
  // handlers at once.
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
  g_signal_connect(handler_, "handle-read", G_CALLBACK(OnRead), this);
  g_signal_connect(handler_, "handle-write", G_CALLBACK(OnWrite), this);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed.get(), devnode.c_str(), handler_, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot attach a hidraw model: " + message);
  }
}

HidrawModel::~HidrawModel() {
  g_signal_handlers_disconnect_by_data(handler_, this);
  g_object_unref(handler_);
  // Taking the lock waits for any handler still holding it before the members are destroyed.
  std::lock_guard lock(mutex_);  // the last request handled happens before the state goes
}

void HidrawModel::SetFeatureAnswer(const Bytes& report) {
  std::lock_guard lock(mutex_);
  // Answers are keyed by the first byte, the report ID; a later answer for the same ID replaces
  // the earlier one, and an empty report throws.
  feature_answers_[report.at(0)] = report;
}

void HidrawModel::QueueInput(const Bytes& report, std::size_t copies) {
  std::lock_guard lock(mutex_);
  // Appends the same report the given number of times, to be read in order.
  inputs_.insert(inputs_.end(), copies, report);
}

std::size_t HidrawModel::InputsLeft() const {
  std::lock_guard lock(mutex_);
  return inputs_.size();
}

// A nonzero errno fails every later read, write and feature ioctl with it; zero restores normal
// answers.
void HidrawModel::FailEverything(int error_number) {
  std::lock_guard lock(mutex_);
  failure_ = error_number;
}

std::vector<Bytes> HidrawModel::FeaturesSet() const {
  std::lock_guard lock(mutex_);
  return features_set_;
}

std::vector<Bytes> HidrawModel::Writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

gboolean HidrawModel::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto& model = *static_cast<HidrawModel*>(self);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  // Only the hidraw set-feature and get-feature requests are taken; any other request returns
  // FALSE as unhandled.
  if (_IOC_TYPE(request) != 'H') return FALSE;
  const unsigned nr = _IOC_NR(request);
  if (nr != _IOC_NR(HIDIOCSFEATURE(0)) && nr != _IOC_NR(HIDIOCGFEATURE(0))) return FALSE;
  // The buffer size comes from the request itself: HIDIOCSFEATURE(65) resolves 65 bytes of the
  // caller's memory.
  const std::size_t size = _IOC_SIZE(request);
  Data data(umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, nullptr));
  std::lock_guard lock(model.mutex_);
  if (model.failure_ != 0) {
    umockdev_ioctl_client_complete(client, -1, model.failure_);
    return TRUE;
  }
  std::uint8_t* bytes = data.get()->data;
  if (nr == _IOC_NR(HIDIOCSFEATURE(0))) {
    model.features_set_.emplace_back(bytes, bytes + size);
    umockdev_ioctl_client_complete(client, static_cast<glong>(size), 0);
    return TRUE;
  }
  // The caller's first byte picks the answer; at most the caller's size is copied, so a 65-byte
  // buffer with a 9-byte answer returns 9.
  auto answer = model.feature_answers_.find(bytes[0]);
  if (answer == model.feature_answers_.end()) {
    umockdev_ioctl_client_complete(client, -1, EPIPE);  // the device stalls an unknown report
    return TRUE;
  }
  const std::size_t n = std::min(size, answer->second.size());
  std::memcpy(bytes, answer->second.data(), n);
  umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
  return TRUE;
}

gboolean HidrawModel::OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto& model = *static_cast<HidrawModel*>(self);
  UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
  std::lock_guard lock(model.mutex_);
  if (model.failure_ != 0) {
    umockdev_ioctl_client_complete(client, -1, model.failure_);
  } else if (model.inputs_.empty()) {
    // An empty queue yields EAGAIN, as a non-blocking read with nothing waiting does.
    umockdev_ioctl_client_complete(client, -1, EAGAIN);
  } else {
    const Bytes report = std::move(model.inputs_.front());
    model.inputs_.pop_front();
    // A report longer than the buffer is cut short and its remaining bytes are lost, since the
    // whole report is popped.
    const std::size_t n = std::min(report.size(), static_cast<std::size_t>(buffer->data_len));
    std::memcpy(buffer->data, report.data(), n);
    umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
  }
  return TRUE;
}

gboolean HidrawModel::OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto& model = *static_cast<HidrawModel*>(self);
  UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
  std::lock_guard lock(model.mutex_);
  if (model.failure_ != 0) {
    umockdev_ioctl_client_complete(client, -1, model.failure_);
    return TRUE;
  }
  // The whole buffer is recorded and reported written.
  model.writes_.emplace_back(buffer->data, buffer->data + buffer->data_len);
  umockdev_ioctl_client_complete(client, buffer->data_len, 0);
  return TRUE;
}

// ---------------------------------------------------------------------------------------------

UsbfsModel::UsbfsModel(Testbed& testbed, const std::string& devnode, Responder responder)
    : handler_(umockdev_ioctl_base_new()), responder_(std::move(responder)) {
  g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(OnIoctl), this);
  GError* error = nullptr;
  if (!umockdev_testbed_attach_ioctl(testbed.get(), devnode.c_str(), handler_, &error)) {
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error("cannot attach a usbfs model: " + message);
  }
}

UsbfsModel::~UsbfsModel() {
  g_signal_handlers_disconnect_by_data(handler_, this);
  std::lock_guard lock(mutex_);
  // URBs never reaped still hold a reference each, released here with the handler.
  for (auto* urb : pending_) g_object_unref(urb);
  for (auto* urb : completed_) g_object_unref(urb);
  g_object_unref(handler_);
}

std::vector<UsbfsModel::Urb> UsbfsModel::Submitted() const {
  std::lock_guard lock(mutex_);
  return submitted_;
}

std::size_t UsbfsModel::Discarded() const {
  std::lock_guard lock(mutex_);
  return discarded_;
}

gboolean UsbfsModel::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  return static_cast<UsbfsModel*>(self)->Handle(client) ? TRUE : FALSE;
}

bool UsbfsModel::Handle(UMockdevIoctlClient* client) {
  constexpr std::size_t kSetupSize = 8;
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  std::lock_guard lock(mutex_);
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      Data caps(umockdev_ioctl_data_resolve(arg, 0, sizeof(std::uint32_t), nullptr));
      // Written into the caller's 32-bit capability word.
      const std::uint32_t value = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                  USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
      std::memcpy(caps.get()->data, &value, sizeof value);
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    case USBDEVFS_GETDRIVER:
      // ENODATA tells the caller no kernel driver is bound to the interface.
      umockdev_ioctl_client_complete(client, -1, ENODATA);  // no kernel driver bound
      return true;
    case USBDEVFS_SUBMITURB: {
      Data urb_data(umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr));
      auto* urb = reinterpret_cast<usbdevfs_urb*>(urb_data.get()->data);
      // Resolves the URB's data buffer through its pointer field, buffer_length bytes long.
      Data buffer(umockdev_ioctl_data_resolve(urb_data.get(), offsetof(usbdevfs_urb, buffer),
                                              static_cast<gsize>(urb->buffer_length), nullptr));
      auto* bytes = static_cast<std::uint8_t*>(urb->buffer);
      const auto length = static_cast<std::size_t>(urb->buffer_length);
      Urb seen{urb->type, urb->endpoint, {}, {}, 0};
      std::size_t data_offset = 0;
      // Direction comes from bit 7 of the endpoint, except for control transfers, where the 8-byte
      // setup packet's request type decides and the data follows the setup.
      bool in = (urb->endpoint & 0x80) != 0;
      if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        seen.setup.assign(bytes, bytes + kSetupSize);
        in = (bytes[0] & 0x80) != 0;
        data_offset = kSetupSize;
      }
      // IN transfers record how many bytes were asked for, OUT transfers the bytes sent.
      if (in)
        seen.in_length = length - data_offset;
      else
        seen.out_data.assign(bytes + data_offset, bytes + length);
      submitted_.push_back(seen);
      // The responder runs under the model's lock, so calling Submitted or Discarded from inside
      // it would deadlock.
      const Answer answer = responder_(seen);
      switch (answer.kind) {
        case Answer::kNever:
          // An unanswered URB stays pending, owned by the list, until a discard completes it.
          pending_.push_back(urb_data.release());
          break;
        case Answer::kStall:
          urb->status = -EPIPE;
          urb->actual_length = 0;
          completed_.push_back(urb_data.release());
          break;
        case Answer::kComplete: {
          // An OUT transfer counts as fully sent; an IN transfer gets up to the answer's size, so
          // a 64-byte read with a 2-byte answer ends with actual_length 2.
          std::size_t moved = length - data_offset;
          if (in) {
            moved = std::min(moved, answer.in_data.size());
            std::memcpy(bytes + data_offset, answer.in_data.data(), moved);
          }
          urb->status = 0;
          urb->actual_length = static_cast<int>(moved);
          completed_.push_back(urb_data.release());
          break;
        }
      }
      // Submission itself succeeds in all three cases; the result shows up only when the URB is
      // reaped.
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_DISCARDURB: {
      // The argument holds the client's URB address, matched against the pending URBs; a completed
      // or unknown URB gets EINVAL.
      const void* address = *reinterpret_cast<void**>(arg->data);
      auto it = std::find_if(pending_.begin(), pending_.end(), [&](UMockdevIoctlData* urb) {
        return reinterpret_cast<const void*>(urb->client_addr) == address;
      });
      if (it == pending_.end()) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return true;
      }
      auto* urb = reinterpret_cast<usbdevfs_urb*>((*it)->data);
      // Only a pending URB can be discarded; it moves to the completed queue, so the client reaps
      // it next like any other.
      urb->status = -ENOENT;  // what the kernel reports for a killed URB
      urb->actual_length = 0;
      completed_.push_back(*it);
      pending_.erase(it);
      ++discarded_;
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY: {
      if (completed_.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return true;
      }
      // Completed URBs leave in the order they finished; the client's pointer slot is set to point
      // at its own reaped URB.
      Data urb(completed_.front());
      completed_.pop_front();
      Data pointer(umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr));
      umockdev_ioctl_data_set_ptr(pointer.get(), 0, urb.get());
      umockdev_ioctl_client_complete(client, 0, 0);
      return true;
    }
    default:
      // Any other usbfs request is returned unhandled.
      return false;
  }
}

}  // namespace halvorn::testing_linux
