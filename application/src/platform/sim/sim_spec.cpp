/*
 * Turns a comma-separated device list into simulated devices. ParseSimulationSpec splits the text
 * on commas and hands each piece to ParseOne. ParseOne splits a piece on colons and builds a plain
 * HID device, a plain USB device, or a modelled product looked up by product id. MakeProductDevice
 * tries each product family's maker in a fixed order before falling back to a generic
 * application-mode model. Every number goes through ParseHex16, and an error comes back as text
 * that the outer loop prefixes with the offending piece.
 */
#include "platform/sim/sim_spec.h"

#include <charconv>

#include "platform/sim/sim_app_device.h"
#include "platform/sim/sim_atmel_dfu.h"
#include "platform/sim/sim_pipe_receiver.h"
#include "platform/sim/sim_products.h"
#include "platform/sim/sim_report_protocol.h"
#include "platform/sim/sim_secure_dfu.h"
#include "platform/sim/sim_two_image.h"

namespace halvorn::sim {
namespace {

// Always returns at least one part. An empty text gives one empty part, and "a,,b" gives "a", "",
// "b", so empty pieces reach the callers and fail there rather than being skipped.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

bool ParseHex16(std::string_view text, std::uint16_t& value) {
  // The prefix is stripped only when something follows it, so "0x" alone stays two characters and
  // then fails because from_chars stops at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  // At most four hex digits, so the parsed value always fits in 16 bits and the cast below never
  // truncates; "12345" is refused rather than wrapped.
  if (text.empty() || text.size() > 4) return false;
  unsigned parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed, 16);
  // The whole text must be consumed: "12g" parses 0x12 but leaves the 'g', so it fails.
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  value = static_cast<std::uint16_t>(parsed);
  return true;
}

std::u16string Widen(std::string_view text) {
  // Product texts on the command line are taken as Latin-1; that covers what a test needs.
  std::u16string wide;
  // Each byte becomes one code unit of the same value. Going through unsigned char keeps 0xE9 as
  // U+00E9 instead of a sign-extended value.
  for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return wide;
}

bool ParseHid(const std::vector<std::string_view>& fields,
              std::shared_ptr<SimDevice>& device, std::string& error) {
  SimHidIdentity identity;
  if (fields.size() < 4 || !ParseHex16(fields[1], identity.vendor_id) ||
      !ParseHex16(fields[2], identity.product_id) || !ParseHex16(fields[3], identity.version)) {
    error = "expected hid:VID:PID:VERSION";
    return false;
  }
  SimCollection collection;
  identity.product = u"HID device";
  identity.manufacturer = u"Unknown";
  // Options may come in any order, and a repeated option overwrites the earlier one; "mi=1:mi=2"
  // ends with interface 2.
  for (std::size_t i = 4; i < fields.size(); ++i) {
    const auto eq = fields[i].find('=');
    const std::string_view key = fields[i].substr(0, eq);
    const std::string_view value =
        eq == std::string_view::npos ? std::string_view() : fields[i].substr(eq + 1);
    std::uint16_t number = 0;
    // Values are hexadecimal like every number, so "mi=10" is interface 16; a value over 0xFF
    // falls through to the error.
    if (key == "mi" && ParseHex16(value, number) && number <= 0xFF) {
      collection.interface_number = number;
    } else if (key == "col" && ParseHex16(value, number) && number >= 1 && number <= 0xFF) {
      collection.collection = number;
    } else if (key == "usage") {
      const auto parts = Split(value, '/');
      if (parts.size() != 2 || !ParseHex16(parts[0], collection.usage_page) ||
          !ParseHex16(parts[1], collection.usage)) {
        error = "expected usage=PAGE/USAGE";
        return false;
      }
    } else if (key == "product" && eq != std::string_view::npos) {
      identity.product = Widen(value);
    } else {
      error = "unknown or malformed option '" + std::string(fields[i]) + "'";
      return false;
    }
  }
  // Every HID device built here gets exactly one collection, with a 2-byte feature report.
  collection.feature_length = 2;
  identity.collections = {collection};
  device = std::make_shared<SimHidDevice>(std::move(identity));
  return true;
}

bool ParseOne(std::string_view spec, std::shared_ptr<SimDevice>& device, std::string& error) {
  const auto fields = Split(spec, ':');
  if (fields[0] == "hid") return ParseHid(fields, device, error);
  if (fields[0] == "usb") {
    std::uint16_t vid = 0, pid = 0;
    if (fields.size() != 3 || !ParseHex16(fields[1], vid) || !ParseHex16(fields[2], pid)) {
      error = "expected usb:VID:PID";
      return false;
    }
    device = std::make_shared<SimUsbDevice>(vid, pid);
    return true;
  }
  // Colons with an unknown kind are an error; only a single field is read as a product id.
  if (fields.size() != 1) {
    error = "unknown device kind '" + std::string(fields[0]) + "'";
    return false;
  }
  // "E088@0102" gives product id 0xE088 and version 0x0102; "E088" alone takes the product's
  // default version, and "E088@" fails on the empty version.
  const auto at = spec.find('@');
  std::uint16_t pid = 0;
  if (!ParseHex16(spec.substr(0, at), pid)) {
    error = "expected PID[@VERSION]";
    return false;
  }
  const SimProduct* product = FindSimProduct(pid);
  if (product == nullptr) {
    error = "no model for product id " + std::string(spec.substr(0, at));
    return false;
  }
  std::uint16_t version = product->default_version;
  if (at != std::string_view::npos && !ParseHex16(spec.substr(at + 1), version)) {
    error = "expected a hexadecimal version after '@'";
    return false;
  }
  // FindSimProduct has already succeeded, so MakeProductDevice reaches at least its generic
  // fallback and does not return null here.
  device = MakeProductDevice(pid, version);
  return true;
}

}  // namespace

std::shared_ptr<SimDevice> MakeProductDevice(std::uint16_t product_id, std::uint16_t version) {
  // Each family maker returns null for ids it does not model, so the first claim wins and this
  // order decides the model. Only ids that no family claims reach the generic application-mode
  // model.
  if (auto atmel = MakeAtmelFamilyDevice(product_id, version)) return atmel;
  if (auto package = MakeSecureDfuProduct(product_id, version)) return package;
  if (auto receiver = MakePipeReceiver(product_id, version)) return receiver;
  if (auto report = MakeReportProtocolProduct(product_id, version)) return report;
  if (auto two_image = MakeTwoImageProduct(product_id, version)) return two_image;
  const SimProduct* product = FindSimProduct(product_id);
  if (product == nullptr) return nullptr;
  return std::make_shared<SimAppModeDevice>(ProductIdentity(*product, version));
}

bool ParseSimulationSpec(std::string_view text, std::vector<std::shared_ptr<SimDevice>>& devices,
                         std::string& error) {
  // Cleared first so that entries from an earlier call never mix with the new list.
  devices.clear();
  if (text.empty()) {
    error = "empty device list";
    return false;
  }
  // Every piece must parse, including an empty one; "E088," fails on its trailing empty spec.
  for (std::string_view spec : Split(text, ',')) {
    std::shared_ptr<SimDevice> device;
    if (!ParseOne(spec, device, error)) {
      error = "invalid simulated device '" + std::string(spec) + "': " + error;
      // All or nothing: devices already built from earlier pieces are dropped.
      devices.clear();
      return false;
    }
    devices.push_back(std::move(device));
  }
  return true;
}

}  // namespace halvorn::sim
