// S19 check and S19 DFU image reader on arbitrary bytes. The destination is exactly 64 KiB so that
// the sanitizer sees any write past it; a second pass uses a short destination chosen by the input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "firmware/dfu_suffix.h"
#include "firmware/s19_dfu_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  (void)halvorn::IsS19Text(input);

  halvorn::DfuIdentity identity;
  // Allocated once: the reader only writes records into it, so what earlier runs left there does
  // not matter, and refilling 64 KiB took a fifth of each run.
  static std::vector<std::uint8_t> flash(halvorn::kS19ImageSize, 0xFF);
  (void)halvorn::ReadDfuS19Bytes(input, flash, identity);

  // The same text behind a valid image suffix, so that the record reader always runs.
  std::vector<std::uint8_t> file(input.begin(), input.end());
  const halvorn::DfuSuffix suffix = halvorn::EncodeDfuSuffix(identity, halvorn::kDfuCrcUnset);
  file.insert(file.end(), suffix.begin(), suffix.end());
  (void)halvorn::ReadDfuS19Bytes(file, flash, identity);

  const std::size_t short_size = size == 0 ? 1 : 0x1000 + (data[0] << 4);
  std::vector<std::uint8_t> short_flash(short_size, 0xFF);
  (void)halvorn::ReadDfuS19Bytes(file, short_flash, identity);
  return 0;
}
