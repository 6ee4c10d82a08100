#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvorn {

std::string Utf16ToUtf8(std::u16string_view text);
// "0x" and four upper-case hexadecimal digits, as every identity field shows its value.
std::string FormatHex4(unsigned value);

}  // namespace halvorn
