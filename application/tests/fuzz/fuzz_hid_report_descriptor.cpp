// The report-descriptor parser on arbitrary bytes, as any USB device may hand them over. Besides
// the sanitizers' checks, a descriptor that parses must describe reports a buffer can hold.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/linux/hid_report_descriptor.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckIds(const std::vector<std::uint8_t>& ids, bool uses_report_ids) {
  Check(std::is_sorted(ids.begin(), ids.end()));
  Check(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
  Check(uses_report_ids || ids.empty());
  Check(std::find(ids.begin(), ids.end(), 0) == ids.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvorn::HidReportDescriptorInfo info;
  if (!halvorn::ParseHidReportDescriptor(std::span(data, size), info)) return 0;
  for (const auto& collection : info.collections) {
    CheckIds(collection.input_report_ids, info.uses_report_ids);
    CheckIds(collection.output_report_ids, info.uses_report_ids);
    CheckIds(collection.feature_report_ids, info.uses_report_ids);
    // The interface's read buffer takes every input report whole.
    Check(collection.caps.input_report_length <= info.max_input_report_length);
  }
  return 0;
}
