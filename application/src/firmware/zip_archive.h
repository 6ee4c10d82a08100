#pragma once

// Zip archives held in memory, read through libzip. Firmware packages and two-image archives both
// arrive as the bytes of an unpacked image file, so nothing here touches the file system.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct zip;

namespace halvorn {

// Read-only view of one archive. The archive bytes are not copied: they must stay alive and
// unchanged while the reader is open. Not for use from two threads at once (libzip keeps error
// state in the archive handle).
class ZipArchive {
 public:
  ZipArchive() = default;
  ~ZipArchive();
  ZipArchive(ZipArchive&& other) noexcept;
  ZipArchive& operator=(ZipArchive&& other) noexcept;
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;

  // Opens `bytes` as an archive, closing any archive opened before. Local headers are checked
  // against the central directory, so a damaged or truncated archive fails here.
  bool Open(std::span<const std::uint8_t> bytes);
  void Close();
  bool IsOpen() const { return archive_ != nullptr; }

  // Number of entries; 0 when no archive is open.
  std::uint64_t EntryCount() const;

  // Index of the first entry whose full name (directories included) equals `name` byte for byte,
  // with ASCII letter case ignored.
  std::optional<std::uint64_t> Locate(std::string_view name) const;

  // Uncompressed size as the central directory records it. It is a claim of the archive, not a
  // measured length: check it against a limit before allocating.
  std::optional<std::uint64_t> EntrySize(std::uint64_t index) const;

  // Inflates the entry into `out`, which must be exactly the entry's size. Fails when the data is
  // shorter or longer than `out`, or when its CRC-32 differs from the recorded one.
  bool ExtractEntry(std::uint64_t index, std::span<std::uint8_t> out) const;

  // Locates `name`, and extracts it into `out` if its size is between 1 and `max_size`. An empty
  // entry counts as a failure: every entry this program reads must carry a payload. The size is
  // refused before anything is allocated. On failure `out` is empty.
  bool ReadEntry(std::string_view name, std::size_t max_size, std::vector<std::uint8_t>& out) const;

 private:
  zip* archive_ = nullptr;
};

// One entry to be written by CreateZipArchive; `data` must stay alive during the call.
struct ZipEntrySource {
  std::string name;
  std::span<const std::uint8_t> data;
  bool deflate = true;  // false: stored uncompressed
};

// Builds an archive in memory holding `entries` in the given order (names must be distinct). Used
// to make demo packages and test archives; the updater itself only reads archives.
bool CreateZipArchive(std::span<const ZipEntrySource> entries, std::vector<std::uint8_t>& archive);

}  // namespace halvorn
