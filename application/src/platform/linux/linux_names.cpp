/*
 * Builds Windows-shaped HID and USB interface paths from IDs, an instance string and a class GUID,
 * and compares such paths ignoring ASCII case. It parses hex and decimal attribute text into
 * 16-bit values, rejecting empty, over-long or non-digit input. It also converts UTF-8 to UTF-16,
 * putting U+FFFD in place of each bad sequence. Finally, it maps errno values and libusb error
 * codes onto IoError, with kIo for anything unlisted.
 */
#include "platform/linux/linux_names.h"

#include <libusb.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "transport/seam/platform.h"

namespace halvorn {
namespace {

constexpr std::string_view kPathPrefix = "\\\\?\\";
constexpr char16_t kReplacementCharacter = 0xFFFD;

// Lets attribute text that ends in a newline parse.
std::string_view TrimSpace(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

}  // namespace

// Vendor 0x1A2B, product 0x00C1, interface 1 and collection 2 give
// \\?\HID#VID_1A2B&PID_00C1&MI_01&COL02#<instance>#<class GUID>. The MI and COL parts are left out
// when their optional values are absent.
std::string BuildHidPath(const HidPathParts& parts) {
  char ids[48];
  std::snprintf(ids, sizeof ids, "HID#VID_%04X&PID_%04X", parts.vendor_id, parts.product_id);
  std::string path = std::string(kPathPrefix) + ids;
  if (parts.interface_number) {
    char text[8];
    std::snprintf(text, sizeof text, "&MI_%02X", static_cast<unsigned>(*parts.interface_number));
    path += text;
  }
  if (parts.collection_number) {
    char text[16];
    std::snprintf(text, sizeof text, "&COL%02u", *parts.collection_number);
    path += text;
  }
  return path + "#" + parts.instance + "#" + kHidInterfaceClass.ToString();
}

std::string BuildUsbPath(std::uint16_t vendor_id, std::uint16_t product_id,
                         std::string_view instance) {
  char ids[48];
  std::snprintf(ids, sizeof ids, "USB#VID_%04X&PID_%04X#", vendor_id, product_id);
  return std::string(kPathPrefix) + ids + std::string(instance) + "#" +
         kUsbDeviceInterfaceClass.ToString();
}

// Appends the index as four decimal digits: name plus index 3 gives name&0003.
std::string HidInstance(std::string_view usb_interface_name, std::size_t collection_index) {
  char index[16];
  std::snprintf(index, sizeof index, "&%04zu", collection_index);
  return std::string(usb_interface_name) + index;
}

// Compares byte by byte with ASCII upper-casing; strings of different lengths never match.
bool SamePathIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Accepts 1 to 4 hex digits without a 0x prefix, so the value always fits 16 bits. For example,
// "1a2B\n" gives 0x1A2B.
std::optional<std::uint16_t> ParseHexAttribute(std::string_view text) {
  text = TrimSpace(text);
  if (text.empty() || text.size() > 4) return std::nullopt;
  std::uint16_t value = 0;
  for (char c : text) {
    const int digit = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                                  : -1;
    if (digit < 0) return std::nullopt;
    value = static_cast<std::uint16_t>(value * 16 + digit);
  }
  return value;
}

std::optional<std::uint16_t> ParseDecimalAttribute(std::string_view text) {
  text = TrimSpace(text);
  // Five digits can reach 99999, so the sum is kept in 32 bits and "65536" is rejected by the
  // range check below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    std::uint32_t code = 0;
    std::uint32_t minimum = 0;
    // The lead byte gives the sequence length, its payload bits and the smallest code point that
    // length may encode.
    if (lead < 0x80) {
      length = 1, code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1Fu, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0Fu, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07u, minimum = 0x10000;
    } else {
      // A stray continuation byte, or a lead of F8 or above, costs one replacement character per
      // byte.
      out.push_back(kReplacementCharacter);
      ++i;
      continue;
    }
    std::size_t taken = 1;
    // Stops at the end of the text or at a byte that is not a continuation. Since `i` advances
    // only over bytes taken, that byte starts the next sequence.
    while (taken < length && i + taken < text.size() &&
           (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3Fu);
      ++taken;
    }
    i += taken;
    // Rejects truncated, overlong, out-of-range and surrogate code points. C0 80 decodes to 0,
    // which is below 0x80, so it becomes U+FFFD; C3 A9 gives 0xE9 and passes.
    if (taken < length || code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      out.push_back(kReplacementCharacter);
    } else if (code >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into high 0xD83D (0xF600 >> 10 = 0x3D) and low 0xDE00
      // (0xF600 & 0x3FF = 0x200).
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
  }
  return out;
}

IoError IoErrorFromErrno(int error_number) {
  // Zero gives kNone; every errno not listed falls to kIo.
  switch (error_number) {
    case 0:
      return IoError::kNone;
    case ENODEV:
    case ENOENT:
    case ESHUTDOWN:
      return IoError::kDisconnected;
    case EACCES:
    case EPERM:
      return IoError::kAccessDenied;
    case EBUSY:
      return IoError::kBusy;
    case ETIMEDOUT:
      return IoError::kTimeout;
    // hidraw passes the USB core's answer through: EPIPE is the device stalling the request.
    case EPIPE:
      return IoError::kStall;
    default:
      return IoError::kIo;
  }
}

IoError IoErrorFromLibusb(int libusb_error) {
  // Any non-negative value, whether success or a byte count, means no error.
  if (libusb_error >= 0) return IoError::kNone;
  switch (libusb_error) {
    case LIBUSB_ERROR_TIMEOUT:
      return IoError::kTimeout;
    case LIBUSB_ERROR_PIPE:
      return IoError::kStall;
    case LIBUSB_ERROR_NO_DEVICE:
      return IoError::kDisconnected;
    case LIBUSB_ERROR_ACCESS:
      return IoError::kAccessDenied;
    case LIBUSB_ERROR_BUSY:
      return IoError::kBusy;
    default:
      return IoError::kIo;
  }
}

}  // namespace halvorn
