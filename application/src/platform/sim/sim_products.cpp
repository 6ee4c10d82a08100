/*
 * Builds the simulated identities of the modelled devices: a fixed product table, a per-product
 * list of HID collections, and the interface records a SimDevice reports. ProductIdentity joins a
 * table row with the collection list for its product ID. HidInterfaces then turns each collection
 * into one SimInterface whose path core comes from HidPathCore, so a two-collection device shows
 * as two interfaces sharing attributes and strings. HidBootloaderInterfaces feeds a single
 * vendor-defined collection through the same path, while SimUsbDevice builds one plain USB
 * interface with a hand-packed device descriptor.
 */
#include "platform/sim/sim_products.h"

#include <cstdio>

namespace halvorn::sim {
namespace {

// Usage pages and usages the maker's collections use.
constexpr std::uint16_t kGenericDesktop = 0x01;
constexpr std::uint16_t kMultiAxisController = 0x08;
constexpr std::uint16_t kConsumer = 0x0C;
constexpr std::uint16_t kConsumerControl = 0x01;
constexpr std::uint16_t kCorePage = 0xFF08;     // core-part channel of the two-part devices
constexpr std::uint16_t kControlPage = 0xFF0A;  // control interface of the E089 receiver

// Report lengths (report ID byte included). The switch into the bootloader is a 2-byte feature
// report on the motion collection, a 5-byte one on the receiver's control interface.
constexpr SimCollection kMotionOnly{-1, 0, kGenericDesktop, kMultiAxisController, 13, 0, 2};

// Fields are given in SimCollection order: interface number, collection, usage page, usage, then
// input, output and feature lengths. Any product ID not listed here, including most of the table
// in SimProducts, gets only kMotionOnly, whose -1 and 0 leave both the "&MI_" and "&COL" parts out
// of its path.
std::vector<SimCollection> CollectionsOf(std::uint16_t product_id) {
  switch (product_id) {
    case 0xE088:
    case 0xE08B:
    case 0xE08E:
    case 0xE08F:
      // The core channel exists on every firmware; only from 0x120 on is it listed. Both
      // collections carry output report 0x0E (32 bytes) and feature reports 0x0D (4 bytes) and
      // 0x0B, so that the core part can be written through either.
      return {{0, 1, kGenericDesktop, kMultiAxisController, 13, 32, 4},
              {0, 2, kCorePage, 0x01, 33, 32, 4}};
    // Two interfaces, each with one collection: the control interface 0 path ends in "&MI_00", the
    // motion interface in "&MI_01", and neither gets a "&COL" part because both collection numbers
    // are 0.
    case 0xE089:
      return {{0, 0, kControlPage, 0x01, 65, 65, 5},
              {1, 0, kGenericDesktop, kMultiAxisController, 13, 0, 2}};
    // These three products list the same two collections and differ only in interface number (0, 5
    // or -1), which changes only the "&MI_" part of the path.
    case 0xE09F:
      return {{0, 1, kConsumer, kConsumerControl, 3, 0, 0},
              {0, 2, kGenericDesktop, kMultiAxisController, 13, 0, 2}};
    case 0xE09B:
      return {{5, 1, kConsumer, kConsumerControl, 3, 0, 0},
              {5, 2, kGenericDesktop, kMultiAxisController, 13, 0, 2}};
    // With interface -1 no "&MI_" part is written, e.g. collection 2 gives
    // "HID#VID_7A5E&PID_E09C&COL02".
    case 0xE09C:
      return {{-1, 1, kConsumer, kConsumerControl, 3, 0, 0},
              {-1, 2, kGenericDesktop, kMultiAxisController, 13, 0, 2}};
    default:
      return {kMotionOnly};
  }
}

}  // namespace

// The buffer fits the longest form: 21 characters for the VID/PID part, plus 6 for "&MI_nn" and 6
// for "&COLnn", plus the terminator.
std::string HidPathCore(std::uint16_t vendor_id, std::uint16_t product_id, const SimCollection& c) {
  char text[64];
  int n = std::snprintf(text, sizeof text, "HID#VID_%04X&PID_%04X", vendor_id, product_id);
  // Masking with 0xFF keeps each suffix at two hex digits; n is advanced so the "&COL" part lands
  // after "&MI_".
  if (c.interface_number >= 0)
    n += std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "&MI_%02X",
                       c.interface_number & 0xFF);
  // Only a positive collection number gets a suffix; 0 means a single collection.
  if (c.collection > 0)
    std::snprintf(text + n, sizeof text - static_cast<std::size_t>(n), "&COL%02X",
                  c.collection & 0xFF);
  return text;
}

// One interface per collection, in list order; an identity with no collections yields no
// interfaces.
std::vector<SimInterface> HidInterfaces(const SimHidIdentity& identity) {
  std::vector<SimInterface> interfaces;
  for (const SimCollection& c : identity.collections) {
    SimInterface i;
    i.interface_class = InterfaceClass::kHid;
    i.path_core = HidPathCore(identity.vendor_id, identity.product_id, c);
    i.attributes = {identity.vendor_id, identity.product_id, identity.version};
    i.caps = {c.usage_page, c.usage, c.input_length, c.output_length, c.feature_length};
    i.product = identity.product;
    i.manufacturer = identity.manufacturer;
    interfaces.push_back(std::move(i));
  }
  return interfaces;
}

// Interface -1 and collection 0 give the bare path "HID#VID_xxxx&PID_yyyy", and the feature length
// of 0 means the collection takes no feature reports.
std::vector<SimInterface> HidBootloaderInterfaces(std::uint16_t vendor_id, std::uint16_t product_id,
                                                  const std::u16string& manufacturer) {
  constexpr std::uint16_t kReportLength = 64 + 1;  // with the report ID byte
  return HidInterfaces({vendor_id,
                        product_id,
                        0x0100,
                        u"Halvorn Bootloader",
                        manufacturer,
                        {{-1, 0, 0xFF00, 0x01, kReportLength, kReportLength, 0}}});
}

// The path core has no "&MI_" or "&COL" part, since the device has exactly one interface record.
SimUsbDevice::SimUsbDevice(std::uint16_t vendor_id, std::uint16_t product_id,
                           std::uint16_t release) {
  char core[40];
  std::snprintf(core, sizeof core, "USB#VID_%04X&PID_%04X", vendor_id, product_id);
  // Multi-byte descriptor fields are packed low byte first, so vendor 0x7A5E becomes the bytes
  // 0x5E, 0x7A.
  interface_.interface_class = InterfaceClass::kUsbDevice;
  interface_.path_core = core;
  // bLength, bDescriptorType, bcdUSB 2.00, class/subclass/protocol 0, bMaxPacketSize0 64, ids,
  // bcdDevice, string indexes, one configuration.
  interface_.descriptor = {18,
                           1,
                           0x00,
                           0x02,
                           0,
                           0,
                           0,
                           64,
                           static_cast<std::uint8_t>(vendor_id),
                           static_cast<std::uint8_t>(vendor_id >> 8),
                           static_cast<std::uint8_t>(product_id),
                           static_cast<std::uint8_t>(product_id >> 8),
                           static_cast<std::uint8_t>(release),
                           static_cast<std::uint8_t>(release >> 8),
                           1,
                           2,
                           0,
                           1};
  interface_.settings = {0, 0};
}

// A function-local static built once on first call; FindSimProduct hands out pointers into it,
// which stay valid for the rest of the program.
const std::vector<SimProduct>& SimProducts() {
  static const std::vector<SimProduct> products = {
      {0x5E3B, 0xE05D, 0x0430, u"Halvorn Drift"},
      {0x5E3B, 0xE05E, 0x0430, u"Halvorn Drift Plus"},
      {0x5E3B, 0xE05F, 0x0430, u"Halvorn Drift Wireless"},
      {0x5E3B, 0xE062, 0x0430, u"Halvorn Drift Pro"},
      {0x7A5E, 0xE065, 0x0440, u"Halvorn Orbit"},
      {0x7A5E, 0xE068, 0x0440, u"Halvorn Orbit Pro"},
      {0x7A5E, 0xE06A, 0x0440, u"Halvorn Orbit Studio"},
      {0x7A5E, 0xE06C, 0x0430, u"Halvorn Orbit Lite"},
      {0x7A5E, 0xE06F, 0x0500, u"Halvorn Pilot"},
      {0x7A5E, 0xE071, 0x0500, u"Halvorn Pilot Pro"},
      {0x7A5E, 0xE073, 0x0095, u"Halvorn Pilot Studio"},
      {0x7A5E, 0xE087, 0x0104, u"Halvorn Corvane"},
      {0x7A5E, 0xE088, 0x0121, u"Halvorn Vector"},
      {0x7A5E, 0xE089, 0x0105, u"Halvorn Vector Wireless"},
      {0x7A5E, 0xE08B, 0x0110, u"Halvorn Vector Pro"},
      {0x7A5E, 0xE08C, 0x0107, u"Halvorn Compass"},
      {0x7A5E, 0xE08D, 0x0107, u"Halvorn Compass Pro"},
      {0x7A5E, 0xE08E, 0x0110, u"Halvorn Vector Studio"},
      {0x7A5E, 0xE08F, 0x0110, u"Halvorn Vector Studio Pro"},
      {0x7A5E, 0xE09B, 0x0150, u"Halvorn Universal Receiver"},
      {0x7A5E, 0xE09C, 0x0200, u"Halvorn Pilot Wireless"},
      {0x7A5E, 0xE09F, 0x0201, u"Halvorn Orbit Wireless"},
  };
  return products;
}

// Linear search on the product ID alone, ignoring the vendor; the first match wins, and an
// unlisted ID gives nullptr.
const SimProduct* FindSimProduct(std::uint16_t product_id) {
  for (const SimProduct& p : SimProducts())
    if (p.product_id == product_id) return &p;
  return nullptr;
}

// The version argument replaces the row's default_version, the manufacturer keeps the
// SimHidIdentity default, and the collections follow the product ID through CollectionsOf.
SimHidIdentity ProductIdentity(const SimProduct& product, std::uint16_t version) {
  SimHidIdentity identity;
  identity.vendor_id = product.vendor_id;
  identity.product_id = product.product_id;
  identity.version = version;
  identity.product = product.name;
  identity.collections = CollectionsOf(product.product_id);
  return identity;
}

}  // namespace halvorn::sim
