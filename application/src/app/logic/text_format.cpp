/*
 * Converts UTF-16 device strings to UTF-8, formats values as four-digit hexadecimal, and escapes
 * control characters in UTF-8 text before it is printed.
 */
#include "app/logic/text_format.h"

#include <cstdio>

namespace halvorn {

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate followed by a low one forms one code point, e.g. 0xD83D 0xDE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;  // a lone surrogate from a device string
    }
    // Each code point is encoded in one to four bytes by range; after surrogate joining it never
    // exceeds 0x10FFFF, so the four-byte form suffices.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::string FormatHex4(unsigned value) {
  char text[16];
  // Values above 0xFFFF print with more digits; the 16-byte buffer holds any 32-bit value.
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

std::string EscapeControlCharacters(std::string_view text) {
  std::string out;
  char code[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (b < 0x20 || b == 0x7F) {
      std::snprintf(code, sizeof code, "\\x%02X", b);
      out += code;
    } else if (b == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
      std::snprintf(code, sizeof code, "\\u%04X", next);
      out += code;
      ++i;
    } else if (b == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(b);
    }
  }
  return out;
}

}  // namespace halvorn
