/*
 * Simulates an application-mode product's answer to a bootloader-switch feature report, accepting
 * only the exact bytes its interface type expects, and the bootloader's restart into the
 * application it holds.
 */
#include "platform/sim/sim_app_device.h"

#include <algorithm>
#include <initializer_list>

#include "platform/sim/sim_bus.h"

namespace halvorn::sim {
namespace {

// Length and every byte must match; a longer report with the right prefix fails.
bool Equals(std::span<const std::uint8_t> report, std::initializer_list<std::uint8_t> expected) {
  return report.size() == expected.size() &&
         std::equal(report.begin(), report.end(), expected.begin());
}

bool ReportsOwnCollectionOnly(std::uint16_t product_id) {
  for (int p : {0xE06F, 0xE071, 0xE09B, 0xE09C, 0xE09F})
    if (p == product_id) return true;
  return false;
}

}  // namespace

// The report is recorded before any check, even for an interface index out of range.
SimReply SimAppModeDevice::HidSetFeature(std::size_t interface_index,
                                         std::span<const std::uint8_t> report) {
  switch_reports_.emplace_back(report.begin(), report.end());
  const auto interfaces = Interfaces();
  if (interface_index >= interfaces.size()) return SimReply::Fail(IoError::kStall);
  const HidCaps& caps = interfaces[interface_index].caps;
  bool valid = false;
  // Only the vendor control collection (page FF0A, usage 01) and the generic desktop usage 08
  // collection can take a switch; any other interface always stalls.
  if (caps.usage_page == 0xFF0A && caps.usage == 0x01)
    valid = Equals(report, {0x41, 0x03, 0x01, 0x00, 0x00});
  else if (caps.usage_page == 0x01 && caps.usage == 0x08)
    valid = ReportsOwnCollectionOnly(identity_.product_id) ? Equals(report, {0x0B, 0x01})
                                                            : Equals(report, {0x0B, 0xA5});
  // refuse_switch is checked after validation, so a refused report is still recorded and a
  // malformed one stalls either way.
  if (!valid || refuse_switch) return SimReply::Fail(IoError::kStall);
  EnterBootloader();
  return SimReply::Done(report.size(), switch_answer_delay);
}

// The application runs only when a sealed identity exists and its vendor and product equal this
// device's; only then is the version taken from the image. Without a bus only the identity
// changes.
bool SimAppModeDevice::StartHeldApplication(const std::optional<ImageIdentity>& sealed,
                                            Millis bootloader_after, Millis application_after) {
  const bool runs = sealed && sealed->vendor_id == identity_.vendor_id &&
                    sealed->product_id == identity_.product_id;
  if (runs) identity_.version = sealed->version;
  if (bus() != nullptr)
    bus()->Restart(*this, Millis(10), runs ? application_after : bootloader_after);
  return runs;
}

}  // namespace halvorn::sim
