#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvorn::tools {

struct ZipEntry {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// A zip archive of the entries, deflated, with a fixed time stamp so that builds repeat
// byte for byte. False with a message in `error` on failure.
bool WriteZipArchive(std::span<const ZipEntry> entries, std::vector<std::uint8_t>& archive,
                     std::string& error);

}  // namespace halvorn::tools
