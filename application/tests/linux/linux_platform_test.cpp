/*
 * Tests LinuxPlatform against a umockdev testbed. Fake USB devices, described by their HID report
 * descriptors and endpoints, are plugged into the testbed. The platform turns them into device
 * paths, opens them as HidDevice or UsbDevice, and reports hotplug changes through the monitor fd
 * that the test polls before calling DispatchPendingChanges. HidrawModel and UsbfsModel stand in
 * for the kernel nodes: they record what reaches the node and answer reads, feature requests and
 * transfers. The fixture gives each test a fresh testbed, a virtual clock and the list of changes
 * the watch callback has collected. The last test runs the real executable inside the testbed and
 * checks what it lists.
 */
#include "platform/linux/linux_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "linux/umockdev_testbed.h"
#include "support/run_command.h"
#include "transport/seam/clock.h"

namespace halvorn {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing::UnorderedElementsAreArray;
using testing_linux::Bytes;
using testing_linux::FakeHidInterface;
using testing_linux::FakeUsbDevice;
using testing_linux::HidrawModel;
using testing_linux::Testbed;
using testing_linux::UsbfsModel;

// Class suffix that ends every HID path the platform reports; the tests compare whole path
// strings, so the suffix must match character for character.
constexpr const char* kHidClass = "#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// Class suffix that ends every USB-device path.
constexpr const char* kUsbClass = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

// Builds an expected HID path. The middle part carries vendor and product, then MI_xx and COLxx
// where the device has several interfaces or collections, then the interface name and an instance
// number.
std::string Hid(const std::string& middle) {
  return "\\\\?\\HID#" + middle + kHidClass;
}
// Builds an expected USB-device path, whose middle part is vendor, product and port chain only.
std::string Usb(const std::string& middle) {
  return "\\\\?\\USB#" + middle + kUsbClass;
}

// One line per item group, as a descriptor is read.
// clang-format off
// Interface 0 of the receiver: a mouse collection (report 1) and a multi-axis controller
// (input 2, output 3, features 0x0B and 0x0D) on one hidraw node.
const Bytes kReceiverInterface0 = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,              // COL01: mouse
    0x85, 0x01, 0x75, 0x08, 0x95, 0x04, 0x81, 0x06,  //   input 1: 4 bytes
    0xC0,
    0x05, 0x01, 0x09, 0x08, 0xA1, 0x01,              // COL02: multi-axis controller
    0x85, 0x02, 0x75, 0x10, 0x95, 0x06, 0x81, 0x02,  //   input 2: 12 bytes
    0x85, 0x03, 0x75, 0x08, 0x95, 0x08, 0x91, 0x02,  //   output 3: 8 bytes
    0x85, 0x0B, 0x75, 0x08, 0x95, 0x01, 0xB1, 0x02,  //   feature 0x0B: 1 byte
    0x85, 0x0D, 0x75, 0x08, 0x95, 0x03, 0xB1, 0x02,  //   feature 0x0D: 3 bytes
    0xC0};
// Interface 1: one vendor collection, no report IDs, 64-byte reports both ways.
const Bytes kReceiverInterface1 = {
    0x06, 0x08, 0xFF, 0x09, 0x01, 0xA1, 0x01,        // vendor page 0xFF08, usage 1
    0x75, 0x08, 0x95, 0x40, 0x81, 0x02, 0x91, 0x02,  //   64 bytes in, 64 bytes out
    0xC0};
// A single-interface device without report IDs: 6 axes and 8 buttons in, 1 byte of LEDs out.
const Bytes kPuckInterface = {
    0x05, 0x01, 0x09, 0x08, 0xA1, 0x01,              // multi-axis controller
    0x75, 0x10, 0x95, 0x06, 0x81, 0x02,              //   6 x 16 bits in
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02,              //   8 buttons
    0x75, 0x08, 0x95, 0x01, 0x91, 0x02,              //   1 byte out
    0xC0};
// clang-format on

FakeUsbDevice Receiver(bool with_models) {
  // Two HID interfaces on port 1-2. `with_models` is inverted into each interface's fourth field;
  // the tests that attach a HidrawModel to one of these nodes pass true.
  FakeUsbDevice device;
  device.port = "1-2";
  device.address = 2;
  device.vendor_id = 0x7A5E;
  device.product_id = 0xE09F;
  device.release = 0x0420;
  // The UTF-8 bytes of the product string must come back as the UTF-16 text u"Späce Receiver" from
  // GetProductString, and as the bytes C3 A4 in the program's list.
  device.product = "Sp\u00E4ce Receiver";  // UTF-8 in sysfs
  device.manufacturer = "Halvorn";
  // Interface numbers 0 and 1 become the MI_00 and MI_01 parts of the paths. Both collections of
  // interface 0 share the node hidraw0.
  device.hid_interfaces = {{0, "hidraw0", kReceiverInterface0, !with_models},
                           {1, "hidraw1", kReceiverInterface1, !with_models}};
  return device;
}

// Single HID interface with no manufacturer string, so GetManufacturerString returns false for it,
// and the program's probe refuses it.
FakeUsbDevice Puck(bool with_model) {
  FakeUsbDevice device;
  device.port = "1-3";
  device.address = 3;
  device.vendor_id = 0x5E3B;
  device.product_id = 0xE05D;
  device.release = 0x0431;
  device.product = "Puck";
  device.hid_interfaces = {{0, "hidraw2", kPuckInterface, !with_model}};
  return device;
}

// A device with neither HID interfaces nor endpoints. It appears only in the USB-device
// enumeration, with interface 0 and no pipes.
FakeUsbDevice AtmelBootloader() {
  FakeUsbDevice device;
  device.port = "1-4";
  device.address = 4;
  device.vendor_id = 0x03EB;
  device.product_id = 0x2FF4;
  return device;
}

// Bootloader with two endpoints: IN 0x81 and OUT 0x02. The second value, 2, is the bulk transfer
// type of the USB standard, which QueryPipe reports as kBulk.
FakeUsbDevice PipeBootloader() {
  FakeUsbDevice device;
  device.port = "1-5";
  device.address = 5;
  device.vendor_id = 0x7A5E;
  device.product_id = 0xE08A;
  device.release = 0x0100;
  device.endpoints = {{0x81, 2}, {0x02, 2}};
  return device;
}

// The two collections of interface 0 differ in their COL part and in their trailing instance
// number (&0000 and &0001).
const std::string kReceiverCol01 = Hid("VID_7A5E&PID_E09F&MI_00&COL01#1-2:1.0&0000");
const std::string kReceiverCol02 = Hid("VID_7A5E&PID_E09F&MI_00&COL02#1-2:1.0&0001");
// Interface 1 has a single collection, so its path carries no COL part.
const std::string kReceiverVendor = Hid("VID_7A5E&PID_E09F&MI_01#1-2:1.1&0000");
// A single-interface device gets neither an MI part nor a COL part.
const std::string kPuck = Hid("VID_5E3B&PID_E05D#1-3:1.0&0000");
const std::string kAtmelPath = Usb("VID_03EB&PID_2FF4#1-4");
const std::string kPipePath = Usb("VID_7A5E&PID_E08A#1-5");

// One hotplug notification as the watch callback received it. Equality and printing let gmock's
// list matchers compare and report whole sequences.
struct Change {
  std::uint32_t event;
  Guid class_guid;
  std::string path;
  friend bool operator==(const Change&, const Change&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Change& c) {
    return os << std::hex << c.event << ' ' << c.class_guid.ToString() << ' ' << c.path;
  }
};

class LinuxPlatformTest : public testing::Test {
 protected:
  // Dispatches udev events until `count` changes have arrived or a second has passed.
  std::vector<Change> WaitForChanges(LinuxPlatform& platform, std::size_t count) {
    // Real time, not the virtual clock: udev events arrive asynchronously. Polls in 100 ms slices
    // up to one second, so a missing event ends as a mismatched list instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (changes_.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd monitor{platform.MonitorFd(), POLLIN, 0};
      if (::poll(&monitor, 1, 100) > 0) platform.DispatchPendingChanges();
    }
    // Hands the collected changes over and empties the member, so the next wait counts from zero.
    return std::exchange(changes_, {});
  }

  void Watch(LinuxPlatform& platform) {
    // Records only interface notifications; any other device type fails the test at the point of
    // dispatch.
    platform.WatchDeviceChanges([this](std::uint32_t event, const DeviceInterfaceBroadcast& r) {
      EXPECT_EQ(r.device_type, kDeviceTypeInterface);
      changes_.push_back({event, r.class_guid, r.path});
    });
  }

  Testbed testbed_;
  VirtualClock clock_;
  std::vector<Change> changes_;
};

// Receiver yields three HID paths (two collections of interface 0, plus interface 1) and Puck one.
// The USB-device list has one entry per plugged device, the endpoint-less Atmel bootloader
// included.
TEST_F(LinuxPlatformTest, EnumeratesOneHidPathPerCollectionAndEveryUsbDevice) {
  testbed_.Plug(Receiver(false));
  testbed_.Plug(Puck(false));
  testbed_.Plug(AtmelBootloader());
  LinuxPlatform platform(clock_);

  EXPECT_THAT(platform.EnumerateInterfaces(InterfaceClass::kHid),
              UnorderedElementsAre(kReceiverCol01, kReceiverCol02, kReceiverVendor, kPuck));
  EXPECT_THAT(
      platform.EnumerateInterfaces(InterfaceClass::kUsbDevice),
      UnorderedElementsAre(Usb("VID_7A5E&PID_E09F#1-2"), Usb("VID_5E3B&PID_E05D#1-3"), kAtmelPath));

  struct Expected {
    std::string path;
    HidAttributes attributes;
    HidCaps caps;
    std::u16string product;
    bool has_manufacturer;
  };
  // Caps lengths count the report ID byte. COL02 input: 6×16 bits = 12 bytes, plus the ID, gives
  // 13; its output is 8+1 = 9; its largest feature, 0x0D, is 3+1 = 4. The vendor interface has no
  // IDs but still counts a zero byte: 64+1 = 65. Puck input: 12 axis bytes + 1 button byte + 1 =
  // 14; its output is 1+1 = 2.
  const Expected expected[] = {
      {kReceiverCol01,
       {0x7A5E, 0xE09F, 0x0420},
       {0x01, 0x02, 5, 0, 0},
       u"Sp\u00E4ce Receiver",
       true},
      {kReceiverCol02,
       {0x7A5E, 0xE09F, 0x0420},
       {0x01, 0x08, 13, 9, 4},
       u"Sp\u00E4ce Receiver",
       true},
      {kReceiverVendor,
       {0x7A5E, 0xE09F, 0x0420},
       {0xFF08, 0x01, 65, 65, 0},
       u"Sp\u00E4ce Receiver",
       true},
      {kPuck, {0x5E3B, 0xE05D, 0x0431}, {0x01, 0x08, 14, 2, 0}, u"Puck", false},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.path);
    // Starts at a value other than kNone, so the expectation below proves OpenHid wrote the error
    // out.
    IoError error = IoError::kIo;
    HidDevice device = platform.OpenHid(e.path, HidShare::kShared, &error);
    ASSERT_TRUE(device.IsOpen());
    EXPECT_EQ(error, IoError::kNone);
    HidAttributes attributes;
    ASSERT_TRUE(device.GetAttributes(attributes));
    EXPECT_EQ(attributes.vendor_id, e.attributes.vendor_id);
    EXPECT_EQ(attributes.product_id, e.attributes.product_id);
    EXPECT_EQ(attributes.version, e.attributes.version);
    HidCaps caps;
    ASSERT_TRUE(device.GetCaps(caps));
    EXPECT_EQ(caps.usage_page, e.caps.usage_page);
    EXPECT_EQ(caps.usage, e.caps.usage);
    EXPECT_EQ(caps.input_report_length, e.caps.input_report_length);
    EXPECT_EQ(caps.output_report_length, e.caps.output_report_length);
    EXPECT_EQ(caps.feature_report_length, e.caps.feature_report_length);
    std::u16string text;
    EXPECT_TRUE(device.GetProductString(text));
    EXPECT_EQ(text, e.product);
    EXPECT_EQ(device.GetManufacturerString(text), e.has_manufacturer);
    if (e.has_manufacturer) {
      EXPECT_EQ(text, u"Halvorn");
    }
  }
  // Paths compare without letter case, as the system's do; unknown ones are devices gone.
  std::string lower = kPuck;
  // Lower-cases the whole path, class suffix included.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_TRUE(platform.OpenHid(lower, HidShare::kShared).IsOpen());
  IoError error = IoError::kNone;
  // A well-formed path for a device that was never plugged in reports kDisconnected.
  EXPECT_FALSE(
      platform.OpenHid(Hid("VID_7A5E&PID_E06B#9-9:1.0&0000"), HidShare::kShared, &error).IsOpen());
  EXPECT_EQ(error, IoError::kDisconnected);
}

// The platform is built while the testbed is empty, so both opens below must find devices that its
// own enumeration never listed.
TEST_F(LinuxPlatformTest, OpeningAPathNotEnumeratedYetFindsTheDevice) {
  LinuxPlatform platform(clock_);
  EXPECT_THAT(platform.EnumerateInterfaces(InterfaceClass::kHid), IsEmpty());
  testbed_.Plug(Puck(false));
  testbed_.Plug(AtmelBootloader());
  EXPECT_TRUE(platform.OpenHid(kPuck, HidShare::kShared).IsOpen());
  // Attaches the usbfs model to the node the pipe bootloader will get, with an empty answer for
  // every URB; here only the open matters.
  UsbfsModel usbfs(testbed_, Testbed::UsbfsNode(PipeBootloader()),
                   [](const UsbfsModel::Urb&) { return UsbfsModel::Answer{}; });
  testbed_.Plug(PipeBootloader());
  EXPECT_TRUE(platform.OpenUsb(kPipePath).IsOpen());
}

TEST_F(LinuxPlatformTest, HotplugReportsArrivalsAndRemovalsWithTheirPaths) {
  LinuxPlatform platform(clock_);
  // Hotplug needs a valid udev monitor descriptor to poll.
  ASSERT_GE(platform.MonitorFd(), 0);
  Watch(platform);
  const FakeUsbDevice receiver = Receiver(false);
  const FakeUsbDevice bootloader = AtmelBootloader();

  testbed_.Plug(receiver);
  testbed_.Plug(bootloader);
  // Receiver gives one HID arrival per collection path plus one USB-device arrival; the Atmel
  // bootloader gives only a USB-device arrival. The order across devices is not fixed, hence the
  // unordered match.
  const std::vector<Change> arrivals = {
      {kDeviceArrival, kHidInterfaceClass, kReceiverCol01},
      {kDeviceArrival, kHidInterfaceClass, kReceiverCol02},
      {kDeviceArrival, kHidInterfaceClass, kReceiverVendor},
      {kDeviceArrival, kUsbDeviceInterfaceClass, Usb("VID_7A5E&PID_E09F#1-2")},
      {kDeviceArrival, kUsbDeviceInterfaceClass, kAtmelPath},
  };
  EXPECT_THAT(WaitForChanges(platform, arrivals.size()), UnorderedElementsAreArray(arrivals));

  // An enumeration between the unplug and the dispatch of its events no longer finds the
  // devices; their removals still carry the paths they had.
  testbed_.Unplug(receiver);
  testbed_.Unplug(bootloader);
  EXPECT_THAT(platform.EnumerateInterfaces(InterfaceClass::kHid), IsEmpty());
  EXPECT_THAT(platform.EnumerateInterfaces(InterfaceClass::kUsbDevice), IsEmpty());
  std::vector<Change> removals;
  // The removals mirror the arrivals, with only the event changed.
  for (Change change : arrivals) {
    change.event = kDeviceRemoveComplete;
    removals.push_back(change);
  }
  EXPECT_THAT(WaitForChanges(platform, removals.size()), UnorderedElementsAreArray(removals));

  // Without a sink the events are consumed and nothing is called.
  platform.WatchDeviceChanges({});
  testbed_.Plug(bootloader);
  pollfd monitor{platform.MonitorFd(), POLLIN, 0};
  // Waits up to a second for the plug's events to become readable, so the dispatch below has
  // something to consume.
  ASSERT_GT(::poll(&monitor, 1, 1000), 0);
  platform.DispatchPendingChanges();
  // A zero-timeout poll finding nothing shows that the dispatch drained the events from the
  // descriptor.
  EXPECT_EQ(::poll(&monitor, 1, 0), 0);
  EXPECT_THAT(changes_, IsEmpty());
}

// A device restarting into its bootloader and back re-enumerates with another device number and
// other paths; its port chain, the name the kernel gives it, stays the same throughout.
TEST_F(LinuxPlatformTest, ARestartedDeviceKeepsItsPortChain) {
  LinuxPlatform platform(clock_);
  std::vector<std::pair<std::uint32_t, std::string>> seen;  // event and location, in order
  // This test records `location`, not `path`: the location is what must stay stable across
  // re-enumeration.
  platform.WatchDeviceChanges([&](std::uint32_t event, const DeviceInterfaceBroadcast& r) {
    seen.emplace_back(event, r.location);
  });
  // Same polling loop as WaitForChanges, counting entries in `seen`.
  const auto dispatch = [&](std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (seen.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd monitor{platform.MonitorFd(), POLLIN, 0};
      if (::poll(&monitor, 1, 100) > 0) platform.DispatchPendingChanges();
    }
    return std::exchange(seen, {});
  };
  using Seen = std::vector<std::pair<std::uint32_t, std::string>>;

  FakeUsbDevice puck = Puck(false);
  puck.port = "1-2.3";  // behind a hub
  FakeUsbDevice bootloader = AtmelBootloader();
  // The bootloader comes up on the same hub port under another device number (7).
  bootloader.port = puck.port;
  bootloader.address = 7;
  testbed_.Plug(puck);
  const std::string before = Hid("VID_5E3B&PID_E05D#1-2.3:1.0&0000");
  ASSERT_THAT(platform.EnumerateInterfaces(InterfaceClass::kHid), ElementsAre(before));
  EXPECT_EQ(platform.InterfaceLocation(before), "1-2.3");
  // Puck's plug-in gives two arrivals, its HID interface and its USB device; they are drained so
  // the counts below start clean.
  dispatch(2);  // the plug-in's own arrivals

  // Into the bootloader: the puck's HID and USB interfaces leave, the bootloader arrives.
  testbed_.Unplug(puck);
  testbed_.Plug(bootloader);
  // Puck's two interfaces leave and the bootloader, which has only a USB-device interface,
  // arrives; all three carry port chain 1-2.3.
  EXPECT_EQ(dispatch(3), (Seen{{kDeviceRemoveComplete, "1-2.3"},
                               {kDeviceRemoveComplete, "1-2.3"},
                               {kDeviceArrival, "1-2.3"}}));
  EXPECT_EQ(platform.InterfaceLocation(Usb("VID_03EB&PID_2FF4#1-2.3")), "1-2.3");

  // And back in application mode, with a new device number.
  puck.address = 8;
  testbed_.Unplug(bootloader);
  testbed_.Plug(puck);
  EXPECT_EQ(dispatch(3), (Seen{{kDeviceRemoveComplete, "1-2.3"},
                               {kDeviceArrival, "1-2.3"},
                               {kDeviceArrival, "1-2.3"}}));
  // The HID path is the same string as before the restart, though the device number changed from 3
  // to 8 by way of 7. The path is tied to the port chain, not to the device number.
  EXPECT_THAT(platform.EnumerateInterfaces(InterfaceClass::kHid), ElementsAre(before));
  EXPECT_EQ(platform.InterfaceLocation(before), "1-2.3");
  // A path that matches no device gives an empty location.
  EXPECT_EQ(platform.InterfaceLocation(Hid("VID_5E3B&PID_E05D#9-9:1.0&0000")), "");
}

// Receiver(true) with a HidrawModel on hidraw0: both collections of interface 0 read and write the
// same node.
TEST_F(LinuxPlatformTest, CollectionsOfOneNodeSeeOnlyTheirOwnReports) {
  testbed_.Plug(Receiver(true));
  HidrawModel model(testbed_, "/dev/hidraw0");
  LinuxPlatform platform(clock_);
  platform.EnumerateInterfaces(InterfaceClass::kHid);

  IoError error = IoError::kNone;
  HidDevice controller = platform.OpenHid(kReceiverCol02, HidShare::kExclusive, &error);
  ASSERT_TRUE(controller.IsOpen());
  // An exclusive open stands alone; the other collection is another interface.
  EXPECT_FALSE(platform.OpenHid(kReceiverCol02, HidShare::kShared, &error).IsOpen());
  EXPECT_EQ(error, IoError::kBusy);
  HidDevice mouse = platform.OpenHid(kReceiverCol01, HidShare::kShared, &error);
  EXPECT_TRUE(mouse.IsOpen());

  const Millis timeout(1000);
  const Bytes switch_report = {0x0B, 0x01};
  // The byte count includes the report ID: 0x0B plus one data byte.
  EXPECT_EQ(controller.SetFeature(switch_report, timeout).bytes, 2u);
  EXPECT_EQ(controller.SetFeature(Bytes{0x01, 0x00}, timeout).error, IoError::kMalformed)
      << "report 1 belongs to the other collection";
  // Only the accepted report reached the node; the malformed one was refused before any write.
  EXPECT_THAT(model.FeaturesSet(), ElementsAre(switch_report));

  model.SetFeatureAnswer({0x0B, 0x42});
  Bytes feature = {0x0B, 0x00};
  EXPECT_EQ(controller.GetFeature(feature, timeout).bytes, 2u);
  EXPECT_EQ(feature, (Bytes{0x0B, 0x42}));
  Bytes unanswered = {0x0D, 0, 0, 0};
  // The model holds one answer, for report 0x0B, so a get of 0x0D stalls.
  EXPECT_EQ(controller.GetFeature(unanswered, timeout).error, IoError::kStall);

  // Report 3 with 8 data bytes is 9 bytes, the output length in COL02's caps.
  const Bytes output = {0x03, 1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(controller.WriteReport(output, timeout).bytes, output.size());
  EXPECT_THAT(model.Writes(), ElementsAre(output));

  // Both handles read the same node: each takes its own reports and passes over the others'.
  model.QueueInput({0x01, 0xAA, 0xBB, 0xCC, 0xDD});
  model.QueueInput({0x02, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0});
  Bytes input(13);
  const IoResult read = controller.ReadReport(input, timeout);
  EXPECT_EQ(read.bytes, 13u);
  EXPECT_EQ(input, (Bytes{0x02, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}));
  // The mouse's read returns this later report, not 01 AA BB CC DD, so the report the controller
  // passed over was not kept for the mouse.
  model.QueueInput({0x01, 0x11, 0x22, 0x33, 0x44});
  Bytes pointer(5);
  EXPECT_EQ(mouse.ReadReport(pointer, timeout).bytes, 5u);
  EXPECT_EQ(pointer, (Bytes{0x01, 0x11, 0x22, 0x33, 0x44}));
}

// Puck(true) with a model on hidraw2. Its descriptor has no report IDs, so the platform must add
// and strip the zero ID byte itself.
TEST_F(LinuxPlatformTest, ReportsWithoutIdsCarryAZeroIdByte) {
  testbed_.Plug(Puck(true));
  HidrawModel model(testbed_, "/dev/hidraw2");
  LinuxPlatform platform(clock_);
  HidDevice puck = platform.OpenHid(kPuck, HidShare::kShared);
  ASSERT_TRUE(puck.IsOpen());
  const Millis timeout(1000);

  // hidraw hands over the 13 report bytes alone; a shorter report is padded to the caps length.
  const Bytes raw = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0x81};
  model.QueueInput(raw);
  model.QueueInput({9, 9});
  // Filling with 0xEE makes visible which bytes the read actually wrote.
  Bytes input(64, 0xEE);
  // 13 node bytes become 14: a zero ID byte followed by the report.
  EXPECT_EQ(puck.ReadReport(input, timeout).bytes, 14u);
  EXPECT_EQ(Bytes(input.begin(), input.begin() + 14),
            (Bytes{0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 0x81}));
  std::fill(input.begin(), input.end(), 0xEE);
  EXPECT_EQ(puck.ReadReport(input, timeout).bytes, 14u);
  // The two-byte report is padded with zeros up to the caps length of 14, after the zero ID.
  EXPECT_EQ(Bytes(input.begin(), input.begin() + 14),
            (Bytes{0, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // A zero ID passes, and the node receives the zero byte along with the data; any other ID is
  // malformed on a device without IDs.
  EXPECT_EQ(puck.WriteReport(Bytes{0x00, 0x55}, timeout).bytes, 2u);
  EXPECT_EQ(puck.WriteReport(Bytes{0x01, 0x55}, timeout).error, IoError::kMalformed);
  EXPECT_THAT(model.Writes(), ElementsAre(Bytes{0x00, 0x55}));
}

TEST_F(LinuxPlatformTest, TimeOutAndUnplugStayApart) {
  const FakeUsbDevice receiver = Receiver(true);
  testbed_.Plug(receiver);
  HidrawModel model(testbed_, "/dev/hidraw0");
  LinuxPlatform platform(clock_);
  HidDevice controller = platform.OpenHid(kReceiverCol02, HidShare::kShared);
  ASSERT_TRUE(controller.IsOpen());

  Bytes input(13);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(controller.ReadReport(input, Millis(60)).error, IoError::kTimeout);
  // The timed-out read waited at least its full 60 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, Millis(60));
  // A report of the other collection does not end the wait either.
  model.QueueInput({0x01, 0, 0, 0, 0});
  EXPECT_EQ(controller.ReadReport(input, Millis(30)).error, IoError::kTimeout);
  // Nor may a stream of them hold the read past its time: far more than 30 ms can hand over.
  model.QueueInput({0x01, 0, 0, 0, 0}, 200000);
  EXPECT_EQ(controller.ReadReport(input, Millis(30)).error, IoError::kTimeout);
  // Reports are still queued, so the read ended on its time, not because it ran out of input.
  EXPECT_GT(model.InputsLeft(), 0u);

  testbed_.Unplug(receiver);
  model.FailEverything(EIO);  // what hidraw answers once its device is gone
  // After the unplug, EIO from the node is reported as kDisconnected, distinct from the kTimeout
  // seen above, for reads and for feature sets alike.
  EXPECT_EQ(controller.ReadReport(input, Millis(1000)).error, IoError::kDisconnected);
  EXPECT_EQ(controller.SetFeature(Bytes{0x0B, 0x01}, Millis(1000)).error, IoError::kDisconnected);
  HidAttributes attributes;
  EXPECT_FALSE(controller.GetAttributes(attributes));
  IoError error = IoError::kNone;
  // Reopening a path whose device has left also reports kDisconnected.
  EXPECT_FALSE(platform.OpenHid(kReceiverCol02, HidShare::kShared, &error).IsOpen());
  EXPECT_EQ(error, IoError::kDisconnected);
}

TEST_F(LinuxPlatformTest, BootloaderControlAndBulkTransfers) {
  std::atomic<bool> silent{false};
  // Answers per URB. A control request with code 0x05 stalls. A control request with request type
  // 0xA1 gets 6 bytes. Reads of endpoint 0x81 get 3 bytes, or never complete while `silent` is
  // set.
  UsbfsModel usbfs(testbed_, Testbed::UsbfsNode(PipeBootloader()), [&](const UsbfsModel::Urb& urb) {
    UsbfsModel::Answer answer;
    if (urb.endpoint == 0 && urb.setup[1] == 0x05) answer.kind = answer.kStall;
    if (urb.endpoint == 0 && urb.setup[0] == 0xA1)
      answer.in_data = {0x00, 0x10, 0x00, 0x00, 0x02, 0x00};
    if (urb.endpoint == 0x81) {
      if (silent) answer.kind = answer.kNever;
      answer.in_data = {0x12, 0x01, 0x55};
    }
    return answer;
  });
  testbed_.Plug(PipeBootloader());
  testbed_.Plug(AtmelBootloader());
  LinuxPlatform platform(clock_);
  EXPECT_THAT(platform.EnumerateInterfaces(InterfaceClass::kUsbDevice),
              UnorderedElementsAre(kPipePath, kAtmelPath));

  IoError error = IoError::kIo;
  UsbDevice device = platform.OpenUsb(kPipePath, &error);
  ASSERT_TRUE(device.IsOpen());
  EXPECT_EQ(error, IoError::kNone);
  UsbDeviceDescriptor descriptor;
  ASSERT_TRUE(device.GetDeviceDescriptor(descriptor));
  // The standard USB device descriptor: length 18, type 1, USB 0x0200 low byte first, max packet
  // 64. Then vendor 0x7A5E as 5E 7A, product 0xE08A, release 0x0100, string indices 1, 2 and 0 (no
  // serial), and one configuration.
  EXPECT_EQ(descriptor, (UsbDeviceDescriptor{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x5E, 0x7A, 0x8A, 0xE0,
                                             0x00, 0x01, 1, 2, 0, 1}));
  UsbInterfaceSettings settings;
  ASSERT_TRUE(device.QueryInterfaceSettings(settings));
  EXPECT_EQ(settings.interface_number, 0);
  EXPECT_EQ(settings.endpoint_count, 2);
  UsbPipe pipe;
  ASSERT_TRUE(device.QueryPipe(0, pipe));
  EXPECT_EQ(pipe.type, UsbPipeType::kBulk);
  EXPECT_EQ(pipe.pipe_id, 0x81);
  ASSERT_TRUE(device.QueryPipe(1, pipe));
  EXPECT_EQ(pipe.pipe_id, 0x02);
  // The device has only two endpoints, so pipe index 2 does not exist.
  EXPECT_FALSE(device.QueryPipe(2, pipe));

  const Millis timeout(2000);
  Bytes status(6);
  // Setup fields in the order request type, request, value, index, length.
  const IoResult in = device.ControlTransfer({0xA1, 0x03, 0, 0, 6}, status, timeout);
  EXPECT_EQ(in.bytes, 6u);
  EXPECT_EQ(status, (Bytes{0x00, 0x10, 0x00, 0x00, 0x02, 0x00}));
  Bytes command = {0x04, 0x00, 0xFF};
  EXPECT_EQ(device.ControlTransfer({0x21, 0x01, 0x0002, 0, 3}, command, timeout).bytes, 3u);
  Bytes none;
  // Request 0x05 stalls, per the answer function above.
  EXPECT_EQ(device.ControlTransfer({0x21, 0x05, 0, 0, 0}, none, timeout).error, IoError::kStall);

  const Bytes block(64, 0x5A);
  EXPECT_EQ(device.BulkWrite(0x02, block, timeout).bytes, 64u);
  Bytes answer(64);
  // A 64-byte read accepts a short transfer of 3 bytes.
  EXPECT_EQ(device.BulkRead(0x81, answer, timeout).bytes, 3u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 3), (Bytes{0x12, 0x01, 0x55}));

  // An IN transfer that never completes is cancelled and reaped within the time-out; the next
  // one works.
  silent = true;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(device.BulkRead(0x81, answer, Millis(100)).error, IoError::kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - start, Millis(1000));
  // Exactly one URB was discarded: the read that timed out.
  EXPECT_EQ(usbfs.Discarded(), 1u);
  silent = false;
  EXPECT_EQ(device.BulkRead(0x81, answer, timeout).bytes, 3u);

  const auto urbs = usbfs.Submitted();
  ASSERT_GE(urbs.size(), 4u);
  // Setup packets are little-endian: the length 6 becomes 06 00.
  EXPECT_EQ(urbs[0].setup, (Bytes{0xA1, 0x03, 0x00, 0x00, 0x00, 0x00, 0x06, 0x00}));
  EXPECT_EQ(urbs[0].in_length, 6u);
  // The value 0x0002 becomes 02 00. URB 2 is the stalled request, so the bulk write is URB 3.
  EXPECT_EQ(urbs[1].setup, (Bytes{0x21, 0x01, 0x02, 0x00, 0x00, 0x00, 0x03, 0x00}));
  EXPECT_EQ(urbs[1].out_data, command);
  EXPECT_EQ(urbs[3].endpoint, 0x02);
  EXPECT_EQ(urbs[3].out_data, block);
}

TEST_F(LinuxPlatformTest, AtmelBootloaderHasInterfaceZeroWithoutEndpoints) {
  UsbfsModel usbfs(testbed_, Testbed::UsbfsNode(AtmelBootloader()),
                   [](const UsbfsModel::Urb&) { return UsbfsModel::Answer{}; });
  testbed_.Plug(AtmelBootloader());
  LinuxPlatform platform(clock_);
  UsbDevice device = platform.OpenUsb(kAtmelPath);
  ASSERT_TRUE(device.IsOpen());
  // Pre-filled with nines, so the zeros checked below prove the query wrote both fields.
  UsbInterfaceSettings settings{9, 9};
  ASSERT_TRUE(device.QueryInterfaceSettings(settings));
  EXPECT_EQ(settings.interface_number, 0);
  EXPECT_EQ(settings.endpoint_count, 0);
  UsbPipe pipe;
  EXPECT_FALSE(device.QueryPipe(0, pipe));
  IoError error = IoError::kNone;
  // A path for an Atmel product that is not plugged in reports kDisconnected.
  EXPECT_FALSE(platform.OpenUsb(Usb("VID_03EB&PID_2FF3#1-9"), &error).IsOpen());
  EXPECT_EQ(error, IoError::kDisconnected);
}

// Runs `open` as an unprivileged user: root would pass every permission check. The file-system
// user ID is per thread and only changes what permission checks see.
template <typename Open>
IoError OpenAsNobody(Open open) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  // Only root switches: any other user already goes through the permission checks.
  if (root) ::setfsuid(kNobody);
  const IoError error = open();
  // Restores root's file-system ID so later tests on this thread are unaffected.
  if (root) ::setfsuid(0);
  return error;
}

TEST_F(LinuxPlatformTest, NodesWithoutPermissionReadAsAccessDenied) {
  UsbfsModel usbfs(testbed_, Testbed::UsbfsNode(AtmelBootloader()),
                   [](const UsbfsModel::Urb&) { return UsbfsModel::Answer{}; });
  testbed_.Plug(AtmelBootloader());
  testbed_.Plug(Puck(false));
  LinuxPlatform platform(clock_);
  ASSERT_TRUE(platform.OpenUsb(kAtmelPath).IsOpen());  // libusb has seen the device by now

  // The testbed must stay reachable for an unprivileged user, umockdev's ioctl sockets included;
  // only the two nodes refuse.
  const std::string root = testbed_.RootDir();
  // The testbed root must be traversable by the unprivileged user, so that a refusal can only come
  // from the two nodes.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/ioctl"))
    std::filesystem::permissions(entry.path(), std::filesystem::perms::all);
  // Removes every permission from the Puck's hidraw node and from the Atmel bootloader's usbfs
  // node.
  ASSERT_EQ(::chmod((root + "/dev/hidraw2").c_str(), 0), 0);
  ASSERT_EQ(::chmod((root + Testbed::UsbfsNode(AtmelBootloader())).c_str(), 0), 0);
  // A refused open must report kAccessDenied, not kDisconnected or a generic error.
  EXPECT_EQ(OpenAsNobody([&] {
              IoError error = IoError::kNone;
              EXPECT_FALSE(platform.OpenHid(kPuck, HidShare::kShared, &error).IsOpen());
              return error;
            }),
            IoError::kAccessDenied);
  EXPECT_EQ(OpenAsNobody([&] {
              IoError error = IoError::kNone;
              EXPECT_FALSE(platform.OpenUsb(kAtmelPath, &error).IsOpen());
              return error;
            }),
            IoError::kAccessDenied);
}

}  // namespace
}  // namespace halvorn

namespace halvorn {
namespace {

std::string ListFromTheProgram() {
  std::string output;
  // Only stdout is captured, so the list can be compared exactly, and the program must exit with
  // status 0.
  EXPECT_EQ(test::RunCommand(HALVORN_EXECUTABLE " --list 2>/dev/null", output), 0) << output;
  return output;
}

// The real program, started inside the testbed (it inherits the preload and the testbed), lists
// what the testbed holds.
TEST_F(LinuxPlatformTest, TheProgramListsTheTestbedsDevices) {
  testbed_.Plug(Receiver(false));
  testbed_.Plug(Puck(false));  // no manufacturer string: the probe refuses it
  testbed_.Plug(AtmelBootloader());
  // A bootloader on the bus hides everything, as on a real system.
  EXPECT_EQ(ListFromTheProgram(), "");
  testbed_.Unplug(AtmelBootloader());
  // Exactly one line is expected: index 0, vendor, product and release in hex, and the UTF-8
  // product name, with an optional bracketed image part. Puck is absent because the probe refuses
  // it.
  EXPECT_THAT(ListFromTheProgram(), ::testing::MatchesRegex("0 0x7A5E 0xE09F 0x0420 Sp\xC3\xA4"
                                                            "ce Receiver( \\[image [^]]*\\])?\n"));
}

}  // namespace
}  // namespace halvorn
