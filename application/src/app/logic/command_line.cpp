/*
 * Turns the program's arguments into CommandLineOptions and runs the small command-line actions.
 * ParseCommandLine looks each argument up in kOptionRules: a row with a flag sets that flag, and a
 * row with an apply function consumes the next argument and checks it. Once every argument is
 * read, Conflict checks how the options combine, unless help or version was asked. PrintDeviceList
 * enumerates the devices and describes each one through DescribeListEntry. It looks up a firmware
 * image the program carries for the device, prints text or JSON, and adds what the journal says of
 * an interrupted upgrade.
 */
#include "app/logic/command_line.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <set>
#include <string_view>

#include "app/logic/json_output.h"
#include "app/logic/main_dialog.h"
#include "app/logic/text_format.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/image_unpack.h"
#include "firmware/s19_dfu_file.h"
#include "upgrade/upgrade_recovery.h"
#include "version.h"

namespace halvorn {
namespace {

// The command line has no window to post to; a rebuild of the list is simply not needed there.
class IgnoreListChanges final : public DeviceListOwner {
 public:
  // Drops the notification. PrintDeviceList attaches this owner for its one enumeration and
  // detaches it again before the owner goes out of scope.
  void PostDeviceListChanged(std::uint32_t, std::intptr_t, std::intptr_t) override {}
};

// Below 1 the simulation would be slower than a device, and a tiny factor overflows the clock's
// durations. Beyond 500 a simulated device leaves the bus before the window thread has taken the
// switch command's answer into account, and upgrades fail for reasons no real device has.
constexpr double kMinSimSpeed = 1;
constexpr double kMaxSimSpeed = 500;

// Stores an option's value; false with `error` saying what the option needs when the value is
// malformed.
using Apply = bool (*)(CommandLineOptions& options, const std::string& value, std::string& error);

// Any text is stored; the spec is parsed only when AppServices::Create builds the simulated bus.
bool ApplySimulate(CommandLineOptions& options, const std::string& value, std::string&) {
  options.simulate = value;
  return true;
}

bool ApplyMakeDfu(CommandLineOptions& options, const std::string& value, std::string&) {
  options.make_dfu = value;
  return true;
}

bool ApplyUpgrade(CommandLineOptions& options, const std::string& value, std::string& error) {
  int index = -1;
  // from_chars for int accepts a leading minus, so "-3" parses and is then refused by index < 0.
  // "3x" stops short of the end and is refused as well.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), index);
  if (ec != std::errc() || end != value.data() + value.size() || index < 0) {
    error = "needs a device index (see --list)";
    return false;
  }
  options.upgrade_index = index;
  return true;
}

bool ApplySimSpeed(CommandLineOptions& options, const std::string& value, std::string& error) {
  double speed = 0;
  // from_chars for double reads "2.5" as 2.5, which passes. "0.5" fails the lower bound, and "inf"
  // parses but fails the upper bound.
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), speed);
  // NaN fails both comparisons.
  if (ec != std::errc() || end != value.data() + value.size() || !(speed >= kMinSimSpeed) ||
      !(speed <= kMaxSimSpeed)) {
    error = "needs a number from 1 to 500";
    return false;
  }
  options.sim_speed = speed;
  return true;
}

template <std::optional<std::uint16_t> CommandLineOptions::*field>
bool ApplyId(CommandLineOptions& options, const std::string& value, std::string& error) {
  // The result is stored even when it is empty, so a malformed value leaves the field unset.
  // Parsing then stops at once.
  options.*field = ParseIdNumber(value);
  if (!(options.*field)) error = "needs a number from 0 to 0xFFFF, not '" + value + "'";
  return (options.*field).has_value();
}

// An option either switches a flag or takes the next argument as its value.
struct OptionRule {
  // In every row of kOptionRules exactly one of flag and apply is non-null; ParseCommandLine tests
  // flag first.
  std::string_view name;
  bool CommandLineOptions::*flag;
  Apply apply;
};

// Every option, one line each.
constexpr OptionRule kOptionRules[] = {
    {"--help", &CommandLineOptions::help, nullptr},
    {"-h", &CommandLineOptions::help, nullptr},
    {"--version", &CommandLineOptions::version, nullptr},
    {"--list", &CommandLineOptions::list, nullptr},
    {"--recover", &CommandLineOptions::recover, nullptr},
    {"--json", &CommandLineOptions::json, nullptr},
    {"--dfu-file-tool", &CommandLineOptions::dfu_file_tool, nullptr},
    {"--simulate", nullptr, ApplySimulate},
    {"--sim-speed", nullptr, ApplySimSpeed},
    {"--upgrade", nullptr, ApplyUpgrade},
    {"--make-dfu", nullptr, ApplyMakeDfu},
    {"--vid", nullptr, ApplyId<&CommandLineOptions::dfu_vendor>},
    {"--pid", nullptr, ApplyId<&CommandLineOptions::dfu_product>},
    {"--release", nullptr, ApplyId<&CommandLineOptions::dfu_release>},
};

// Linear search over the table; returns null for any argument that is not an option's exact name.
const OptionRule* FindRule(std::string_view name) {
  for (const OptionRule& rule : kOptionRules)
    if (rule.name == name) return &rule;
  return nullptr;
}

// Options that ask for one thing to be done; at most one of them per run.
std::vector<std::string_view> ChosenActions(const CommandLineOptions& o) {
  // The push order decides which two names the conflict message quotes: --list with --recover
  // reports "--list and --recover exclude each other".
  std::vector<std::string_view> chosen;
  if (o.list) chosen.push_back("--list");
  if (o.upgrade_index) chosen.push_back("--upgrade");
  if (o.recover) chosen.push_back("--recover");
  if (o.make_dfu) chosen.push_back("--make-dfu");
  if (o.dfu_file_tool) chosen.push_back("--dfu-file-tool");
  return chosen;
}

// Options that are used together wrongly; empty when they fit.
std::string Conflict(const CommandLineOptions& o) {
  const std::vector<std::string_view> actions = ChosenActions(o);
  // Only the first two chosen actions are named, even when three are given.
  if (actions.size() > 1)
    return std::string(actions[0]) + " and " + std::string(actions[1]) + " exclude each other";
  if (o.sim_speed && !o.simulate) return "--sim-speed needs --simulate";
  if (o.simulate && (o.make_dfu || o.dfu_file_tool))
    return "--simulate does not apply to the DFU file tool";
  // These checks run in order and the first match wins. For example, --json with a complete
  // --make-dfu line is refused here, before the id checks are reached.
  if (o.json && !o.list && !o.upgrade_index && !o.recover)
    return "--json needs --list, --upgrade or --recover";
  const bool any_id = o.dfu_vendor || o.dfu_product || o.dfu_release;
  if (any_id && !o.make_dfu) return "--vid, --pid and --release need --make-dfu";
  // A script that forgot a number would silently get a file for id 0: all three are required.
  if (o.make_dfu && (!o.dfu_vendor || !o.dfu_product || !o.dfu_release))
    return "--make-dfu needs --vid, --pid and --release";
  return {};
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, CommandLineOptions& options,
                      std::string& error) {
  // Keyed by the row's name, so --help and -h count as different options and may both be given.
  // The views point into the constexpr table, which outlives the loop.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const OptionRule* rule = FindRule(arg);
    if (rule == nullptr) {
      error = "unknown option '" + arg + "'";
      return false;
    }
    if (!seen.insert(rule->name).second) {
      error = arg + " is given more than once";
      return false;
    }
    if (rule->flag != nullptr) {
      options.*(rule->flag) = true;
      continue;
    }
    // A value option given as the last argument has nothing left to consume.
    if (i + 1 >= args.size()) {
      error = arg + " needs a value";
      return false;
    }
    // ++i consumes the value, so the loop never looks it up as an option. The apply function's
    // message gets the option in front, e.g. "--upgrade needs a device index (see --list)".
    if (!rule->apply(options, args[++i], error)) {
      error = arg + " " + error;
      return false;
    }
  }
  // Help and version answer whatever else was asked.
  if (options.help || options.version) return true;
  // An empty string from Conflict means the options fit, so it doubles as success.
  error = Conflict(options);
  return error.empty();
}

std::optional<std::uint16_t> ParseIdNumber(const std::string& text) {
  int base = 10;
  std::size_t digits_at = 0;
  // The prefix decides the base: "0x1F" is hexadecimal 31 and "017" is octal 15. A lone "0" stays
  // decimal because the size must exceed 1. "0x" alone is read as the octal digit text "x" and
  // fails.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits_at = 2;
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    digits_at = 1;
  }
  // Parsing straight into uint16_t makes from_chars report result_out_of_range above 0xFFFF, so
  // "65536" and "0x10000" are refused.
  std::uint16_t value = 0;
  const char* end = text.data() + text.size();
  // Unsigned from_chars takes no sign, blank or prefix, so only digits of the base pass.
  const auto [stop, ec] = std::from_chars(text.data() + digits_at, end, value, base);
  if (ec != std::errc() || stop != end) return std::nullopt;
  return value;
}

int RunMakeDfu(const CommandLineOptions& options, std::ostream& out, std::ostream& err) {
  // ParseCommandLine already refuses --make-dfu without all three numbers, so the zero defaults
  // apply only to options built some other way.
  const DfuIdentity identity{options.dfu_vendor.value_or(0), options.dfu_product.value_or(0),
                             options.dfu_release.value_or(0)};
  const DfuGenerateResult result = GenerateDfuFile(options.make_dfu.value_or(""), identity);
  (result.IsError() ? err : out) << result.message << '\n';
  return result.IsError() ? kExitFailed : kExitOk;
}

std::string UsageText() {
  return "Usage: halvorn-firmware-update [OPTIONS]\n"
         "Without options, opens the firmware update window.\n"
         "\n"
         "  --list               print the upgradeable devices and exit\n"
         "  --upgrade INDEX      upgrade the device of that --list index without the window\n"
         "  --recover            finish an interrupted upgrade whose device waits in its\n"
         "                       bootloader (see --list)\n"
         "  --json               with --list or --upgrade: write JSON on stdout (see the README)\n"
         "  --simulate SPEC,...  use simulated devices instead of the attached ones:\n"
         "                         PID[@VERSION]   a modelled product, e.g. E09F@0x0203 or E065\n"
         "                         hid:VID:PID:VERSION[:mi=N][:col=N][:usage=PAGE/USAGE]"
         "[:product=TEXT]\n"
         "                         usb:VID:PID     a plain USB device, e.g. usb:03EB:2FF4\n"
         "                       numbers are hexadecimal, with or without 0x\n"
         "  --sim-speed N        with --simulate: run simulated devices and every pause N times\n"
         "                       faster (1 to 500)\n"
         "  --make-dfu FILE.s19 --vid V --pid P --release R\n"
         "                       check an S19 file and write FILE.dfu with a DFU suffix\n"
         "                       (numbers decimal, 0x hexadecimal or 0 octal, at most 0xFFFF)\n"
         "  --dfu-file-tool      open the DFU file tool's window\n"
         "  --version            print the version and exit\n"
         "  --help               print this text and exit\n"
         "\n"
         "Exit codes: 0 success, 1 the operation failed, 2 the command line was wrong\n"
         "(an unknown, repeated or conflicting option, a malformed value, an index that names\n"
         "no device).\n";
}

std::string VersionText() {
  // Four ints at their widest and the fixed text fit in 128 bytes; snprintf would truncate rather
  // than overflow in any case.
  char text[128];
  std::snprintf(text, sizeof text, "halvorn-firmware-update %d.%d.%d (r%d)\n", version::kMajor,
                version::kMinor, version::kPatch, version::kBuild);
  return text;
}

bool DescribeListEntry(CDeviceList& devices, unsigned index, DescriptorIdentity& identity,
                       std::u16string& product) {
  DeviceDescriptorImage descriptor;
  if (devices.GetDeviceDescriptor(index, &descriptor) != UPG_OK) return false;
  identity = ReadDescriptorIdentity(descriptor);
  // The product string index comes from the descriptor just read, so the descriptor read must come
  // first. Both reads must succeed for the entry to count.
  return devices.GetDeviceString(index, identity.product_string_index, &product, 255) == UPG_OK;
}

unsigned PrintDeviceList(CDeviceList& devices, const ProgramResources& resources, bool json,
                         std::ostream& out, std::ostream& err, const UpgradeJournal* journal) {
  IgnoreListChanges owner;
  unsigned count = 0;
  // Fills count with the number of entries; the owner is attached only until the detaching call
  // below.
  devices.EnumerateDevices(&count, &owner, WM_DEVICE_LIST_CHANGED);
  std::vector<ListedDevice> listed;
  for (unsigned index = 0; index < count; ++index) {
    DescriptorIdentity id;
    std::u16string product;
    if (!DescribeListEntry(devices, index, id, product)) continue;
    ListedDevice device{index,      id.vendor_id,         id.product_id,
                        id.version, Utf16ToUtf8(product), std::nullopt};
    std::int32_t vid = 0, pid = 0, version = 0;
    // A device version of 0 skips the catalogue lookup, and an image id of 0 is treated as no
    // image.
    const int image_id = id.version == 0 ? 0 : FindCatalogueId(id.product_id, id.version);
    // The image is listed only when it unpacks. The ids printed for it are those stored in the
    // image, not the device's.
    if (image_id != 0 &&
        UnpackFirmwareImage(resources, image_id, nullptr, nullptr, &vid, &pid, &version) == UPG_OK)
      device.image = ListedImage{image_id, static_cast<unsigned>(vid), static_cast<unsigned>(pid),
                                 static_cast<unsigned>(version)};
    listed.push_back(std::move(device));
  }
  // Read before detaching, so an empty list can still say whether access was denied.
  const bool denied = devices.AccessDeniedCount() > 0;
  // Detach again: nothing may post to an owner that is about to go away.
  devices.EnumerateDevices(nullptr, nullptr, 0);

  if (json) {
    out << JsonDeviceList(listed);
  } else {
    for (const ListedDevice& d : listed) {
      out << d.index << ' ' << FormatHex4(d.vendor_id) << ' ' << FormatHex4(d.product_id) << ' '
          << FormatHex4(d.version) << ' ' << EscapeControlCharacters(d.product);
      if (d.image)
        out << " [image " << d.image->id << ": " << FormatHex4(d.image->vendor_id) << ' '
            << FormatHex4(d.image->product_id) << ' ' << FormatHex4(d.image->version) << ']';
      out << '\n';
    }
  }
  // The reason for an empty list goes to err in both formats, so out carries only the list.
  if (listed.empty())
    err << (denied ? kAccessDeniedText : "No valid Halvorn USB device found!") << '\n';
  if (journal != nullptr) {
    const std::string line = DescribeInterruptedUpgrade(
        FindInterruptedUpgrade(*journal, devices.platform(), resources), "run with --recover.");
    // With JSON the note goes to err, leaving the array alone on out.
    if (!line.empty()) (json ? err : out) << line << '\n';
  }
  // This count can be smaller than the enumeration count when an entry cannot be described, and
  // indices may then skip numbers.
  return static_cast<unsigned>(listed.size());
}

}  // namespace halvorn
