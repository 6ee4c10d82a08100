#pragma once

#include <cstdint>
#include <span>

namespace halvorn {

// Test an unpacked image file for being an Intel HEX text the upgrade can take. Records sit back to
// back from offset 0 (the text is not split at line ends); a record with n data bytes occupies
// exactly 13 + 2n characters:
//
// | chars   | field                                        |
// |---------|----------------------------------------------|
// | 1       | ':'                                          |
// | 2       | n, at most 255                               |
// | 4       | address, high byte first; 0000 unless type 0 |
// | 2       | type                                         |
// | 2n      | data                                         |
// | 2       | checksum: n + address + type + data + it = 0 |
// | 2       | line end, any two characters                 |
//
// The text passes only if it ends with an end-of-file record (type 1, checksum byte FF) followed by
// exactly two characters and every record before it is well formed.
bool PassesHexTextCheck(std::span<const std::uint8_t> text);

}  // namespace halvorn
