#include "app/logic/command_line.h"

#include <charconv>
#include <cstdio>
#include <ostream>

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
  void PostDeviceListChanged(std::uint32_t, std::intptr_t, std::intptr_t) override {}
};

// Beyond this a simulated device leaves the bus before the window thread has taken the switch
// command's answer into account, and upgrades fail for reasons no real device has.
constexpr double kMaxSimSpeed = 500;

bool ParsePositive(const std::string& text, double& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && value > 0 &&
         value <= kMaxSimSpeed;
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, CommandLineOptions& options,
                      std::string& error) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        error = arg + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "--list") {
      options.list = true;
    } else if (arg == "--recover") {
      options.recover = true;
    } else if (arg == "--simulate") {
      std::string spec;
      if (!value(spec)) return false;
      options.simulate = spec;
    } else if (arg == "--upgrade") {
      std::string index;
      if (!value(index)) return false;
      int parsed = -1;
      const auto [end, ec] = std::from_chars(index.data(), index.data() + index.size(), parsed);
      if (ec != std::errc() || end != index.data() + index.size() || parsed < 0) {
        error = "--upgrade needs a device index (see --list)";
        return false;
      }
      options.upgrade_index = parsed;
    } else if (arg == "--dfu-file-tool") {
      options.dfu_file_tool = true;
    } else if (arg == "--make-dfu" || arg == "--vid" || arg == "--pid" || arg == "--release") {
      std::string text;
      if (!value(text)) return false;
      (arg == "--make-dfu" ? options.make_dfu
       : arg == "--vid"    ? options.dfu_vendor
       : arg == "--pid"    ? options.dfu_product
                           : options.dfu_release) = text;
    } else if (arg == "--sim-speed") {
      std::string speed;
      if (!value(speed)) return false;
      if (!ParsePositive(speed, options.sim_speed)) {
        error = "--sim-speed needs a number above 0 and at most 500";
        return false;
      }
    } else {
      error = "unknown option '" + arg + "'";
      return false;
    }
  }
  // A script that forgot a number would silently get a file for id 0: all three are required.
  if (options.make_dfu && (!options.dfu_vendor || !options.dfu_product || !options.dfu_release)) {
    error = "--make-dfu needs --vid, --pid and --release";
    return false;
  }
  return true;
}

int RunMakeDfu(const CommandLineOptions& options, std::ostream& out, std::ostream& err) {
  const DfuIdentity identity{ParsePrefixedNumber16(options.dfu_vendor.value_or("")),
                             ParsePrefixedNumber16(options.dfu_product.value_or("")),
                             ParsePrefixedNumber16(options.dfu_release.value_or(""))};
  const DfuGenerateResult result = GenerateDfuFile(options.make_dfu.value_or(""), identity);
  (result.IsError() ? err : out) << result.message << '\n';
  return result.IsError() ? 1 : 0;
}

std::string UsageText() {
  return "Usage: halvorn-firmware-update [OPTIONS]\n"
         "Without options, opens the firmware update window.\n"
         "\n"
         "  --list               print the upgradeable devices and exit\n"
         "  --upgrade INDEX      upgrade the device of that --list index without the window;\n"
         "                       exit code 0 on success, 1 on failure\n"
         "  --recover            finish an interrupted upgrade whose device waits in its\n"
         "                       bootloader (see --list); exit codes as for --upgrade\n"
         "  --simulate SPEC,...  use simulated devices instead of the attached ones:\n"
         "                         PID[@VERSION]   a modelled product, e.g. E09F@0x0203 or E065\n"
         "                         hid:VID:PID:VERSION[:mi=N][:col=N][:usage=PAGE/USAGE]"
         "[:product=TEXT]\n"
         "                         usb:VID:PID     a plain USB device, e.g. usb:03EB:2FF4\n"
         "                       numbers are hexadecimal, with or without 0x\n"
         "  --sim-speed N        run simulated devices and every pause N times faster (at most "
         "500)\n"
         "  --make-dfu FILE.s19 --vid V --pid P --release R\n"
         "                       check an S19 file and write FILE.dfu with a DFU suffix\n"
         "                       (numbers decimal, 0x hexadecimal or 0 octal; low 16 bits)\n"
         "  --dfu-file-tool      open the DFU file tool's window\n"
         "  --version            print the version and exit\n"
         "  --help               print this text and exit\n";
}

std::string VersionText() {
  char text[128];
  std::snprintf(text, sizeof text, "halvorn-firmware-update %d.%d.%d (r%d)\n", version::kMajor,
                version::kMinor, version::kPatch, version::kBuild);
  return text;
}

unsigned PrintDeviceList(CDeviceList& devices, const ProgramResources& resources, std::ostream& out,
                         const UpgradeJournal* journal) {
  IgnoreListChanges owner;
  unsigned count = 0;
  devices.EnumerateDevices(&count, &owner, WM_DEVICE_LIST_CHANGED);
  for (unsigned index = 0; index < count; ++index) {
    DeviceDescriptorImage descriptor;
    std::u16string product;
    if (devices.GetDeviceDescriptor(index, &descriptor) != UPG_OK) continue;
    const DescriptorIdentity id = ReadDescriptorIdentity(descriptor);
    if (devices.GetDeviceString(index, id.product_string_index, &product, 255) != UPG_OK) continue;
    out << index << ' ' << FormatHex4(id.vendor_id) << ' ' << FormatHex4(id.product_id) << ' '
        << FormatHex4(id.version) << ' ' << Utf16ToUtf8(product);
    std::int32_t vid = 0, pid = 0, version = 0;
    const int image_id = id.version == 0 ? 0 : FindCatalogueId(id.product_id, id.version);
    if (image_id != 0 &&
        UnpackFirmwareImage(resources, image_id, nullptr, nullptr, &vid, &pid, &version) == UPG_OK)
      out << " [image " << image_id << ": " << FormatHex4(static_cast<unsigned>(vid)) << ' '
          << FormatHex4(static_cast<unsigned>(pid)) << ' '
          << FormatHex4(static_cast<unsigned>(version)) << ']';
    out << '\n';
  }
  if (count == 0 && devices.AccessDeniedCount() > 0) out << kAccessDeniedText << '\n';
  if (journal != nullptr) {
    const std::string line = DescribeInterruptedUpgrade(
        FindInterruptedUpgrade(*journal, devices.platform(), resources), "run with --recover.");
    if (!line.empty()) out << line << '\n';
  }
  // Detach again: nothing may post to an owner that is about to go away.
  devices.EnumerateDevices(nullptr, nullptr, 0);
  return count;
}

}  // namespace halvorn
