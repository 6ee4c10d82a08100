#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/seam/io_result.h"

namespace halvorn {

// Interface paths in the grammar the identification rules match, built from what udev knows:
//   \\?\HID#VID_7A5E&PID_E09F&MI_00&COL02#<instance>#{4d1e55b2-f16f-11cf-88cb-001111000030}
//   \\?\USB#VID_03EB&PID_2FF4#<instance>#{a5dcbf10-6530-11d2-901f-00c04fb951ed}
// "&MI_nn" appears only for a device with more than one interface, "&COLnn" (numbered from 01)
// only for an interface with more than one top-level collection: that is where Windows puts
// them. The instance part names the device's place on the bus, so a path stays the same for as
// long as the device stays plugged in.
struct HidPathParts {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::optional<std::uint8_t> interface_number;  // set for composite devices only
  std::optional<unsigned> collection_number;     // 1-based; set when there are several
  std::string instance;
};
std::string BuildHidPath(const HidPathParts& parts);
std::string BuildUsbPath(std::uint16_t vendor_id, std::uint16_t product_id,
                         std::string_view instance);

// Instance part of a HID collection's path: the USB interface's kernel name ("1-4.2:1.0") and the
// zero-based collection index, "1-4.2:1.0&0001".
std::string HidInstance(std::string_view usb_interface_name, std::size_t collection_index);

// Equality of paths the way the system compares them: letter case does not matter.
bool SamePathIgnoringCase(std::string_view a, std::string_view b);

// A sysfs attribute in hexadecimal text ("7a5e\n", "0420"); nullopt unless it is 1 to 4 hex digits
// with optional surrounding white space.
std::optional<std::uint16_t> ParseHexAttribute(std::string_view text);
// A sysfs attribute in decimal text (" 2\n", "001"); nullopt unless it is a number up to 65535.
std::optional<std::uint16_t> ParseDecimalAttribute(std::string_view text);

// UTF-8 from udev to the UTF-16 the seam hands out; a broken sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view text);

// System error numbers and libusb error codes mapped to the seam's small set. A device that is
// gone reads as kDisconnected, a refused open as kAccessDenied, a held device as kBusy, a stall
// as kStall; time-outs stay time-outs.
IoError IoErrorFromErrno(int error_number);
IoError IoErrorFromLibusb(int libusb_error);

}  // namespace halvorn
