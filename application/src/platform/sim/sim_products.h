#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/sim_device.h"

namespace halvorn::sim {

// One HID top-level collection of a simulated device.
struct SimCollection {
  int interface_number = -1;  // -1: single-interface device, no "&MI_nn" in its path
  int collection = 0;         // 0: single collection, no "&COLnn"
  std::uint16_t usage_page = 0x01;
  std::uint16_t usage = 0x08;
  std::uint16_t input_length = 7;
  std::uint16_t output_length = 0;
  std::uint16_t feature_length = 0;
};

// Description of a device as it shows itself in application mode.
struct SimHidIdentity {
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  std::uint16_t version = 0;
  std::u16string product;
  std::u16string manufacturer = u"Halvorn";
  std::vector<SimCollection> collections;
};

// The path middle of a HID collection, e.g. "HID#VID_7A5E&PID_E09F&MI_00&COL02".
std::string HidPathCore(std::uint16_t vendor_id, std::uint16_t product_id, const SimCollection& c);
std::vector<SimInterface> HidInterfaces(const SimHidIdentity& identity);
// A HID bootloader as the maker's report-based bootloaders show themselves: version 0x0100, one
// vendor-defined collection (0xFF00/0x01) with 64-byte input and output reports.
std::vector<SimInterface> HidBootloaderInterfaces(std::uint16_t vendor_id, std::uint16_t product_id,
                                                  const std::u16string& manufacturer);

// A HID device in application mode that answers no requests of its own. The family models build
// on it and add the requests they understand (the switch into the bootloader, data transfers).
class SimHidDevice : public SimDevice {
 public:
  explicit SimHidDevice(SimHidIdentity identity) : identity_(std::move(identity)) {}
  std::vector<SimInterface> Interfaces() const override { return HidInterfaces(identity_); }
  const SimHidIdentity& identity() const { return identity_; }

 protected:
  SimHidIdentity identity_;
};

// A plain USB device with no HID interface (for example a bootloader no model speaks for).
class SimUsbDevice : public SimDevice {
 public:
  SimUsbDevice(std::uint16_t vendor_id, std::uint16_t product_id, std::uint16_t release = 0);
  std::vector<SimInterface> Interfaces() const override { return {interface_}; }

 private:
  SimInterface interface_;
};

// The modelled products: how each application-mode product of the maker shows itself.
struct SimProduct {
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::uint16_t default_version;
  const char16_t* name;
};
const std::vector<SimProduct>& SimProducts();
const SimProduct* FindSimProduct(std::uint16_t product_id);
// The application-mode identity of a modelled product at a given version (collections included).
SimHidIdentity ProductIdentity(const SimProduct& product, std::uint16_t version);

}  // namespace halvorn::sim
