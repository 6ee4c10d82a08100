/*
 * Runs PassesHexTextCheck over whole Intel HEX texts, one named rule per row. Lines must end in CR
 * LF and every checksum must match. The text must end right after an end-of-file record with one
 * CR LF. A type 4 record passes at address 0000 but not at 0010.
 */
#include "firmware/hex_check.h"

#include <gtest/gtest.h>

#include <string>

namespace halvorn {
namespace {

// Views the string's characters as bytes, so rows can be written as text.
bool Check(const std::string& text) {
  return PassesHexTextCheck({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// A 16-byte data record at address 0000 and an end-of-file record, both with correct checksums and
// CR LF endings.
const std::string kData = ":100000000102030405060708090A0B0C0D0E0F1068\r\n";
const std::string kEof = ":00000001FF\r\n";

struct HexCase {
  const char* name;
  std::string text;
  bool passes;
};

TEST(HexCheckTest, AcceptsOnlyWellFormedTextsEndingInEndOfFile) {
  // The fourth row shows an end-of-file record in the middle does not end the check; what matters
  // is that the text ends right after one.
  const HexCase cases[] = {
      {"data then end of file", kData + kEof, true},
      {"end of file alone", kEof, true},
      {"lower-case digits", ":01001000aa45\r\n" + kEof, true},
      {"end of file in the middle and at the end", kData + kEof + kData + kEof, true},
      {"data record at address 0010", ":01001000AA45\r\n" + kEof, true},
      {"type 4 at address 0000", ":020000040001F9\r\n" + kData + kEof, true},
      {"type 4 at address 0010", ":02001004000AE0\r\n" + kData + kEof, false},
      {"third line-end character", kData + kEof + "\n", false},
      {"no line end after end of file", kData + ":00000001FF", false},
      {"single line feeds", ":100000000102030405060708090A0B0C0D0E0F1068\n:00000001FF\n", false},
      {"no end-of-file record", kData, false},
      {"checksum off by one", ":100000000102030405060708090A0B0C0D0E0F1069\r\n" + kEof, false},
      {"end of file with another checksum", ":00000001FE\r\n", false},
      {"record runs past the end", ":10000000010203\r\n", false},
      {"missing colon", "00000001FF\r\n\r\n", false},
      {"empty text", "", false},
      {"digit below 0 in the count", ":/0000001FF\r\n" + kEof, false},
      {"garbage behind end of file", kEof + "xx", false},
  };
  for (const HexCase& c : cases) EXPECT_EQ(Check(c.text), c.passes) << c.name;
}

}  // namespace
}  // namespace halvorn
