/*
 * Describes udev devices as cache nodes. For a hidraw device it walks up to the hid, USB interface
 * and USB device parents. It reads the USB ids and the report descriptor, and gives each top-level
 * collection a path in the Windows-style grammar. For a USB device it yields that path plus the
 * bus and address libusb opens by. Any missing attribute or unparsable value makes the describe
 * function return nullopt, never a partial node.
 */
#include "platform/linux/udev_nodes.h"

#include <fcntl.h>
#include <libudev.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/hid_report_descriptor.h"
#include "platform/linux/linux_names.h"
#include "transport/seam/debug_log.h"

namespace halvorn {
namespace {

// The kernel keeps report descriptors up to this size (HID_MAX_DESCRIPTOR_SIZE).
constexpr std::size_t kMaxReportDescriptorSize = 4096;

// The value belongs to the udev device, so it is copied out.
std::optional<std::string> Attribute(udev_device* device, const char* name) {
  const char* value = udev_device_get_sysattr_value(device, name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Absent or not hex gives nullopt.
std::optional<std::uint16_t> HexAttribute(udev_device* device, const char* name) {
  const auto text = Attribute(device, name);
  return text ? ParseHexAttribute(*text) : std::nullopt;
}

// Bus and device numbers: the udev properties, which outlive the device in remove events, else
// the sysfs attributes.
std::optional<std::uint8_t> BusNumber(udev_device* device, const char* property,
                                      const char* attribute) {
  // A plain number with -1 for "none": an optional here trips a false maybe-uninitialized
  // warning of optimised builds.
  int value = -1;
  // The udev property is tried first, then the sysfs attribute when the property is missing or
  // unparsable.
  if (const char* text = udev_device_get_property_value(device, property))
    if (const auto parsed = ParseDecimalAttribute(text)) value = *parsed;
  if (value < 0)
    if (const auto attribute_text = Attribute(device, attribute))
      if (const auto parsed = ParseDecimalAttribute(*attribute_text)) value = *parsed;
  // Values above 255 are rejected, not truncated: "300" gives nullopt.
  if (value < 0 || value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

// Binary sysfs attributes have to be read as files: the attribute API stops at the first NUL.
std::optional<std::vector<std::uint8_t>> ReadReportDescriptor(udev_device* hid) {
  // Built from the hid parent's syspath, where the kernel exposes the descriptor.
  const std::string file = std::string(udev_device_get_syspath(hid)) + "/report_descriptor";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One byte beyond the maximum, so an oversized descriptor shows itself. If 4097 bytes arrive,
  // the buffer fills, length exceeds the limit and the descriptor is rejected.
  std::vector<std::uint8_t> bytes(kMaxReportDescriptorSize + 1);
  std::size_t length = 0;
  for (;;) {
    const ssize_t got = ::read(fd, bytes.data() + length, bytes.size() - length);
    if (got < 0 && errno == EINTR) continue;
    // Zero marks end of file. Any error other than EINTR also ends the loop, keeping what was read
    // so far.
    if (got <= 0) break;
    length += static_cast<std::size_t>(got);
    if (length == bytes.size()) break;
  }
  ::close(fd);
  // An empty descriptor is rejected as well.
  if (length == 0 || length > kMaxReportDescriptorSize) return std::nullopt;
  bytes.resize(length);
  return bytes;
}

}  // namespace

std::optional<HidrawNode> DescribeHidraw(udev_device* hidraw) {
  const char* syspath = udev_device_get_syspath(hidraw);
  const char* devnode = udev_device_get_devnode(hidraw);
  // Parents are borrowed from the child: not unreferenced here.
  udev_device* hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
  udev_device* interface =
      udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_interface");
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_device");
  if (syspath == nullptr || devnode == nullptr || hid == nullptr || interface == nullptr ||
      usb == nullptr)
    return std::nullopt;

  const auto vendor = HexAttribute(usb, "idVendor");
  const auto product = HexAttribute(usb, "idProduct");
  const auto release = HexAttribute(usb, "bcdDevice");
  // bInterfaceNumber is hex text in sysfs. The parser accepts up to 0xFFFF, hence the 0xFF check
  // below.
  const auto interface_number = HexAttribute(interface, "bInterfaceNumber");
  // Parsed as decimal; when it is missing or unparsable, the device counts as having one
  // interface.
  const auto interface_count_text = Attribute(usb, "bNumInterfaces");
  const auto interface_count =
      interface_count_text ? ParseDecimalAttribute(*interface_count_text) : std::nullopt;
  if (!vendor || !product || !release || !interface_number || *interface_number > 0xFF) {
    DebugLog("hidraw %s: USB attributes missing\n", syspath);
    return std::nullopt;
  }
  const auto descriptor = ReadReportDescriptor(hid);
  HidReportDescriptorInfo info;
  if (!descriptor || !ParseHidReportDescriptor(*descriptor, info)) {
    DebugLog("hidraw %s: report descriptor unreadable or malformed\n", syspath);
    return std::nullopt;
  }

  HidCollectionNode common;
  common.syspath = syspath;
  common.devnode = devnode;
  common.attributes = HidAttributes{*vendor, *product, *release};
  if (const auto text = Attribute(usb, "product")) common.product = Utf8ToUtf16(*text);
  if (const auto text = Attribute(usb, "manufacturer")) common.manufacturer = Utf8ToUtf16(*text);
  common.uses_report_ids = info.uses_report_ids;
  // The read buffer is sized by the longest input report the descriptor declares.
  common.read_buffer_size = info.max_input_report_length;

  HidrawNode node;
  node.syspath = syspath;
  // The kernel names a USB device after its bus and port chain: stable across a restart on the
  // same port, unlike its device number.
  if (const char* port = udev_device_get_sysname(usb)) node.location = port;
  // Example: bNumInterfaces 2, interface 01, two top-level collections. The second collection gets
  // MI_01 and COL02 (i + 1), and its instance is built from the interface name and index 1.
  const bool composite = interface_count.value_or(1) > 1;
  const bool several = info.collections.size() > 1;
  const char* interface_name = udev_device_get_sysname(interface);
  for (std::size_t i = 0; i < info.collections.size(); ++i) {
    HidCollectionNode collection = common;
    collection.collection = info.collections[i];
    HidPathParts parts;
    parts.vendor_id = *vendor;
    parts.product_id = *product;
    if (composite) parts.interface_number = static_cast<std::uint8_t>(*interface_number);
    if (several) parts.collection_number = static_cast<unsigned>(i + 1);
    // A missing interface name leaves that part of the instance empty.
    parts.instance = HidInstance(interface_name != nullptr ? interface_name : "", i);
    collection.path = BuildHidPath(parts);
    node.collections.push_back(std::move(collection));
  }
  return node;
}

// The kernel name is used both as the path's instance and as the location, so both follow the port
// chain.
std::optional<UsbDeviceNode> DescribeUsbDevice(udev_device* usb_device) {
  const char* syspath = udev_device_get_syspath(usb_device);
  const char* name = udev_device_get_sysname(usb_device);
  const auto vendor = HexAttribute(usb_device, "idVendor");
  const auto product = HexAttribute(usb_device, "idProduct");
  const auto bus = BusNumber(usb_device, "BUSNUM", "busnum");
  const auto address = BusNumber(usb_device, "DEVNUM", "devnum");
  if (syspath == nullptr || name == nullptr || !vendor || !product || !bus || !address)
    return std::nullopt;
  return UsbDeviceNode{syspath, BuildUsbPath(*vendor, *product, name), name, *bus, *address};
}

// Properties only, with no sysfs fallback. An address above 255 gives nullopt.
std::optional<std::uint8_t> UsbDeviceAddress(udev_device* usb_device) {
  const char* text = udev_device_get_property_value(usb_device, "DEVNUM");
  const auto value = text ? ParseDecimalAttribute(text) : std::nullopt;
  if (!value || *value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

}  // namespace halvorn
