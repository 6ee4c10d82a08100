// Feeds arbitrary text to all four Intel HEX readers. Besides the sanitizers' checks, each
// reader's result must respect the bounds of its destination.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "firmware/hex_readers.h"

namespace {

constexpr std::uint8_t kUnitSize = 2;

// Programmable regions as a two-byte-unit device reports them: two apart, a third overlapping the
// second, and one starting at unit 0.
std::vector<halvorn::MemoryRegion> DeviceRegions() {
  using halvorn::kRegionKindProgrammable;
  return {
      {kRegionKindProgrammable, 0x0800, 0x0900, std::vector<std::uint8_t>(0x200, 0xFF)},
      {kRegionKindProgrammable, 0x8000, 0x8100, std::vector<std::uint8_t>(0x200, 0xFF)},
      {kRegionKindProgrammable, 0x80F0, 0x8110, std::vector<std::uint8_t>(0x40, 0xFF)},
      {kRegionKindProgrammable, 0x0000, 0x0010, std::vector<std::uint8_t>(0x20, 0xFF)},
  };
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> text(data, size);

  halvorn::DfuImage dfu(0x4000, 0x3000);
  if (halvorn::ReadDfuHexImage(text, dfu)) {
    Check(dfu.highest > 0 && dfu.highest < dfu.limit);
  }
  Check(dfu.bytes.size() == dfu.size);

  static halvorn::PipeImage pipe;
  halvorn::ReadPipeHexImage(text, pipe);

  const halvorn::HexRange range = halvorn::ScanHexRange(text);
  if (const auto ranged = halvorn::ReadRangedHexImage(text)) {
    Check(ranged->lowest == range.lowest);
    Check(ranged->lowest < halvorn::kRangedImageLimit);
    Check(ranged->bytes.size() <= halvorn::kRangedImageLimit - ranged->lowest);
  }

  static const std::vector<halvorn::MemoryRegion> device = DeviceRegions();
  std::vector<halvorn::MemoryRegion> image;
  halvorn::ReadRegionHexImage(text, device, kUnitSize, image);
  Check(image.size() == device.size());
  for (std::size_t i = 0; i < image.size(); ++i) {
    Check(image[i].buffer.size() == device[i].buffer.size());
  }
  return 0;
}
