#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvorn::tools {

struct HexSegment {
  std::uint32_t address = 0;
  std::vector<std::uint8_t> bytes;
};

// Intel HEX text with CR LF line ends: 16 data bytes per record, an extended linear address
// record wherever the upper half of the address changes (none for data below 64 KiB), and the
// end-of-file record last. Records never cross a 64 KiB boundary.
std::string WriteIntelHex(std::span<const HexSegment> segments);

}  // namespace halvorn::tools
