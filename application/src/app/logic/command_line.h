#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_list.h"
#include "transport/seam/program_resources.h"
#include "upgrade/upgrade_journal.h"

namespace halvorn {

// Options beyond the window. Started without arguments the program is just the window.
struct CommandLineOptions {
  bool help = false;
  bool version = false;
  bool list = false;
  std::optional<std::string> simulate;  // the --simulate device list, when given
  std::optional<int> upgrade_index;     // --upgrade INDEX
  bool recover = false;                 // finish an interrupted upgrade
  bool dfu_file_tool = false;           // open the DFU file tool's window
  std::optional<std::string> make_dfu;  // --make-dfu FILE.s19, with the three numbers below
  std::optional<std::string> dfu_vendor, dfu_product, dfu_release;
  double sim_speed = 1.0;
};

// Parses argv[1...]. On a usage error returns false with a message in `error`.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLineOptions& options,
                      std::string& error);

std::string UsageText();

// The DFU file tool's Generate on the command line: the tool's message on `out` (success) or
// `err` (failure); answers 0 only on success.
int RunMakeDfu(const CommandLineOptions& options, std::ostream& out, std::ostream& err);
std::string VersionText();

// Prints the device list as the window would fill it: one line per entry with its index, vendor
// id, product id, version ("0x%04X" each) and product string, followed, when the program carries
// an image for the device, by "[image ID: VID PID VERSION]"; then what the journal says of an
// interrupted upgrade. Returns the number of entries.
unsigned PrintDeviceList(CDeviceList& devices, const ProgramResources& resources, std::ostream& out,
                         const UpgradeJournal* journal = nullptr);

}  // namespace halvorn
