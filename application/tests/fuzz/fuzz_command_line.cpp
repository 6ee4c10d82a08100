// The command line and the prefixed numbers of --vid/--pid/--release on arbitrary text, cut into
// arguments at NUL and newline bytes. The --simulate device list has its own target
// (fuzz_simulate_list), which builds the devices and is far slower.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/logic/command_line.h"
#include "firmware/s19_dfu_file.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> Arguments(std::string_view text) {
  std::vector<std::string> args;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\0' || text[i] == '\n') {
      args.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> args = Arguments(text);
  halvorn::CommandLineOptions options;
  std::string error;
  if (halvorn::ParseCommandLine(args, options, error)) {
    Check(!options.sim_speed || (*options.sim_speed >= 1 && *options.sim_speed <= 500));
    Check(!options.upgrade_index || *options.upgrade_index >= 0);
  } else {
    Check(!error.empty());
  }
  for (const std::string& arg : args) {
    (void)halvorn::ParsePrefixedNumber16(arg);
    (void)halvorn::ParseIdNumber(arg);
  }
  return 0;
}
