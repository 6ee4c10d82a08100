#pragma once

// A umockdev testbed with the USB devices the Linux backend sees: HID devices (usb_device ->
// usb_interface -> hid -> hidraw) and bootloaders without a kernel driver (usb_device with a usbfs
// node), plus device models behind their nodes: a hidraw model answering feature ioctls, reads
// and writes, and a usbfs model answering URBs the way the kernel does for libusb.
//
// Device models run on umockdev's own thread; they lock their state.

#include <umockdev.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvorn::testing_linux {

using Bytes = std::vector<std::uint8_t>;

struct FakeHidInterface {
  std::uint8_t number = 0;
  std::string hidraw;  // "hidraw0"
  Bytes report_descriptor;
  // A plain file instead of a socket with a model behind it: enough for opening and probing.
  bool without_model = false;
};

struct FakeEndpoint {
  std::uint8_t address = 0;     // bit 7 set = IN
  std::uint8_t attributes = 2;  // transfer type: 2 bulk, 3 interrupt
};

struct FakeUsbDevice {
  std::string port;  // kernel name of the device, "1-2"
  std::uint8_t bus = 1;
  std::uint8_t address = 2;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t release = 0;
  std::optional<std::string> product;  // UTF-8
  std::optional<std::string> manufacturer;
  std::vector<FakeHidInterface> hid_interfaces;  // empty: a bootloader with interface 0 only
  std::vector<FakeEndpoint> endpoints;           // of interface 0 of a bootloader
};

class Testbed {
 public:
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  UMockdevTestbed* get() const { return testbed_; }
  std::string RootDir() const;

  // Plugs the device in: its sysfs tree and nodes appear and udev "add" events go out. Models
  // for usbfs nodes must be attached before (see UsbfsModel).
  void Plug(const FakeUsbDevice& device);
  // Unplugs it: "remove" events, children first, then the sysfs tree goes.
  void Unplug(const FakeUsbDevice& device);

  static std::string UsbDeviceSysPath(const FakeUsbDevice& device);
  static std::string HidrawSysPath(const FakeUsbDevice& device, const FakeHidInterface& interface);
  static std::string UsbfsNode(const FakeUsbDevice& device);  // "/dev/bus/usb/001/002"

 private:
  UMockdevTestbed* testbed_;
};

// hidraw behind a node: feature reports by ID, a queue of input reports, the bytes written.
class HidrawModel {
 public:
  HidrawModel(Testbed& testbed, const std::string& devnode);
  ~HidrawModel();
  HidrawModel(const HidrawModel&) = delete;
  HidrawModel& operator=(const HidrawModel&) = delete;

  void SetFeatureAnswer(const Bytes& report);  // answered to a get-feature of report[0]
  void QueueInput(const Bytes& report, std::size_t copies = 1);  // as the kernel hands it over
  std::size_t InputsLeft() const;
  // Every request fails with `error_number` from now on (the device is gone: EIO, ENODEV).
  void FailEverything(int error_number);

  std::vector<Bytes> FeaturesSet() const;
  std::vector<Bytes> Writes() const;

 private:
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnRead(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  static gboolean OnWrite(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);

  UMockdevIoctlBase* handler_;
  mutable std::mutex mutex_;
  std::map<std::uint8_t, Bytes> feature_answers_;
  std::deque<Bytes> inputs_;
  std::vector<Bytes> features_set_;
  std::vector<Bytes> writes_;
  int failure_ = 0;
};

// usbfs behind a bootloader's node, as libusb drives it: capabilities, claim/release, URBs
// submitted, reaped and discarded. A responder decides what each URB does.
class UsbfsModel {
 public:
  struct Urb {
    std::uint8_t type;      // USBDEVFS_URB_TYPE_CONTROL, _BULK, ...
    std::uint8_t endpoint;  // 0 for control
    Bytes setup;            // the 8 setup bytes of a control transfer
    Bytes out_data;         // data sent (control OUT data stage or bulk OUT)
    std::size_t in_length;  // room for IN data
  };
  struct Answer {
    enum Kind { kComplete, kStall, kNever } kind = kComplete;
    Bytes in_data;  // for IN transfers
  };
  using Responder = std::function<Answer(const Urb&)>;

  // Attach before the device is plugged, so that libusb can open it when it appears.
  UsbfsModel(Testbed& testbed, const std::string& devnode, Responder responder);
  ~UsbfsModel();
  UsbfsModel(const UsbfsModel&) = delete;
  UsbfsModel& operator=(const UsbfsModel&) = delete;

  std::vector<Urb> Submitted() const;
  std::size_t Discarded() const;

 private:
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
  bool Handle(UMockdevIoctlClient* client);

  UMockdevIoctlBase* handler_;
  Responder responder_;
  mutable std::mutex mutex_;
  std::vector<Urb> submitted_;
  std::vector<UMockdevIoctlData*> pending_;  // submitted, not completed (owned references)
  std::deque<UMockdevIoctlData*> completed_;
  std::size_t discarded_ = 0;
};

}  // namespace halvorn::testing_linux
