// A report-protocol bootloader's input reports as arbitrary bytes, through the replies' decoders:
// the payload never exceeds its field, an info reply never lists more regions than a device can
// have, and a data reply carries 1 to kMaxDataLength bytes. The whole conversation has its own
// target (fuzz_report_protocol), which is far slower because a device may announce large regions.

#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/report_protocol_device.h"

namespace {

using namespace halvorn;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto payload = report_protocol::ReportPayload(std::span(data, size));
  Check(payload.size() <= report_protocol::kPayloadLength);
  if (const auto info = report_protocol::DecodeInfo(payload)) {
    Check(info->regions.size() <= report_protocol::kMaxRegions);
    for (const auto& region : info->regions) Check(region.size_units <= 0x0FFFFFFF);
  }
  if (const auto bytes = report_protocol::DecodeData(payload))
    Check(!bytes->empty() && bytes->size() <= report_protocol::kMaxDataLength);
  return 0;
}
