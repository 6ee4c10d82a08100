#pragma once

// Motorola S-record ("S19") files and USB DFU files: the check and suffix steps behind the DFU
// file generator, and the S19 DFU images of a 64 KiB flash.
//
// S19 text as read here. Blanks, carriage returns and line feeds are dropped first, so records may
// be split or joined by any line ends (tabs are not dropped). A record is
//   'S', type character, count (2 hex digits: bytes of address, data and checksum that follow),
//   2 x count characters
// and so occupies 4 + 2 x count characters. Record checksums are not checked.
//   S1   data: address (4 hex digits, high byte first), count - 3 data bytes, checksum.
//        3 <= count <= 35, address 0x1000 to 0xFFFF.
//   S0, S5, S6, S7, S8, S9   header, record count and end records: skipped by their count.
//   S2, S3 (data beyond 16-bit addresses), S4 and any other type: the text is rejected, since
//        skipping them would drop firmware data without a word.
// A single character left after the last record is ignored.
//
// S19 DFU image file (WriteDfuS19Image / ReadDfuS19Image): the S1 lines of the 32-byte blocks of
// the 64 KiB image that are not all 0xFF, in ascending order, each 74 characters and a line feed
//   "S123" AAAA DD..DD (64 digits) CC      upper-case hex
// then the end text "S903000FC" without line end, then the DFU suffix with dwCRC 0xFFFFFFFF.
// The end text is one digit short of a complete S9 record; our readers skip it by its count.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "firmware/dfu_suffix.h"
#include "upgrade/upgrade_status.h"

namespace halvorn {

// Results of CheckS19File and AddDfuSuffix.
inline constexpr int kS19ToolOk = 0;
inline constexpr int kS19ToolFailed = 1;

inline constexpr std::size_t kS19ImageSize = 0x10000;
inline constexpr std::size_t kS19ImageBlockSize = 32;
inline constexpr std::uint32_t kS19LowestDataAddress = 0x1000;
inline constexpr std::uint32_t kS19HighestDataAddress = 0xFFFF;
inline constexpr std::string_view kS19ImageEndText = "S903000FC";

// True when `text` (a whole file) is in S19 form. Count and address digits are read by the
// upper-case rule of this check (a code below '<' is ch - '0', any other ch - 55), so lower-case
// digits read as 42 to 47. Empty text (after dropping blanks and line ends) is not S19.
bool IsS19Text(std::span<const std::uint8_t> text);

// kS19ToolOk when the file can be read and IsS19Text, else kS19ToolFailed.
int CheckS19File(const std::filesystem::path& path);

// The DFU file name for `path`: its last three characters replaced by "dfu" (fw.s19 -> fw.dfu,
// firmware -> firmwdfu). Characters are Unicode code points of the UTF-8 name. Empty for a path
// of fewer than three characters.
std::optional<std::filesystem::path> DfuFileNameFor(const std::filesystem::path& path);

// Writes DfuFileNameFor(path): the bytes of `path` unchanged, then the checked DFU suffix.
// kS19ToolOk or kS19ToolFailed. Fails without touching anything when there is no DFU name, when
// it names the input file itself, or when an existing DFU file may not be written by the user.
// The DFU file is written as ReplaceFile writes (firmware/file_replace.h): a failure leaves no
// partial file and keeps an existing DFU file as it was. Only regular files are read.
int AddDfuSuffix(const std::filesystem::path& path, const DfuIdentity& identity);
// The same with the bytes of `path` already read.
int AddDfuSuffixTo(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                   const DfuIdentity& identity);

// Writes `image` as an S19 DFU image file (layout above), replacing `path` only when complete.
// UPG_OK, or UPG_E_IMAGE_FILE when the file cannot be written.
UpgradeStatus WriteDfuS19Image(const std::filesystem::path& path,
                               std::span<const std::uint8_t, kS19ImageSize> image,
                               const DfuIdentity& identity);

// Reads an S19 DFU image held in memory (`file` is the whole file). `identity` is set from
// suffix bytes 0 to 5 whenever the file is at least a suffix long (else zero). With an empty
// `destination` only the suffix is checked. Each S1 record's data goes to
// destination[address + i]; bytes no record writes keep their value. Results:
//   UPG_OK
//   UPG_E_IMAGE_UNKNOWN   suffix bytes 6 to 15 are not 00 01 55 46 44 10 FF FF FF FF
//   UPG_E_IMAGE_FILE      no memory for the text
//   UPG_E_IMAGE_FORMAT    text not in S19 form (digits of either case are read here)
//   UPG_E_IMAGE_SPACE     an S1 address below 0x1000, or data running past the destination's end
// A bad record stops the reading; earlier records stay written, the bad one writes nothing.
UpgradeStatus ReadDfuS19Bytes(std::span<const std::uint8_t> file,
                              std::span<std::uint8_t> destination, DfuIdentity& identity);

// ReadDfuS19Bytes on the contents of `path`; UPG_E_IMAGE_MISSING when it is not a regular file or
// cannot be read, UPG_E_IMAGE_FORMAT when it is far larger than any S19 DFU image.
UpgradeStatus ReadDfuS19Image(const std::filesystem::path& path,
                              std::span<std::uint8_t> destination, DfuIdentity& identity);

// A number typed as decimal, 0x/0X-prefixed hexadecimal or 0-prefixed octal, read the way
// strtoul with base 0 and a 32-bit unsigned long reads it (leading white space, an optional sign,
// the longest valid prefix; no number gives 0, overflow gives 0xFFFFFFFF), cut to its low 16 bits.
std::uint16_t ParsePrefixedNumber16(std::string_view text);

// Messages of the DFU file generator.
inline constexpr std::string_view kDfuMessagePathNotValid = "File Path is not Valid!";
inline constexpr std::string_view kDfuMessageNotS19 = "FILE Not in  S19 format!";
inline constexpr std::string_view kDfuMessageSuffixFailed = "Error while adding the DFU suffix";
inline constexpr std::string_view kDfuMessageGenerated = "DFU File was generated successfully";

enum class DfuGenerateOutcome { kGenerated, kPathNotValid, kNotS19, kSuffixFailed };

struct DfuGenerateResult {
  DfuGenerateOutcome outcome = DfuGenerateOutcome::kPathNotValid;
  std::string message;             // shown as is; with the error icon unless generated
  std::filesystem::path dfu_file;  // the file written, when generated
  bool IsError() const { return outcome != DfuGenerateOutcome::kGenerated; }
};

// The generate command of the DFU file tool, shared by its dialog and the command line:
// `path_text` (UTF-8) is the S19 file as entered; an empty text is not a path.
DfuGenerateResult GenerateDfuFile(std::string_view path_text, const DfuIdentity& identity);

}  // namespace halvorn
