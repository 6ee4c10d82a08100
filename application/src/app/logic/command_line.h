#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "devices/device_list.h"
#include "transport/seam/program_resources.h"
#include "upgrade/upgrade_journal.h"

namespace halvorn {

// Exit codes of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the operation failed
inline constexpr int kExitUsage = 2;   // the command line was wrong

// Options beyond the window. Started without arguments the program is just the window.
struct CommandLineOptions {
  bool help = false;
  bool version = false;
  bool list = false;
  bool json = false;                    // --list and --upgrade write JSON on stdout
  std::optional<std::string> simulate;  // the --simulate device list, when given
  std::optional<int> upgrade_index;     // --upgrade INDEX
  bool recover = false;                 // finish an interrupted upgrade
  bool dfu_file_tool = false;           // open the DFU file tool's window
  std::optional<std::string> make_dfu;  // --make-dfu FILE.s19, with the three numbers below
  std::optional<std::uint16_t> dfu_vendor, dfu_product, dfu_release;
  std::optional<double> sim_speed;
};

// Parses argv[1...]. On a usage error (unknown, repeated, malformed or conflicting options)
// returns false with a message in `error`.
bool ParseCommandLine(const std::vector<std::string>& args, CommandLineOptions& options,
                      std::string& error);

// A number of the command line's --vid, --pid and --release: decimal, 0x hexadecimal or 0 octal,
// the whole text, at most 0xFFFF. Unlike the dialog, anything else is refused: a script that
// passes a wrong value must not get a file for id 0 or 0xFFFF.
std::optional<std::uint16_t> ParseIdNumber(const std::string& text);

std::string UsageText();

// The DFU file tool's Generate on the command line: the tool's message on `out` (success) or
// `err` (failure); answers kExitOk only on success.
int RunMakeDfu(const CommandLineOptions& options, std::ostream& out, std::ostream& err);
std::string VersionText();

// The identity and product string of device-list entry `index`, as the window's list shows them;
// false when either cannot be read (the window's list then leaves the entry out).
bool DescribeListEntry(CDeviceList& devices, unsigned index, DescriptorIdentity& identity,
                       std::u16string& product);

// Prints the entries of the device list that DescribeListEntry can read, each with its index in
// the list (the index --upgrade and the upgrade engine take): one line per entry with its index,
// vendor id, product id, version ("0x%04X" each) and product string (control characters
// escaped), followed, when the program carries an image for the device, by
// "[image ID: VID PID VERSION]"; then what the journal says of an interrupted upgrade. With `json`,
// one JSON array of device objects instead. Why nothing is listed goes to `err`. Returns the number
// of entries printed.
unsigned PrintDeviceList(CDeviceList& devices, const ProgramResources& resources, bool json,
                         std::ostream& out, std::ostream& err,
                         const UpgradeJournal* journal = nullptr);

}  // namespace halvorn
