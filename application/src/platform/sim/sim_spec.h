#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/sim_device.h"

namespace halvorn::sim {

// Parses a device list for --simulate: SPEC[,SPEC...], where SPEC is
//   PID[@VERSION]                      a modelled product (default version per product)
//   hid:VID:PID:VERSION[:mi=N][:col=N][:usage=PAGE/USAGE][:product=TEXT]
//   usb:VID:PID                        a plain USB device
// Numbers are hexadecimal, with or without 0x. On failure returns false and says why in `error`.
bool ParseSimulationSpec(std::string_view text, std::vector<std::shared_ptr<SimDevice>>& devices,
                         std::string& error);

// The model of a product in application mode, at `version`.
std::shared_ptr<SimDevice> MakeProductDevice(std::uint16_t product_id, std::uint16_t version);

}  // namespace halvorn::sim
