/*
 * Tests for the ZIP reader and writer and for the firmware package reader built on them. MakeZip
 * writes real archives with CreateZipArchive. ForgeSize and DamageData then edit the raw bytes in
 * place, finding headers by their signatures, so a reader can be handed false size claims or
 * corrupt data in an otherwise consistent archive. The manifest tests feed ReadPackageManifest
 * many JSON shapes. The package tests build archives holding manifest.json plus the two payloads
 * it names, and expect ReadFirmwarePackage to return both payloads or leave both empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "firmware/firmware_package.h"
#include "firmware/zip_archive.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ToBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// deflate chooses compressed or stored data for the entry; it defaults to compressed.
struct Entry {
  std::string name;
  std::string data;
  bool deflate = true;
};

// Wraps the entries' text as byte vectors and builds the archive in memory; contents is reserved
// up front, so pushing later entries never reallocates the vectors already handed to sources.
Bytes MakeZip(const std::vector<Entry>& entries) {
  std::vector<Bytes> contents;
  std::vector<ZipEntrySource> sources;
  contents.reserve(entries.size());
  for (const Entry& entry : entries) {
    contents.push_back(ToBytes(entry.data));
    sources.push_back({entry.name, contents.back(), entry.deflate});
  }
  Bytes archive;
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
  // on failure the test goes on with whatever archive holds.
  EXPECT_TRUE(CreateZipArchive(sources, archive));
  return archive;
}

// Header fields the damage helpers read and rewrite (offsets from the signature; sizes are 4
// bytes, lengths 2, little-endian):
//
//   | field             | local (PK 03 04) | central directory (PK 01 02) |
//   |-------------------|------------------|------------------------------|
//   | compressed size   | 18               | 20                           |
//   | uncompressed size | 22               | 24                           |
//   | name length       | 26               | 28                           |
//   | extra length      | 28               | 30                           |
//   | name              | 30               | 46                           |
constexpr std::string_view kLocalSignature("PK\x03\x04", 4);
constexpr std::string_view kCentralSignature("PK\x01\x02", 4);
constexpr std::size_t kLocalCompressedSizeOffset = 18;
constexpr std::size_t kLocalSizeOffset = 22;
constexpr std::size_t kLocalNameLengthOffset = 26;
constexpr std::size_t kLocalExtraLengthOffset = 28;
constexpr std::size_t kLocalNameOffset = 30;
constexpr std::size_t kCentralSizeOffset = 24;
constexpr std::size_t kCentralNameLengthOffset = 28;
constexpr std::size_t kCentralNameOffset = 46;

// Little-endian: the byte at `at` is the low byte, so bytes 34 12 give 0x1234.
std::uint16_t Read16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// Combines two 16-bit reads, low half first.
std::uint32_t Read32(const Bytes& b, std::size_t at) {
  return static_cast<std::uint32_t>(Read16(b, at) | Read16(b, at + 2) << 16);
}

// Stores value low byte first over the four bytes at `at`, in place.
void Write32(Bytes& b, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    b[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
}

// Rewrites the recorded uncompressed size of `name` in both its headers, so that the archive stays
// self-consistent and only the claim is false.
void ForgeSize(Bytes& archive, std::string_view name, std::uint32_t size) {
  // Views the bytes as text so that find can search for the signatures.
  const std::string_view text(reinterpret_cast<const char*>(archive.data()), archive.size());
  int patched = 0;
  for (const auto& [signature, size_at, length_at, name_at] :
       {std::tuple{kLocalSignature, kLocalSizeOffset, kLocalNameLengthOffset, kLocalNameOffset},
        std::tuple{kCentralSignature, kCentralSizeOffset, kCentralNameLengthOffset,
                   kCentralNameOffset}}) {
    // Visits every occurrence of the signature and patches only those whose stored name equals
    // `name`.
    for (std::size_t at = text.find(signature); at != std::string_view::npos;
         at = text.find(signature, at + 1)) {
      if (text.substr(at + name_at, Read16(archive, at + length_at)) == name) {
        Write32(archive, at + size_at, size);
        ++patched;
      }
    }
  }
  // Exactly two patches, one in the local header and one in the central directory, prove the name
  // occurred once in each.
  ASSERT_EQ(patched, 2);
}

// Flips one byte in the middle of the stored (possibly compressed) data of `name`, leaving every
// header intact.
void DamageData(Bytes& archive, std::string_view name) {
  const std::string_view text(reinterpret_cast<const char*>(archive.data()), archive.size());
  for (std::size_t at = text.find(kLocalSignature); at != std::string_view::npos;
       at = text.find(kLocalSignature, at + 1)) {
    const std::size_t name_length = Read16(archive, at + kLocalNameLengthOffset);
    if (text.substr(at + kLocalNameOffset, name_length) == name) {
      // The data follows the 30-byte fixed local header, then the name, then the extra field,
      // whose lengths are read from the header.
      const std::size_t data =
          at + kLocalNameOffset + name_length + Read16(archive, at + kLocalExtraLengthOffset);
      const std::uint32_t length = Read32(archive, at + kLocalCompressedSizeOffset);
      ASSERT_GT(length, 0u);
      // Flipping the low bit of a middle byte leaves every size field valid, so the damage can
      // only be found by checking the data itself.
      archive[data + length / 2] ^= 0x01;
      return;
    }
  }
  // FAIL returns only from this void helper, and the calling test still records the failure.
  FAIL() << "no entry " << name;
}

constexpr std::string_view kManifest =
    R"({"manifest":{"application":{"bin_file":"app.bin","dat_file":"app.dat"}}})";
// 3000 repeated bytes compress well, and the distinct tail shows that extraction reaches the end
// of the payload.
const std::string kFirmware = std::string(3000, '\x5a') + "firmware-end";
const std::string kInitPacket = "init-packet";

std::vector<Entry> GoodPackage() {
  return {
      {"manifest.json", std::string(kManifest)}, {"app.bin", kFirmware}, {"app.dat", kInitPacket}};
}

// ---------------------------------------------------------------------------------------------
// ZipArchive

TEST(ZipArchive, LocatesByFullNameIgnoringCaseAndExtractsExactSize) {
  const Bytes bytes = MakeZip({{"fw/App.Bin", "0123456789"}, {"readme", "x", false}});
  ZipArchive zip;
  ASSERT_TRUE(zip.Open(bytes));
  EXPECT_EQ(zip.EntryCount(), 2u);
  // Locate compares the full stored name, directory included, ignoring case, and returns the
  // entry's index.
  EXPECT_EQ(zip.Locate("FW/APP.BIN"), 0u);
  EXPECT_EQ(zip.Locate("README"), 1u);
  EXPECT_FALSE(zip.Locate("app.bin"));  // directories are part of the name
  // The embedded zero byte is part of the queried name, so "readme\0x" does not match "readme".
  EXPECT_FALSE(zip.Locate(std::string_view("readme\0x", 8)));
  ASSERT_EQ(zip.EntrySize(0), 10u);

  // ExtractEntry needs a buffer of exactly EntrySize bytes; 9 and 11 bytes are both refused.
  Bytes exact(10);
  ASSERT_TRUE(zip.ExtractEntry(0, exact));
  EXPECT_EQ(exact, ToBytes("0123456789"));
  Bytes short_buffer(9);
  EXPECT_FALSE(zip.ExtractEntry(0, short_buffer));
  Bytes long_buffer(11);
  EXPECT_FALSE(zip.ExtractEntry(0, long_buffer));
}

TEST(ZipArchive, ComparesNamesAsStored) {
  // 0x81 is not UTF-8, so the name is kept as legacy code page bytes ("ü" in CP437).
  const Bytes bytes = MakeZip({{"\x81.bin", "1"}, {"\xc3\xa9.bin", "2"}});
  ZipArchive zip;
  ASSERT_TRUE(zip.Open(bytes));
  // Only the ASCII extension differs in case; the non-ASCII bytes are given exactly as stored.
  EXPECT_EQ(zip.Locate("\x81.BIN"), 0u);
  EXPECT_EQ(zip.Locate("\xc3\xa9.BIN"), 1u);
}

TEST(ZipArchive, RefusesAnEntryAboveTheLimitBeforeAllocating) {
  const Bytes bytes = MakeZip({{"big", std::string(1000, 'b')}});
  ZipArchive zip;
  ASSERT_TRUE(zip.Open(bytes));
  Bytes out;
  // The limit is inclusive: 999 refuses a 1000-byte entry and 1000 accepts it. Capacity 0 shows
  // the refusal came before out was allocated.
  EXPECT_FALSE(zip.ReadEntry("big", 999, out));
  EXPECT_EQ(out.capacity(), 0u);
  EXPECT_TRUE(zip.ReadEntry("big", 1000, out));
  EXPECT_EQ(out.size(), 1000u);
}

TEST(ZipArchive, RefusesAForgedSizeClaimBeforeAllocating) {
  Bytes bytes = MakeZip({{"small", "tiny", false}});
  // Claims nearly 4 GiB for an entry whose data is 4 bytes.
  ForgeSize(bytes, "small", 0xFFFFFFF0u);
  ZipArchive zip;
  ASSERT_TRUE(zip.Open(bytes));
  EXPECT_EQ(zip.EntrySize(0), 0xFFFFFFF0u);
  Bytes out;
  // Capacity 0 shows the claim was refused without reserving space for it.
  EXPECT_FALSE(zip.ReadEntry("small", kPackageMaxEntrySize, out));
  EXPECT_EQ(out.capacity(), 0u);
}

TEST(ZipArchive, ASizeClaimThatDoesNotMatchTheDataFails) {
  // One byte short of and one byte past the real 4 bytes of "tiny"; either mismatch must fail and
  // leave out empty.
  for (const std::uint32_t claim : {3u, 5u}) {
    Bytes bytes = MakeZip({{"small", "tiny", false}});
    ForgeSize(bytes, "small", claim);
    ZipArchive zip;
    ASSERT_TRUE(zip.Open(bytes));
    Bytes out;
    EXPECT_FALSE(zip.ReadEntry("small", 100, out)) << "claim " << claim;
    EXPECT_TRUE(out.empty());
  }
}

// A zero-size entry is refused even though it is far below the limit.
TEST(ZipArchive, RefusesAnEmptyEntry) {
  const Bytes bytes = MakeZip({{"empty", ""}});
  ZipArchive zip;
  ASSERT_TRUE(zip.Open(bytes));
  Bytes out;
  EXPECT_FALSE(zip.ReadEntry("empty", 100, out));
}

TEST(ZipArchive, DetectsDamagedData) {
  const std::string content = "The quick brown fox jumps over the lazy dog, twice over.";
  // Covers stored and deflated data; the flipped byte must be caught in both, and out must stay
  // empty.
  for (const bool deflate : {false, true}) {
    Bytes bytes = MakeZip({{"entry", content, deflate}});
    DamageData(bytes, "entry");
    ZipArchive zip;
    ASSERT_TRUE(zip.Open(bytes)) << "deflate " << deflate;
    Bytes out;
    EXPECT_FALSE(zip.ReadEntry("entry", 1000, out)) << "deflate " << deflate;
    EXPECT_TRUE(out.empty());
  }
}

TEST(ZipArchive, RefusesWhatIsNotAWholeArchive) {
  const Bytes good = MakeZip(GoodPackage());
  // Each cut drops at least the last byte of a valid archive, and even that is enough for Open to
  // refuse it.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"text", ToBytes("PK\x03\x04 but not a zip archive at all")},
      {"first 30 bytes", Bytes(good.begin(), good.begin() + 30)},
      {"half", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2))},
      {"last byte missing", Bytes(good.begin(), good.end() - 1)},
  };
  for (const auto& [name, bytes] : cases) {
    ZipArchive zip;
    // A failed Open leaves the archive closed with no entries.
    EXPECT_FALSE(zip.Open(bytes)) << name;
    EXPECT_FALSE(zip.IsOpen()) << name;
    EXPECT_EQ(zip.EntryCount(), 0u) << name;
  }
}

TEST(ZipArchive, MovesOwnershipAndReopens) {
  const Bytes first = MakeZip({{"a", "1"}});
  const Bytes second = MakeZip({{"b", "2"}, {"c", "3"}});
  ZipArchive zip;
  ASSERT_TRUE(zip.Open(first));
  // Moving transfers the open archive and leaves the source closed.
  ZipArchive moved = std::move(zip);
  EXPECT_FALSE(zip.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(moved.EntryCount(), 1u);
  // Open on an already open archive replaces its contents.
  ASSERT_TRUE(moved.Open(second));
  EXPECT_EQ(moved.EntryCount(), 2u);
  // A failed Open closes the archive instead of keeping the earlier contents.
  EXPECT_FALSE(moved.Open(Bytes{}));
  EXPECT_FALSE(moved.IsOpen());
}

// ---------------------------------------------------------------------------------------------
// ReadPackageManifest: the shapes a manifest may take.

struct ManifestCase {
  const char* name;
  std::string text;
  bool ok;
  // Expected names when ok is true; the defaults match the names kNames writes.
  std::string bin = "b";
  std::string dat = "d";
};

class PackageManifestShape : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(PackageManifestShape, IsReadOrRefused) {
  // Preset with "stale", so the test can see that success overwrites both names and failure clears
  // both.
  PackageManifest manifest{"stale", "stale"};
  EXPECT_EQ(ReadPackageManifest(GetParam().text, manifest), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(manifest.bin_file, GetParam().bin);
    EXPECT_EQ(manifest.dat_file, GetParam().dat);
  } else {
    EXPECT_TRUE(manifest.bin_file.empty());
    EXPECT_TRUE(manifest.dat_file.empty());
  }
}

// `application` members around the two names; 9 tokens with none.
std::string Manifest(std::string_view before_app, std::string_view app,
                     std::string_view after_app = "") {
  // Builds {"manifest":{<before>"application":{<app>}<after>}}; a non-empty before_app must end in
  // a comma and after_app must begin with one to keep valid JSON.
  return R"({"manifest":{)" + std::string(before_app) + R"("application":{)" + std::string(app) +
         "}" + std::string(after_app) + "}}";
}
constexpr std::string_view kNames = R"("bin_file":"b","dat_file":"d")";

// Adds a key m holding an array of `elements` zeros, that is n + 2 tokens (key, array, zeros).
// With the 9 tokens of the base manifest, Metadata(21) reaches 32 tokens, which is accepted, and
// Metadata(22) reaches 33, which is refused.
std::string Metadata(int elements) {
  std::string text = R"(,"m":[)";
  for (int i = 0; i < elements; ++i) {
    text += i == 0 ? "0" : ",0";
  }
  return text + "]";
}

// The accepted shapes show that only the application object directly under manifest is read. Keys
// before it and values inside it are skipped, a later name overrides an earlier one, and names are
// kept as raw text. The refused shapes need a single root key manifest, non-empty string names and
// exact key spelling, and a zero byte ends the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackageManifestShape,
    ::testing::Values(
        ManifestCase{"Smallest", Manifest("", kNames), true},
        ManifestCase{"DatBeforeBin", Manifest("", R"("dat_file":"d","bin_file":"b")"), true},
        ManifestCase{"Formatted",
                     "{\n  \"manifest\": {\n    \"application\": {\n      \"bin_file\": \"b\",\n"
                     "      \"dat_file\": \"d\"\n    }\n  }\n}\n",
                     true},
        ManifestCase{"LeadingNumberKey", Manifest(R"("v":1,)", kNames), true},
        ManifestCase{"LeadingStringKey", Manifest(R"("v":"x",)", kNames), true},
        ManifestCase{"LeadingArrayKey", Manifest(R"("v":[1,[2,{"a":3}]],)", kNames), true},
        ManifestCase{"LeadingObjectKeys",
                     Manifest(R"("v":{"application":{"bin_file":"x"}},"w":{},)", kNames), true},
        ManifestCase{"LeadingKeyWithoutValue", Manifest(R"("v",)", kNames), true},
        ManifestCase{"LeadingKeyWithTwoValues", Manifest(R"("v":1 "two",)", kNames), true},
        ManifestCase{"TrailingKeyWithoutValue", Manifest("", std::string(kNames) + R"(,"x":)"),
                     true},
        ManifestCase{"LaterKeysNotExamined",
                     Manifest("", kNames, R"(,"x":{"application":7},"bin_file":[])"), true},
        ManifestCase{"NestedMetadataInApplication",
                     Manifest("", R"("bin_file":"b","init":{"a":[1,2],"b":{}},"dat_file":"d")"),
                     true},
        ManifestCase{"LaterNameOverrides",
                     Manifest("", R"("bin_file":"old","dat_file":"d","bin_file":"b")"), true},
        ManifestCase{"NamesAreRawText",
                     Manifest("", R"("bin_file":"fw/a\u0062.bin","dat_file":"x\\y")"), true,
                     R"(fw/a\u0062.bin)", R"(x\\y)"},
        ManifestCase{"ThirtyTwoTokens", Manifest("", std::string(kNames) + Metadata(21)), true},
        // Refused shapes.
        ManifestCase{"ThirtyThreeTokens", Manifest("", std::string(kNames) + Metadata(22)), false},
        ManifestCase{"RootSecondKey",
                     R"({"manifest":{"application":{"bin_file":"b","dat_file":"d"}},"x":1})",
                     false},
        ManifestCase{"RootIsArray", "[" + Manifest("", kNames) + "]", false},
        ManifestCase{"RootKeyCase", R"({"Manifest":{"application":{)" + std::string(kNames) + "}}}",
                     false},
        ManifestCase{"ManifestNotObject", R"({"manifest":[1]})", false},
        ManifestCase{"ManifestEmpty", R"({"manifest":{}})", false},
        ManifestCase{"NoApplication", R"({"manifest":{"x":1,"y":{"bin_file":"b"}}})", false},
        ManifestCase{"ApplicationNotObject", R"({"manifest":{"application":"b"}})", false},
        ManifestCase{"ApplicationOnlyBin", Manifest("", R"("bin_file":"b")"), false},
        ManifestCase{"ApplicationWithoutDat", Manifest("", R"("bin_file":"b","x":"d")"), false},
        ManifestCase{"BinIsNumber", Manifest("", R"("bin_file":5,"dat_file":"d")"), false},
        ManifestCase{"DatIsObject", Manifest("", R"("bin_file":"b","dat_file":{})"), false},
        ManifestCase{"BinEmpty", Manifest("", R"("bin_file":"","dat_file":"d")"), false},
        ManifestCase{"EmptyOverridesName",
                     Manifest("", R"("bin_file":"b","dat_file":"d","bin_file":"")"), false},
        ManifestCase{"KeyCase", Manifest("", R"("Bin_File":"b","dat_file":"d")"), false},
        ManifestCase{"EscapedKeyNotDecoded", Manifest("", R"("bin\u005ffile":"b","dat_file":"d")"),
                     false},
        ManifestCase{"PrimitiveKey", Manifest("", R"(bin_file:"b","dat_file":"d")"), false},
        ManifestCase{"UnbalancedClose", Manifest("", kNames).substr(1), false},
        ManifestCase{"MissingBrace", Manifest("", kNames, "{"), false},
        ManifestCase{"Empty", "", false}, ManifestCase{"OnlyWhitespace", " \n", false},
        ManifestCase{"ZeroByteCutsText", std::string("{\0", 2) + Manifest("", kNames), false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// ---------------------------------------------------------------------------------------------
// ReadFirmwarePackage

struct PackageCase {
  const char* name;
  std::vector<Entry> entries;
  bool ok;
};

class FirmwarePackageRead : public ::testing::TestWithParam<PackageCase> {};

TEST_P(FirmwarePackageRead, ReadsBothPayloadsOrNothing) {
  const Bytes bytes = MakeZip(GetParam().entries);
  // Preset with "stale" so a failed read must visibly clear both payloads.
  FirmwarePackage contents{ToBytes("stale"), ToBytes("stale")};
  EXPECT_EQ(ReadFirmwarePackage(bytes, contents), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(contents.init_packet, ToBytes(kInitPacket));
    EXPECT_EQ(contents.firmware, ToBytes(kFirmware));
  } else {
    EXPECT_TRUE(contents.init_packet.empty());
    EXPECT_TRUE(contents.firmware.empty());
  }
}

// Takes the entries by value and returns the copy with one entry replaced, so GoodPackage() stays
// an unchanged base for each case.
std::vector<Entry> With(std::vector<Entry> entries, std::size_t index, Entry replacement) {
  entries[index] = std::move(replacement);
  return entries;
}

// The names are spliced into the JSON unescaped, so callers pass only plain names.
std::string ManifestNaming(std::string_view bin, std::string_view dat) {
  return Manifest(
      "", R"("bin_file":")" + std::string(bin) + R"(","dat_file":")" + std::string(dat) + R"(")");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwarePackageRead,
    ::testing::Values(
        PackageCase{"ThreeEntries", GoodPackage(), true},
        PackageCase{"StoredEntries",
                    {{"manifest.json", std::string(kManifest), false},
                     {"app.bin", kFirmware, false},
                     {"app.dat", kInitPacket, false}},
                    true},
        PackageCase{"ExtraEntriesIgnored",
                    {{"readme.txt", "hello"},
                     {"manifest.json", std::string(kManifest)},
                     {"app.dat", kInitPacket},
                     {"other.bin", "zzz"},
                     {"app.bin", kFirmware}},
                    true},
        PackageCase{"NamesDifferInCase",
                    {{"MANIFEST.JSON", std::string(kManifest)},
                     {"App.BIN", kFirmware},
                     {"APP.dat", kInitPacket}},
                    true},
        PackageCase{"NamesWithDirectory",
                    {{"manifest.json", ManifestNaming("fw/app.bin", "fw/app.dat")},
                     {"FW/app.bin", kFirmware},
                     {"fw/APP.DAT", kInitPacket}},
                    true},
        // Both names point at one entry: only the entry count refuses it.
        PackageCase{"TwoEntries",
                    {{"manifest.json", ManifestNaming("app.bin", "app.bin")}, {"app.bin", "x"}},
                    false},
        PackageCase{"NoManifest", With(GoodPackage(), 0, {"manifest.txt", std::string(kManifest)}),
                    false},
        PackageCase{"ManifestInDirectory",
                    With(GoodPackage(), 0, {"pkg/manifest.json", std::string(kManifest)}), false},
        PackageCase{"ManifestEmpty", With(GoodPackage(), 0, {"manifest.json", ""}), false},
        PackageCase{"ManifestNotJson", With(GoodPackage(), 0, {"manifest.json", "{\"manifest\""}),
                    false},
        PackageCase{"BinMissing", With(GoodPackage(), 1, {"app.bin.old", kFirmware}), false},
        PackageCase{"DatMissing", With(GoodPackage(), 2, {"app.dat.old", kInitPacket}), false},
        PackageCase{"BinInOtherDirectory", With(GoodPackage(), 1, {"fw/app.bin", kFirmware}),
                    false},
        PackageCase{"BinEmpty", With(GoodPackage(), 1, {"app.bin", ""}), false},
        PackageCase{"DatEmpty", With(GoodPackage(), 2, {"app.dat", ""}), false}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(FirmwarePackage, FailsOnADamagedPayload) {
  std::vector<Entry> entries = GoodPackage();
  Bytes bytes = MakeZip(entries);
  FirmwarePackage contents;
  // The undamaged archive is read first, so the later failure is known to come from the damage
  // alone.
  ASSERT_TRUE(ReadFirmwarePackage(bytes, contents));

  DamageData(bytes, "app.bin");
  // contents was filled by the first read; the failed read must empty both payloads again.
  EXPECT_FALSE(ReadFirmwarePackage(bytes, contents));
  EXPECT_TRUE(contents.firmware.empty());
  EXPECT_TRUE(contents.init_packet.empty());
}

TEST(FirmwarePackage, FailsOnAForgedPayloadSize) {
  Bytes bytes = MakeZip(GoodPackage());
  // A claim one byte above the limit on app.bin is enough to refuse the package, and capacity 0
  // shows nothing was reserved for it.
  ForgeSize(bytes, "app.bin", static_cast<std::uint32_t>(kPackageMaxEntrySize + 1));
  FirmwarePackage contents;
  EXPECT_FALSE(ReadFirmwarePackage(bytes, contents));
  EXPECT_EQ(contents.firmware.capacity(), 0u);
}

TEST(FirmwarePackage, FailsOnATruncatedPackage) {
  const Bytes bytes = MakeZip(GoodPackage());
  for (const std::size_t keep :
       {std::size_t{0}, std::size_t{4}, bytes.size() / 2, bytes.size() - 22, bytes.size() - 1}) {
    FirmwarePackage contents;
    // first(keep) passes a prefix of the archive without copying; every such prefix must fail.
    EXPECT_FALSE(ReadFirmwarePackage(std::span(bytes).first(keep), contents)) << keep;
  }
}

}  // namespace
}  // namespace halvorn
