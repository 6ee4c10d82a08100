#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_list.h"

namespace halvorn {

// Options beyond the window. Started without arguments the program is just the window.
struct CommandLineOptions {
  bool help = false;
  bool version = false;
  bool list = false;
  std::optional<std::string> simulate;  // the --simulate device list, when given
  double sim_speed = 1.0;
};

// Parses argv[1...]. On a usage error returns false with a message in `error`.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLineOptions& options,
                      std::string& error);

std::string UsageText();
std::string VersionText();

// Prints the device list as the window would fill it: one line per entry with its index, vendor
// id, product id, version ("0x%04X" each) and product string. Returns the number of entries.
unsigned PrintDeviceList(CDeviceList& devices, std::ostream& out);

}  // namespace halvorn
