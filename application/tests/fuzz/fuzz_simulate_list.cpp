// The --simulate device list on arbitrary text: a list that parses gives one device per entry,
// built as the program would build it; one that does not says why. Kept apart from the command
// line target because building the modelled devices is far slower than parsing the options.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sim/sim_spec.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::shared_ptr<halvorn::sim::SimDevice>> devices;
  std::string error;
  if (halvorn::sim::ParseSimulationSpec(text, devices, error)) {
    Check(!devices.empty());
    for (const auto& device : devices) Check(device != nullptr);
  } else {
    Check(!error.empty());
  }
  return 0;
}
