// The package reader on arbitrary bytes. An input starting with "PK" is read as the package itself
// (damaged headers, forged sizes, bad data); any other input becomes the "manifest.json" of an
// otherwise valid package, so that the manifest walk and the entry lookup see deep inputs too.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "firmware/firmware_package.h"
#include "firmware/zip_archive.h"

namespace {

void Check(bool condition) {
  if (!condition) {
    std::abort();
  }
}

constexpr std::string_view kZipSignature = "PK";

std::vector<std::uint8_t> Bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> input(data, data + size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<std::uint8_t> package;
  if (text.starts_with(kZipSignature)) {
    package = input;
  } else {
    static const std::vector<std::uint8_t> firmware = Bytes("firmware image");
    static const std::vector<std::uint8_t> init_packet = Bytes("init packet");
    static const std::vector<std::uint8_t> other = Bytes("x");
    const halvorn::ZipEntrySource entries[] = {{"manifest.json", input, false},
                                               {"app.bin", firmware, false},
                                               {"Fw/App.Dat", init_packet, true},
                                               {"empty", {}, false},
                                               {"x", other, true}};
    if (!halvorn::CreateZipArchive(entries, package)) {
      return 0;
    }
  }

  halvorn::FirmwarePackage contents;
  if (halvorn::ReadFirmwarePackage(package, contents)) {
    Check(!contents.init_packet.empty() && !contents.firmware.empty());
    Check(contents.init_packet.size() <= halvorn::kPackageMaxEntrySize);
    Check(contents.firmware.size() <= halvorn::kPackageMaxEntrySize);
  } else {
    Check(contents.init_packet.empty() && contents.firmware.empty());
  }
  return 0;
}
