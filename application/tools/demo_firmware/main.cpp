// Build-time generator of the demo firmware images: for one catalogue row it writes the image
// file (Intel HEX or zip) and its two-layer container under the build's image key.
//
//   halvorn-demo-firmware --id N --output CONTAINER [--plain FILE] [--key TEXT]

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "demo_images.h"
#include "firmware/firmware_catalogue.h"
#include "firmware/image_container.h"
#include "firmware/image_key.h"

namespace {

using namespace halvorn;

int Usage() {
  std::fprintf(stderr,
               "usage: halvorn-demo-firmware --id N --output CONTAINER [--plain FILE] "
               "[--key TEXT]\n");
  return 2;
}

bool WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  int id = 0;
  std::string output;
  std::string plain;
  std::string key_text(BuildImageKeyText());
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    if (arg == "--id") {
      id = std::atoi(argv[++i]);
    } else if (arg == "--output") {
      output = argv[++i];
    } else if (arg == "--plain") {
      plain = argv[++i];
    } else if (arg == "--key") {
      key_text = argv[++i];
    } else {
      return Usage();
    }
  }
  if (output.empty()) return Usage();
  const FirmwareCatalogueRow* row = FindCatalogueRow(id);
  if (row == nullptr || row->id != id) {
    std::fprintf(stderr, "halvorn-demo-firmware: no catalogue row for id %d\n", id);
    return 1;
  }
  if (key_text.size() != kImageKeyTextLength) {
    std::fprintf(stderr, "halvorn-demo-firmware: the key text must have %zu characters\n",
                 kImageKeyTextLength);
    return 1;
  }

  std::vector<std::uint8_t> file;
  std::string error;
  if (!tools::BuildDemoImageFile(*row, file, error)) {
    std::fprintf(stderr, "halvorn-demo-firmware: image %d: %s\n", id, error.c_str());
    return 1;
  }
  // Inner key and fill are free; seeding them by the id keeps the build repeatable.
  std::mt19937 random(0x48564E00u + static_cast<unsigned>(id));
  TeaKey inner_key;
  for (std::uint32_t& word : inner_key) word = static_cast<std::uint32_t>(random());
  ContainerFill fill;
  for (std::uint8_t& byte : fill) byte = static_cast<std::uint8_t>(random() >> 24);

  std::vector<std::uint8_t> container;
  if (!PackImageContainer(file, ImageKeyFromText(key_text), inner_key, fill, container)) {
    std::fprintf(stderr, "halvorn-demo-firmware: image %d cannot be packed\n", id);
    return 1;
  }
  if ((!plain.empty() && !WriteFile(plain, file)) || !WriteFile(output, container)) {
    std::fprintf(stderr, "halvorn-demo-firmware: cannot write the image %d\n", id);
    return 1;
  }
  return 0;
}
