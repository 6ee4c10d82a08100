#pragma once

#include <cstddef>
#include <string_view>

#include "firmware/image_ciphers.h"

namespace halvorn {

// The outer layer of every image container is keyed by a 20-character key text, of which the
// first 16 characters are used: four little-endian words, the first four characters forming the
// first word.
inline constexpr std::size_t kImageKeyTextLength = 20;
inline constexpr std::size_t kImageKeyUsedLength = 16;

// Key words of a key text; characters missing from a short text count as 0.
TeaKey ImageKeyFromText(std::string_view text);

// The key text this build was configured with (build setting HALVORN_IMAGE_KEY).
std::string_view BuildImageKeyText();
TeaKey BuildImageKey();

}  // namespace halvorn
