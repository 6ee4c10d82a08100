#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvorn {

std::string Utf16ToUtf8(std::u16string_view text);
// "0x" and four upper-case hexadecimal digits, as every identity field shows its value.
std::string FormatHex4(unsigned value);

// `text` (UTF-8) safe to write to a terminal: C0 and C1 control characters and DEL as \xNN or
// \u00NN, a backslash doubled; everything else as it is. A device's strings must not be able to
// move the cursor or rewrite the user's terminal.
std::string EscapeControlCharacters(std::string_view text);

}  // namespace halvorn
