#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/hidraw_connection.h"

struct udev_device;

namespace halvorn {

// A hidraw node of a USB HID interface, described as the interfaces Windows would show for it:
// one per top-level collection.
struct HidrawNode {
  std::string syspath;
  std::string location;  // port chain of the USB device, "1-2.3"
  std::vector<HidCollectionNode> collections;
};

// A USB device as an interface of the USB device class.
struct UsbDeviceNode {
  std::string syspath;
  std::string path;
  std::string location;  // port chain, "1-2.3"
  std::uint8_t bus = 0;
  std::uint8_t address = 0;
};

// Reads what udev and sysfs know about a hidraw device. Nullopt for a node that is not on USB
// (Windows names those by a bus GUID and never lists them), that lacks its attributes, or whose
// report descriptor does not parse.
std::optional<HidrawNode> DescribeHidraw(udev_device* hidraw);
std::optional<UsbDeviceNode> DescribeUsbDevice(udev_device* usb_device);

// The device address of a USB device from its udev properties ("DEVNUM"), which remove events
// still carry; nullopt when absent. Tells one plug-in from the next on the same port.
std::optional<std::uint8_t> UsbDeviceAddress(udev_device* usb_device);

}  // namespace halvorn
