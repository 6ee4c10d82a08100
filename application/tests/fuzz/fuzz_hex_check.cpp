// The HEX text check runs on whatever a damaged image deciphers to: any bytes must end in a
// verdict without reading outside the text (libFuzzer hands over an exact-size heap copy, so a
// read one byte past the end is caught).

#include <cstddef>
#include <cstdint>

#include "firmware/hex_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvorn::PassesHexTextCheck({data, size});
  return 0;
}
