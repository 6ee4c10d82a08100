#pragma once

#include <cstdint>
#include <string>

#include "devices/device_list.h"
#include "upgrade/upgrade_status.h"

namespace halvorn {

// The feature reports that make a device in application mode restart in its bootloader:
//
// | interface                               | report (report ID first) | sent with            |
// |-----------------------------------------|--------------------------|----------------------|
// | E089 receiver, control interface (MI_00) | 41 03 01 00 00           | set feature, 4000 ms |
// | listed collection of E06F/E071/E09x     | 0B 01                    | set feature          |
// | any other application-mode interface    | 0B <confirmation byte>   | set feature          |
inline constexpr std::uint8_t kReceiverSwitchReport[] = {0x41, 0x03, 0x01, 0x00, 0x00};
inline constexpr std::uint8_t kSwitchReportId = 0x0B;
inline constexpr std::uint8_t kCollectionSwitchByte = 0x01;
// The devices of the last row restart only when the report carries this byte, so that a stray
// report 0x0B cannot throw them into their bootloader.
inline constexpr std::uint8_t kSwitchConfirmationByte = 0xA5;

// Tells the device at `index` of the list to restart in upgrade mode and records the index as the
// tracked device: from before the report goes out (a device may leave the bus before its answer
// arrives), put back when the device refuses and is still there. With `accept_receiver_outcome`
// the receiver's control interface counts as switched whatever its request's outcome (some
// firmware restarts before answering).
//
// An entry that is in upgrade mode already is only tracked.
//
// UPG_OK: the device took the report, or left the bus while its request was under way (it
//   restarted before its answer could reach us). Callers then search for the bootloader at
//   `index`; that search, not this call, decides whether the switch worked.
// UPG_E_INVALID: no such entry, or the device refused the report (or did not answer in time)
//   and is still there.
// UPG_E_DEVICE: the device could not be opened.
// With `expected_path`, an entry that no longer holds that path (the list was rebuilt and the slot
// now holds another device) answers UPG_E_INVALID and nothing is sent.
UpgradeStatus SwitchToUpgradeMode(CDeviceList& devices, std::int32_t index,
                                  bool accept_receiver_outcome,
                                  const std::string* expected_path = nullptr);

}  // namespace halvorn
