// The simulated core part reads whatever output reports a host sends: any bytes, cut into reports
// of any length, must end in a verdict without reading outside a report or growing without bound.
// The second half of each run builds a well-formed transfer from the same bytes with the host's
// codec, which the device must take whole.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/sim/sim_two_image.h"
#include "transport/legacy_dfu_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvorn::sim::LegacyDfuCoreTarget;
  {
    LegacyDfuCoreTarget target;
    target.SetMode(1);  // the transfer announced, as the host does first
    std::size_t at = 0;
    while (at < size) {
      // The first byte of each piece gives its length (0..63), so reports of wrong sizes occur.
      const std::size_t length = std::min<std::size_t>(data[at] & 0x3F, size - at - 1);
      target.TakeReport(std::span(data + at + 1, length));
      at += 1 + length;
    }
    if (target.memory().size() > LegacyDfuCoreTarget::kCapacity) std::abort();
  }
  if (size == 0) return 0;
  LegacyDfuCoreTarget target;
  target.SetMode(1);
  const std::span<const std::uint8_t> image(data, size);
  std::uint8_t sequence = 0;
  const auto send = [&](const std::vector<std::uint8_t>& payload) {
    sequence = static_cast<std::uint8_t>((sequence + 1) & 7);
    for (const auto& report :
         halvorn::SplitIntoChannelReports(halvorn::BuildLegacyFrame(sequence, payload)))
      target.TakeReport(report);
  };
  send(halvorn::EncodeLegacyStart(static_cast<std::uint32_t>(size)));
  send(halvorn::EncodeLegacyInit(halvorn::BuildLegacyInitBlock(image)));
  for (std::size_t at = 0; at < size; at += halvorn::kLegacyDataPerPacket)
    send(halvorn::EncodeLegacyData(
        image.subspan(at, std::min(halvorn::kLegacyDataPerPacket, size - at))));
  send(halvorn::EncodeLegacyStop());
  if (size <= LegacyDfuCoreTarget::kCapacity &&
      (target.state() != LegacyDfuCoreTarget::State::kValid ||
       !std::equal(image.begin(), image.end(), target.memory().begin(), target.memory().end())))
    std::abort();
  return 0;
}
