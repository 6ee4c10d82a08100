/*
 * Tests for turning S19 text into DFU files, and for reading and writing S19 DFU images. They
 * cover the DFU suffix encoder and CRC, the generate command that writes a .dfu beside an .s19,
 * the S19 text check and the image reader, and the image writer. Each test builds its files in a
 * fresh temporary directory, which is removed afterwards, and some tests also move the working
 * directory into it so relative paths resolve there. S1 builds well-formed records with correct
 * checksums, so a case can vary one field at a time. Tests that need the external dfu-suffix or
 * srec_cat tools look for them on PATH and skip when they are absent.
 */
#include "firmware/s19_dfu_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "firmware/dfu_suffix.h"
#include "upgrade/upgrade_status.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- Helpers --------------------------------------------------------------------------------

class TempDir {
 public:
  // Seeds a 64-bit generator from two 32-bit random_device draws and names the directory with one
  // hex draw, so separate runs are unlikely to share a directory; create_directories does not fail
  // if the path already exists.
  TempDir() {
    std::random_device rd;
    std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) | rd());
    std::ostringstream name;
    name << "halvorn_s19_dfu_" << std::hex << rng();
    path_ = fs::temp_directory_path() / name.str();
    fs::create_directories(path_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

  // Names are sorted because directory iteration order is unspecified, and the tests compare
  // listings with ElementsAre in a fixed order.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

// Runs a test body with the working directory inside a temporary directory.
class WorkingDirectory {
 public:
  // Saves the current path before changing it, so the destructor can restore it; that restore
  // takes an error_code and so cannot throw even if the saved directory has gone.
  explicit WorkingDirectory(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~WorkingDirectory() {
    std::error_code ec;
    fs::current_path(saved_, ec);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  fs::path saved_;
};

// Truncates any existing file. ASSERT_TRUE in a void helper returns only from this helper, so the
// calling test goes on after a failed write and reports it there.
void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, because
// the stream simply produces nothing.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The span aliases the string's storage without copying, so it is valid only while s lives;
// temporaries passed in last until the end of the full expression that uses the span.
std::span<const std::uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Gives two upper-case hex digits of the low byte only; for example 0x1F3 gives "F3", because the
// masks drop higher bits.
std::string Hex2(unsigned value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {kHex[(value >> 4) & 0xF], kHex[value & 0xF]};
}

// A well-formed S1 record (checksum included).
std::string S1(unsigned address, const std::vector<std::uint8_t>& data) {
  // The count byte covers two address bytes, the data and the checksum byte, hence data size plus
  // 3; three data bytes give count 06.
  const unsigned count = static_cast<unsigned>(data.size()) + 3;
  // The checksum is the ones' complement of the low byte of the sum of count, address bytes and
  // data. For S1(0x1000, {1,2,3}) the sum is 6 + 0x10 + 0 + 6 = 0x1C, so the record ends in E3.
  unsigned sum = count + (address >> 8) + (address & 0xFF);
  std::string record = "S1" + Hex2(count) + Hex2(address >> 8) + Hex2(address & 0xFF);
  for (const std::uint8_t b : data) {
    record += Hex2(b);
    sum += b;
  }
  return record + Hex2(~sum & 0xFF);
}

std::vector<std::uint8_t> Filled(std::size_t n, std::uint8_t value) {
  return std::vector<std::uint8_t>(n, value);
}

// Suffix of an S19 DFU image: identity, then 00 01 55 46 44 10 FF FF FF FF.
std::string ImageSuffix(const DfuIdentity& id) {
  // kDfuCrcUnset leaves the CRC field unfilled, which is the form the reader accepts; a suffix
  // carrying a real CRC is refused in SuffixMustBeTheUncheckedImageSuffix.
  const DfuSuffix s = EncodeDfuSuffix(id, kDfuCrcUnset);
  return std::string(s.begin(), s.end());
}

// Splits PATH at ':' and looks for a regular file of that name in each non-empty entry. The
// execute permission is not examined, and an unset PATH counts as not found.
bool ToolOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::error_code ec;
    if (!dir.empty() && fs::is_regular_file(fs::path(dir) / name, ec)) return true;
  }
  return false;
}

// exit_code stays -1 when popen fails or the child does not exit normally.
struct CommandResult {
  int exit_code = -1;
  std::string output;
};

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  // Redirects standard error into the pipe so the tool's complaints appear in the failure message
  // of an expectation.
  std::FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  std::array<char, 4096> buffer;
  std::size_t n;
  // fread returns 0 both at end of stream and on error; either one ends the loop.
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), n);
  }
  const int status = pclose(pipe);
  // pclose returns a wait status; only a normal exit yields an exit code, and death by a signal
  // keeps -1.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Single quotes keep spaces in the temporary path from splitting the shell command into separate
// words.
std::string Quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// ---- DFU suffix -----------------------------------------------------------------------------

TEST(DfuSuffixTest, CrcIsTheRegisterWithoutFinalInversion) {
  // The published CRC-32 check value of "123456789" is 0xCBF43926; the suffix keeps the register.
  EXPECT_EQ(DfuSuffixCrc(kDfuCrcPreset, Bytes("123456789")), ~0xCBF43926U);
  // An empty span leaves the register untouched, so the preset comes back unchanged.
  EXPECT_EQ(DfuSuffixCrc(kDfuCrcPreset, {}), kDfuCrcPreset);
  // Running over pieces equals running over the whole.
  EXPECT_EQ(DfuSuffixCrc(DfuSuffixCrc(kDfuCrcPreset, Bytes("1234")), Bytes("56789")),
            DfuSuffixCrc(kDfuCrcPreset, Bytes("123456789")));
}

TEST(DfuSuffixTest, LayoutAndIdentityRoundTrip) {
  const DfuIdentity id{.vendor_id = 0x7A5E, .product_id = 0xE065, .device_release = 0x0100};
  const DfuSuffix suffix = EncodeDfuSuffix(id, 0x11223344);
  // Multi-byte fields are little-endian: release 0x0100 gives 00 01, product 0xE065 gives 65 E0,
  // vendor 0x7A5E gives 5E 7A, and the CRC 0x11223344 fills the last four bytes as 44 33 22 11.
  EXPECT_THAT(suffix, ElementsAre(0x00, 0x01, 0x65, 0xE0, 0x5E, 0x7A, 0x00, 0x01, 0x55, 0x46, 0x44,
                                  0x10, 0x44, 0x33, 0x22, 0x11));
  // The decoder returns only the three identity fields; the CRC bytes play no part in the
  // comparison.
  EXPECT_EQ(DecodeDfuSuffixIdentity(suffix), id);
}

// ---- Generate command -----------------------------------------------------------------------

// An S1 line as srec_cat writes it; with the identity below dfu-suffix computes CRC 0xD71CE174.
const std::string kFixtureS19 =
    "S123100068656C6C6F20776F726C6420313233343536373839306162636465666768696A4C\n";

TEST(DfuGenerateTest, WritesDfuFileNextToTheS19File) {
  TempDir dir;
  const fs::path s19 = dir / "fw.s19";
  WriteFile(s19, kFixtureS19);
  // Typed in the dialog as 0x7A5E, 0xE065 and 0x0100.
  const DfuIdentity id{.vendor_id = ParsePrefixedNumber16("0x7A5E"),
                       .product_id = ParsePrefixedNumber16("0xE065"),
                       .device_release = ParsePrefixedNumber16("0x0100")};

  // The path is passed as typed text, and the result carries an outcome, a user-facing message and
  // the output path.
  const DfuGenerateResult result = GenerateDfuFile(s19.string(), id);

  EXPECT_EQ(result.outcome, DfuGenerateOutcome::kGenerated);
  EXPECT_EQ(result.message, "DFU File was generated successfully");
  EXPECT_FALSE(result.IsError());
  EXPECT_EQ(result.dfu_file.string(), (dir / "fw.dfu").string());
  // The CRC bytes 74 E1 1C D7 are 0xD71CE174 with the low byte first, so this file must match the
  // output of dfu-suffix byte for byte.
  const std::string expected_tail = {0x00, 0x01, 0x65, '\xE0', 0x5E, 0x7A,   0x00, 0x01,
                                     0x55, 0x46, 0x44, 0x10,   0x74, '\xE1', 0x1C, '\xD7'};
  // The DFU file is the S19 text unchanged with the suffix appended; the next lines check that the
  // input is untouched and no temporary file is left.
  EXPECT_EQ(ReadFile(dir / "fw.dfu"), kFixtureS19 + expected_tail);
  EXPECT_EQ(ReadFile(s19), kFixtureS19);
  EXPECT_THAT(dir.Listing(), ElementsAre("fw.dfu", "fw.s19"));
}

TEST(DfuGenerateTest, EachStepReportsItsMessageAndLeavesTheInput) {
  struct Case {
    const char* name;
    const char* file;  // created with `content` when not empty
    std::string content;
    const char* path_text;
    DfuGenerateOutcome outcome;
    const char* message;
    std::vector<std::string> listing_after;
  };
  // A valid data record plus an end record; it is used where the file content itself must pass the
  // S19 check, so a failure comes from the naming step.
  const std::string s19 = S1(0x1000, {1, 2, 3}) + "\nS9030000FC\n";
  // The output name replaces the last three characters of the path with dfu. So "firmware" becomes
  // "firmwdfu" and "abc" becomes "dfu". A two-character path gets no name, and "fw.dfu" names its
  // own input. Both of those fail at the suffix step. The empty path is refused first, and a
  // missing file counts as not S19.
  const std::vector<Case> cases = {
      {"empty path", "", "", "", DfuGenerateOutcome::kPathNotValid, "File Path is not Valid!", {}},
      {"missing file",
       "",
       "",
       "nothere.s19",
       DfuGenerateOutcome::kNotS19,
       "FILE Not in  S19 format!",
       {}},
      {"not S19 text",
       "notes.s19",
       "hello",
       "notes.s19",
       DfuGenerateOutcome::kNotS19,
       "FILE Not in  S19 format!",
       {"notes.s19"}},
      {"output name is the input",
       "fw.dfu",
       s19,
       "fw.dfu",
       DfuGenerateOutcome::kSuffixFailed,
       "Error while adding the DFU suffix",
       {"fw.dfu"}},
      {"path of two characters",
       "ab",
       s19,
       "ab",
       DfuGenerateOutcome::kSuffixFailed,
       "Error while adding the DFU suffix",
       {"ab"}},
      {"name without extension is cut",
       "firmware",
       s19,
       "firmware",
       DfuGenerateOutcome::kGenerated,
       "DFU File was generated successfully",
       {"firmware", "firmwdfu"}},
      {"three characters",
       "abc",
       s19,
       "abc",
       DfuGenerateOutcome::kGenerated,
       "DFU File was generated successfully",
       {"abc", "dfu"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Declared after dir, so it is destroyed first: the old working directory is restored before
    // the temporary directory is removed.
    WorkingDirectory cwd(dir.path());
    // Tests for an empty C string; the empty-path and missing-file cases create no file.
    if (*c.file != '\0') WriteFile(c.file, c.content);

    // A default identity is enough, because these cases examine only outcomes, messages and files.
    const DfuGenerateResult result = GenerateDfuFile(c.path_text, DfuIdentity{});

    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.message, c.message);
    // Every outcome other than kGenerated must count as an error.
    EXPECT_EQ(result.IsError(), c.outcome != DfuGenerateOutcome::kGenerated);
    EXPECT_EQ(dir.Listing(), c.listing_after);
    if (*c.file != '\0') {
      // Compares the input byte for byte, to show that no step rewrote it, including the failing
      // ones.
      EXPECT_EQ(ReadFile(c.file), c.content);
    }
  }
}

TEST(DfuGenerateTest, NumbersAreReadInPrefixedNotationAndCutTo16Bits) {
  // The cases fix the parsing rules. A 0x or 0X prefix means hex and a leading 0 means octal
  // ("0100" is 64, "08" stops after the 0). Leading blanks and one sign are accepted, and parsing
  // stops at the first invalid character. The result keeps the low 16 bits ("65537" gives 1,
  // "-0x10" gives 0xFFF0). Values too large for 32 bits give 0xFFFF, and text with no digits gives
  // 0.
  const std::vector<std::pair<const char*, std::uint16_t>> cases = {
      {"256", 0x0100},
      {"", 0},
      {"0x7A5E", 0x7A5E},
      {"0X7a5e", 0x7A5E},
      {"0100", 0x0040},
      {"0", 0},
      {"65535", 0xFFFF},
      {"65536", 0},
      {"65537", 1},
      {"0x12345", 0x2345},
      {"abc", 0},
      {"12abc", 12},
      {"  42", 42},
      {"\t+7", 7},
      {"-1", 0xFFFF},
      {"-0x10", 0xFFF0},
      {"08", 0},
      {"0x", 0},
      {"0xg", 0},
      {"4294967295", 0xFFFF},
      {"4294967296", 0xFFFF},
      {"99999999999999999999999", 0xFFFF},
      {"- 5", 0},
      {"1 2", 1},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(ParsePrefixedNumber16(text), expected) << '"' << text << '"';
  }
}

// ---- AddDfuSuffix ---------------------------------------------------------------------------

TEST(AddDfuSuffixTest, OutputNameReplacesTheLastThreeCharacters) {
  // Whatever the last three characters are, a dot and extension or ordinary letters, they become
  // dfu; a directory part in front is kept.
  const std::vector<std::pair<std::u8string, std::u8string>> cases = {
      {u8"fw.s19", u8"fw.dfu"},
      {u8"firmware", u8"firmwdfu"},
      {u8"abc", u8"dfu"},
      {u8"dir/x.S19", u8"dir/x.dfu"},
      {u8"r\u00e9sum\u00e9", u8"r\u00e9sdfu"},  // code points, not bytes
      {u8"ab\u65e5\u672c\u8a9e", u8"abdfu"},
  };
  for (const auto& [in, out] : cases) {
    const auto name = DfuFileNameFor(fs::path(in));
    ASSERT_TRUE(name.has_value());
    // path::string() yields the native narrow bytes, so the expected u8string is copied into a
    // std::string to compare the same encoding.
    EXPECT_EQ(name->string(), std::string(out.begin(), out.end()));
  }
  // Paths of fewer than three characters, including the empty path, give no name at all.
  EXPECT_FALSE(DfuFileNameFor(fs::path(u8"ab")).has_value());
  EXPECT_FALSE(DfuFileNameFor(fs::path()).has_value());
}

TEST(AddDfuSuffixTest, FailureKeepsInputAndExistingOutputAndLeavesNoTemporaryFile) {
  const DfuIdentity id{.vendor_id = 1, .product_id = 2, .device_release = 3};
  const std::string old_dfu = "an older DFU file";
  {
    // Both names refer to one file, so the required failure shows the output is not written
    // through the input's second name; the input text must survive.
    SCOPED_TRACE("output name is a hard link to the input");
    TempDir dir;
    WriteFile(dir / "a.s19", kFixtureS19);
    fs::create_hard_link(dir / "a.s19", dir / "a.dfu");
    EXPECT_EQ(AddDfuSuffix(dir / "a.s19", id), kS19ToolFailed);
    EXPECT_EQ(ReadFile(dir / "a.s19"), kFixtureS19);
    EXPECT_THAT(dir.Listing(), ElementsAre("a.dfu", "a.s19"));
  }
  {
    // A directory in the output's place is neither replaced nor accompanied by a stray file.
    SCOPED_TRACE("output name is a directory");
    TempDir dir;
    WriteFile(dir / "b.s19", kFixtureS19);
    fs::create_directory(dir / "b.dfu");
    EXPECT_EQ(AddDfuSuffix(dir / "b.s19", id), kS19ToolFailed);
    EXPECT_TRUE(fs::is_directory(dir / "b.dfu"));
    EXPECT_THAT(dir.Listing(), ElementsAre("b.dfu", "b.s19"));
  }
  {
    // A directory as input cannot be read as a file; an older c.dfu must then keep its contents.
    SCOPED_TRACE("input cannot be read");
    TempDir dir;
    fs::create_directory(dir / "c.s19");
    WriteFile(dir / "c.dfu", old_dfu);
    EXPECT_EQ(AddDfuSuffix(dir / "c.s19", id), kS19ToolFailed);
    EXPECT_EQ(ReadFile(dir / "c.dfu"), old_dfu);
    EXPECT_THAT(dir.Listing(), ElementsAre("c.dfu", "c.s19"));
  }
  {
    // When the input does not exist, nothing at all is created.
    SCOPED_TRACE("input missing");
    TempDir dir;
    EXPECT_EQ(AddDfuSuffix(dir / "d.s19", id), kS19ToolFailed);
    EXPECT_THAT(dir.Listing(), ElementsAre());
  }
  {
    // A one-byte input gives an output of 1 + kDfuSuffixSize bytes; this size shows the longer old
    // file was replaced whole rather than overwritten from its start, which would have kept its
    // tail.
    SCOPED_TRACE("success replaces a longer existing output whole");
    TempDir dir;
    WriteFile(dir / "e.s19", "S");
    WriteFile(dir / "e.dfu", old_dfu + old_dfu);
    EXPECT_EQ(AddDfuSuffix(dir / "e.s19", id), kS19ToolOk);
    EXPECT_EQ(ReadFile(dir / "e.dfu").size(), 1 + kDfuSuffixSize);
    EXPECT_THAT(dir.Listing(), ElementsAre("e.dfu", "e.s19"));
  }
}

TEST(AddDfuSuffixTest, DfuFilesPassDfuUtilCheck) {
  if (!ToolOnPath("dfu-suffix")) GTEST_SKIP() << "dfu-suffix (Debian package dfu-util) not found";
  TempDir dir;
  // A text file through the generate command, and a binary file larger than one copy chunk.
  WriteFile(dir / "fw.s19", kFixtureS19);
  // A fixed seed gives the same 40000 bytes on every run, so a failure can be repeated.
  std::string binary(40000, '\0');
  std::mt19937 rng(7);
  for (char& c : binary) c = static_cast<char>(rng());
  WriteFile(dir / "big.bin", binary);

  const DfuIdentity id{.vendor_id = 0x7A5E, .product_id = 0xE065, .device_release = 0x0100};
  ASSERT_EQ(GenerateDfuFile((dir / "fw.s19").string(), id).outcome, DfuGenerateOutcome::kGenerated);
  // AddDfuSuffix accepts any file, not only S19 text; big.bin becomes big.dfu by the
  // last-three-characters rule.
  ASSERT_EQ(AddDfuSuffix(dir / "big.bin", id), kS19ToolOk);

  for (const fs::path& dfu : {dir / "fw.dfu", dir / "big.dfu"}) {
    SCOPED_TRACE(dfu.string());
    // Both the exit status and the printed identity fields are checked, so a suffix with wrong
    // byte order would fail even if the tool accepted it.
    const CommandResult check = RunCommand("dfu-suffix -c " + Quoted(dfu));
    EXPECT_EQ(check.exit_code, 0) << check.output;
    EXPECT_THAT(check.output, HasSubstr("Vendor ID:\t0x7A5E"));
    EXPECT_THAT(check.output, HasSubstr("Product ID:\t0xE065"));
    EXPECT_THAT(check.output, HasSubstr("BCD device:\t0x0100"));
  }
  // The checker does look at the CRC: one flipped firmware byte is refused.
  std::string damaged = ReadFile(dir / "fw.dfu");
  // Replacing the leading 'S' changes the payload while the stored CRC stays, so the two no longer
  // agree.
  damaged[0] = 'T';
  WriteFile(dir / "bad.dfu", damaged);
  EXPECT_NE(RunCommand("dfu-suffix -c " + Quoted(dir / "bad.dfu")).exit_code, 0);
}

// ---- S19 text: check and reader -------------------------------------------------------------

std::string LowerDigits(std::string record) {
  // Starts after index 0, so the leading 'S' stays upper case while hex letters in the count,
  // address, data and checksum become lower case.
  std::transform(record.begin() + 1, record.end(), record.begin() + 1,
                 [](char c) { return static_cast<char>(std::tolower(c)); });
  return record;
}

TEST(S19TextTest, CheckAndReaderJudgeRecords) {
  struct Case {
    const char* name;
    std::string text;
    bool is_s19;           // CheckS19File
    UpgradeStatus status;  // ReadDfuS19Image into a 64 KiB destination
  };
  const std::string data = S1(0x1000, {1, 2, 3});
  // Record limits traced through the cases: an S1 count is at most 35, that is 2 address bytes, 32
  // data bytes and a checksum, so 33 data bytes (count 36) are refused. 0xFFE0 plus 32 bytes ends
  // exactly at 0xFFFF. Data must start at 0x1000 or above, so 0x0FFF gives a space error.
  const std::vector<Case> cases = {
      {"header, data, record count and end as srec_cat writes them",
       "S00600004844521B\n" + data + "\nS5030001FB\nS9030000FC\n", true, UPG_OK},
      {"records joined, CRLF, blanks inside a record",
       data + data + "\r\n" + data.substr(0, 5) + "  " + data.substr(5), true, UPG_OK},
      {"S1 at 0x1000", S1(0x1000, {0xAA}), true, UPG_OK},
      {"S1 at 0x0FFF", S1(0x0FFF, {0xAA}), false, UPG_E_IMAGE_SPACE},
      {"S1 count 36", S1(0x2000, Filled(33, 0)), false, UPG_E_IMAGE_FORMAT},
      {"S1 count 35 ending at 0xFFFF", S1(0xFFE0, Filled(32, 0)), true, UPG_OK},
      {"S1 at 0xFFFF carrying data past 64 KiB", S1(0xFFFF, Filled(32, 0)), true,
       UPG_E_IMAGE_SPACE},
      {"S1 at 0xFFF0 one byte past 64 KiB", S1(0xFFF0, Filled(17, 0)), true, UPG_E_IMAGE_SPACE},
      {"end text of our images only", "S903000FC", true, UPG_OK},
      {"a single character", "X", true, UPG_OK},
      {"a single character after the records", data + "\nZ", true, UPG_OK},
      {"empty", "", false, UPG_OK},
      {"only blanks and line ends", " \r\n \n", false, UPG_OK},
      {"tab between records", data + "\t" + data, false, UPG_E_IMAGE_FORMAT},
      {"S2 data record", "S2050010000000EA", false, UPG_E_IMAGE_FORMAT},
      {"S3 data record", "S30600001000AAEF", false, UPG_E_IMAGE_FORMAT},
      {"S4 record", "S403000000", false, UPG_E_IMAGE_FORMAT},
      {"unknown record type", data + "SX03000000", false, UPG_E_IMAGE_FORMAT},
      {"S7 and S8 skipped by count", "S70500000000FA" + data + "S804000000FB", true, UPG_OK},
      {"count digits below '0' would step backwards", "S0/)" + data, false, UPG_E_IMAGE_FORMAT},
      {"truncated S1", data.substr(0, data.size() - 4), false, UPG_E_IMAGE_FORMAT},
      {"S1 count below 3", "S1021000" + data, false, UPG_E_IMAGE_FORMAT},
      {"record without count digits at the end", data + "S9", false, UPG_E_IMAGE_FORMAT},
      {"text not starting with S", "X" + data, false, UPG_E_IMAGE_FORMAT},
      {"data digit not hex (the check does not read data)", "S1041000G0EA", true,
       UPG_E_IMAGE_FORMAT},
      {"address digit not hex", "S104G000AAEA", false, UPG_E_IMAGE_FORMAT},
      {"lower-case digits: the check reads 'a' as 42", LowerDigits(S1(0xA000, {0xAB})), false,
       UPG_OK},
  };
  const DfuIdentity id{.vendor_id = 0x7A5E, .product_id = 0xE0A1, .device_release = 0x0102};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check and the reader judge some texts differently. The check accepts a single trailing
    // character, an S1 reaching past 64 KiB and non-hex data digits, and it refuses empty or blank
    // text and lower-case digits. The reader refuses the space and digit faults and accepts empty
    // text.
    EXPECT_EQ(IsS19Text(Bytes(c.text)), c.is_s19) << c.text;
    // The reader refuses data that would fall outside the destination, so the 64 KiB limit in the
    // space cases comes from this buffer's size.
    std::vector<std::uint8_t> flash(kS19ImageSize, 0xFF);
    DfuIdentity read_id;
    // The image suffix is appended because a file without a matching suffix is refused before any
    // record is written.
    EXPECT_EQ(ReadDfuS19Bytes(Bytes(c.text + ImageSuffix(id)), flash, read_id), c.status);
    // The identity comes from the suffix, so it is returned even when the records fail.
    EXPECT_EQ(read_id, id);
  }
  // The file functions read the same way.
  TempDir dir;
  // cases[0] is the srec_cat-style text, which passes the check, and cases[3] is the S1 at 0x0FFF,
  // which fails it.
  WriteFile(dir / "ok.s19", cases[0].text);
  WriteFile(dir / "bad.s19", cases[3].text);
  EXPECT_EQ(CheckS19File(dir / "ok.s19"), kS19ToolOk);
  EXPECT_EQ(CheckS19File(dir / "bad.s19"), kS19ToolFailed);
  EXPECT_EQ(CheckS19File(dir / "missing.s19"), kS19ToolFailed);
}

TEST(ReadDfuS19ImageTest, RecordsLandAtTheirAddressesUntilTheFirstBadRecord) {
  const DfuIdentity id{.vendor_id = 0x7A5E, .product_id = 0xE0A1, .device_release = 0x0102};
  std::string bad_last_digit = S1(0x3000, {0x11, 0x22});
  // Indices 0-1 hold S1, 2-3 the count, 4-7 the address and 8-9 the first data byte, so index 11
  // is the low digit of 0x22.
  bad_last_digit[11] = 'Q';  // in the second data byte
  const std::string text = S1(0x1000, {1, 2, 3}) + "\n" + S1(0x2000, {4}) + "\n" + bad_last_digit +
                           "\n" + S1(0x4000, {5}) + "\nS9030000FC";
  std::vector<std::uint8_t> flash(kS19ImageSize, 0xAA);
  DfuIdentity read_id;
  // The read fails at the first bad record, but records before it are already written and stay
  // written.
  EXPECT_EQ(ReadDfuS19Bytes(Bytes(text + ImageSuffix(id)), flash, read_id), UPG_E_IMAGE_FORMAT);

  std::vector<std::uint8_t> expected(kS19ImageSize, 0xAA);
  expected[0x1000] = 1;
  expected[0x1001] = 2;
  expected[0x1002] = 3;
  expected[0x2000] = 4;  // the bad record at 0x3000 writes nothing, 0x4000 is never reached
  EXPECT_EQ(flash, expected);

  // A caller whose buffer reaches past 64 KiB gets the whole record at 0xFFFF.
  std::vector<std::uint8_t> wide(0x10020, 0xAA);
  // wide holds 0x10020 bytes, and 0xFFFF + 32 = 0x1001F, so the record fits: bytes 0xFFFF through
  // 0x1001E are written and 0x1001F keeps its fill.
  EXPECT_EQ(ReadDfuS19Bytes(Bytes(S1(0xFFFF, Filled(32, 0x5A)) + ImageSuffix(id)), wide, read_id),
            UPG_OK);
  EXPECT_EQ(std::count(wide.begin() + 0xFFFF, wide.begin() + 0x1001F, 0x5A), 32);
  EXPECT_EQ(wide[0x1001F], 0xAA);
}

TEST(ReadDfuS19ImageTest, SuffixMustBeTheUncheckedImageSuffix) {
  const DfuIdentity id{.vendor_id = 0x1234, .product_id = 0x5678, .device_release = 0x9ABC};
  const std::string text = S1(0x1000, {7}) + "\nS903000FC";
  // Returns the text followed by the image suffix with a single byte changed, so each case differs
  // from the accepted suffix at one offset only.
  auto with_byte = [&](std::size_t offset, char value) {
    std::string suffix = ImageSuffix(id);
    suffix[offset] = value;
    return text + suffix;
  };
  // A suffix carrying the text's actual CRC, to show that only the unfilled CRC marks an image
  // suffix.
  const DfuSuffix checked = MakeDfuSuffix(id, DfuSuffixCrc(kDfuCrcPreset, Bytes(text)));
  struct Case {
    const char* name;
    std::string file;
    UpgradeStatus status;
  };
  const std::vector<Case> cases = {
      {"image suffix", text + ImageSuffix(id), UPG_OK},
      {"real CRC instead of FF FF FF FF", text + std::string(checked.begin(), checked.end()),
       UPG_E_IMAGE_UNKNOWN},
      {"bcdDFU 0x011A", with_byte(6, 0x1A), UPG_E_IMAGE_UNKNOWN},
      {"signature UFE", with_byte(10, 0x45), UPG_E_IMAGE_UNKNOWN},
      {"bLength 15", with_byte(11, 0x0F), UPG_E_IMAGE_UNKNOWN},
      {"last CRC byte FE", with_byte(15, '\xFE'), UPG_E_IMAGE_UNKNOWN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> flash(kS19ImageSize, 0xFF);
    DfuIdentity read_id;
    EXPECT_EQ(ReadDfuS19Bytes(Bytes(c.file), flash, read_id), c.status);
    EXPECT_EQ(read_id, id);  // returned whether or not the suffix matches
    // flash[0x1000] shows whether the record pass ran; only an accepted suffix lets the value 7
    // land there.
    EXPECT_EQ(flash[0x1000], c.status == UPG_OK ? 7 : 0xFF);
  }

  // Preset to nonzero values, so the test can see the identity being reset.
  DfuIdentity read_id{.vendor_id = 9, .product_id = 9, .device_release = 9};
  std::vector<std::uint8_t> flash(kS19ImageSize, 0xFF);
  // "S903000FC" is 9 bytes, shorter than a suffix, so no identity can be read and read_id becomes
  // the default.
  EXPECT_EQ(ReadDfuS19Bytes(Bytes("S903000FC"), flash, read_id), UPG_E_IMAGE_UNKNOWN);
  EXPECT_EQ(read_id, DfuIdentity{});  // shorter than a suffix
  // Without a destination only the suffix is checked.
  EXPECT_EQ(ReadDfuS19Bytes(Bytes("not S19 at all" + ImageSuffix(id)), {}, read_id), UPG_OK);
  EXPECT_EQ(read_id, id);

  TempDir dir;
  EXPECT_EQ(ReadDfuS19Image(dir / "missing.dfu", flash, read_id), UPG_E_IMAGE_MISSING);
  // A directory is reported the same way as a missing file, not as a format error.
  EXPECT_EQ(ReadDfuS19Image(dir.path(), flash, read_id), UPG_E_IMAGE_MISSING);
}

// ---- WriteDfuS19Image -----------------------------------------------------------------------

TEST(WriteDfuS19ImageTest, ErasedImageIsTheEndTextAndTheSuffix) {
  TempDir dir;
  const DfuIdentity id{.vendor_id = 0x7A5E, .product_id = 0xE065, .device_release = 0x0100};
  // An image that is all 0xFF produces no S1 lines, only the end text and the suffix.
  std::vector<std::uint8_t> image(kS19ImageSize, 0xFF);
  ASSERT_EQ(
      WriteDfuS19Image(dir / "img.dfu", std::span<const std::uint8_t, kS19ImageSize>(image), id),
      UPG_OK);
  // The same layout that ImageSuffix builds, with the CRC field left as four FF bytes.
  const std::string suffix = {0x00, 0x01, 0x65, '\xE0', 0x5E,   0x7A,   0x00,   0x01,
                              0x55, 0x46, 0x44, 0x10,   '\xFF', '\xFF', '\xFF', '\xFF'};
  EXPECT_EQ(ReadFile(dir / "img.dfu"), "S903000FC" + suffix);
}

TEST(WriteDfuS19ImageTest, OneByteAt0x1234GivesOneLineForItsBlock) {
  TempDir dir;
  std::vector<std::uint8_t> image(kS19ImageSize, 0xFF);
  // 0x1234 lies in the 32-byte block starting at 0x1220, at offset 0x14 = 20, so the line holds 20
  // FF bytes, then 00, then 11 FF bytes.
  image[0x1234] = 0x00;
  ASSERT_EQ(WriteDfuS19Image(dir / "img.dfu", std::span<const std::uint8_t, kS19ImageSize>(image),
                             DfuIdentity{}),
            UPG_OK);
  const std::string file = ReadFile(dir / "img.dfu");
  // 0x23 + 0x12 + 0x20 + 31 x 0xFF + 0x00 = 0x1F36; ones' complement of 0x36 is 0xC9.
  const std::string line = "S1231220" + std::string(40, 'F') + "00" + std::string(22, 'F') + "C9";
  // 2 for S1, 2 for the count, 4 for the address, 64 data digits and 2 checksum digits make 74
  // characters.
  ASSERT_EQ(line.size(), 74U);
  // Each S1 line ends with a newline, while the end text follows the last line with none, directly
  // before the suffix.
  EXPECT_EQ(file.substr(0, file.size() - kDfuSuffixSize), line + "\nS903000FC");
}

TEST(WriteDfuS19ImageTest, FailureLeavesNothingBehind) {
  TempDir dir;
  const std::vector<std::uint8_t> image(kS19ImageSize, 0x00);
  const std::span<const std::uint8_t, kS19ImageSize> view(image);
  // A missing parent directory is not created, so the write fails.
  EXPECT_EQ(WriteDfuS19Image(dir / "no" / "such" / "dir.dfu", view, DfuIdentity{}),
            UPG_E_IMAGE_FILE);
  fs::create_directory(dir / "taken.dfu");
  // An existing directory at the target is not replaced.
  EXPECT_EQ(WriteDfuS19Image(dir / "taken.dfu", view, DfuIdentity{}), UPG_E_IMAGE_FILE);
  // Neither failure leaves a partial or temporary file beside the directory.
  EXPECT_THAT(dir.Listing(), ElementsAre("taken.dfu"));
  EXPECT_TRUE(fs::is_directory(dir / "taken.dfu"));
}

// For each 32-byte block from 0x1000 up, rng() % 4 picks erased (0), one programmed byte (1) or a
// fully random block (2 or 3). The fixed seed makes the image the same on every run.
std::vector<std::uint8_t> SampleImage() {
  std::vector<std::uint8_t> image(kS19ImageSize, 0xFF);
  std::mt19937 rng(1234);
  // Blocks below 0x1000 stay 0xFF because the reader refuses data there; see
  // DataBelow0x1000IsWrittenButNotReadBack.
  for (std::size_t block = 0x1000; block < kS19ImageSize; block += kS19ImageBlockSize) {
    switch (rng() % 4) {
      case 0:  // erased: no line
        break;
      case 1:  // one byte programmed
        // rng() % 0xFF gives 0 to 0xFE, so the programmed byte never equals 0xFF and the block
        // cannot read as erased.
        image[block + rng() % kS19ImageBlockSize] = static_cast<std::uint8_t>(rng() % 0xFF);
        break;
      default:
        for (std::size_t i = 0; i < kS19ImageBlockSize; ++i) {
          image[block + i] = static_cast<std::uint8_t>(rng());
        }
    }
  }
  // Filling the block at 0xFFE0 makes the image reach the last address, so the final possible line
  // is always written and read back.
  for (std::size_t i = 0; i < kS19ImageBlockSize; ++i) image[0xFFE0 + i] = 0xA5;  // last block
  return image;
}

TEST(WriteDfuS19ImageTest, ImageReadsBackAndConvertsWithSrecCat) {
  TempDir dir;
  const DfuIdentity id{.vendor_id = 0x7A5E, .product_id = 0xE0A1, .device_release = 0x0203};
  const std::vector<std::uint8_t> image = SampleImage();
  ASSERT_EQ(
      WriteDfuS19Image(dir / "img.dfu", std::span<const std::uint8_t, kS19ImageSize>(image), id),
      UPG_OK);

  std::vector<std::uint8_t> flash(kS19ImageSize, 0xFF);
  DfuIdentity read_id;
  // flash starts as 0xFF, so equality also shows that erased blocks, which have no lines, come
  // back as 0xFF.
  EXPECT_EQ(ReadDfuS19Image(dir / "img.dfu", flash, read_id), UPG_OK);
  EXPECT_EQ(read_id, id);
  EXPECT_TRUE(flash == image);

  const std::string file = ReadFile(dir / "img.dfu");
  std::istringstream lines(file.substr(0, file.size() - kDfuSuffixSize));
  // Every line before the end text is a full 32-byte S1 line: whole blocks are written, not just
  // the programmed bytes.
  for (std::string line; std::getline(lines, line);) {
    if (lines.eof()) break;  // the end text has no line end
    EXPECT_EQ(line.size(), 74U);
    EXPECT_EQ(line.substr(0, 4), "S123");
  }

  if (!ToolOnPath("srec_cat")) GTEST_SKIP() << "srec_cat (Debian package srecord) not found";
  // srec_cat refuses the end text "S903000FC" (a digit short of an S9 record), so it gets the S1
  // lines alone; it checks every record checksum on the way.
  const std::string end_and_suffix = std::string(kS19ImageEndText) + ImageSuffix(id);
  // The file must end with the end text followed by the suffix, so removing that many bytes leaves
  // exactly the S1 lines.
  ASSERT_TRUE(file.ends_with(end_and_suffix));
  WriteFile(dir / "lines.s19", file.substr(0, file.size() - end_and_suffix.size()));
  // -fill 0xFF 0 0x10000 fills every gap over the full 64 KiB, matching the erased blocks that
  // have no line, so the binary compares byte for byte with the image.
  const CommandResult convert =
      RunCommand("srec_cat " + Quoted(dir / "lines.s19") + " -motorola -fill 0xFF 0 0x10000 -o " +
                 Quoted(dir / "img.bin") + " -binary");
  ASSERT_EQ(convert.exit_code, 0) << convert.output;
  const std::string converted = ReadFile(dir / "img.bin");
  EXPECT_TRUE(converted == std::string(image.begin(), image.end()));
}

TEST(WriteDfuS19ImageTest, DataBelow0x1000IsWrittenButNotReadBack) {
  TempDir dir;
  std::vector<std::uint8_t> image(kS19ImageSize, 0xFF);
  image[0x0010] = 0x42;
  ASSERT_EQ(WriteDfuS19Image(dir / "img.dfu", std::span<const std::uint8_t, kS19ImageSize>(image),
                             DfuIdentity{}),
            UPG_OK);
  std::vector<std::uint8_t> flash(kS19ImageSize, 0xFF);
  DfuIdentity read_id;
  // The writer emits a line for 0x0010, but the reader refuses the whole file because the data
  // lies below 0x1000.
  EXPECT_EQ(ReadDfuS19Image(dir / "img.dfu", flash, read_id), UPG_E_IMAGE_SPACE);
}

}  // namespace
}  // namespace halvorn
