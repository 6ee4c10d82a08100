#pragma once

// Reading the files a user names and writing the files the tools produce.
//
// Reading takes regular files only: a folder reads as nothing, a FIFO without a writer blocks the
// open forever and a device such as /dev/zero never ends. The whole file is read once, so what is
// checked is what is used.
//
// Writing never leaves a half-written file: the bytes go to a new file with a short unique name
// in the target's folder, which is renamed over the target only when every write, the flush and
// the close succeeded. A symbolic link at the target is followed (the file it points to is
// replaced, the link stays), an existing target that the user may not write is refused and kept,
// a replaced file keeps its permission bits, and a run ended by SIGINT, SIGTERM, SIGHUP or SIGQUIT
// while writing removes its temporary file.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace halvorn {

enum class FileReadOutcome { kOk, kMissing, kNotRegular, kCannotRead, kTooLarge };

// Reads the regular file `path` (a link to one is followed) of at most `limit` bytes.
FileReadOutcome ReadRegularFile(const std::filesystem::path& path, std::size_t limit,
                                std::vector<std::uint8_t>& bytes);

enum class FileWriteOutcome { kOk, kNotWritable, kCannotWrite };

// Replaces `target` with what `fill` writes (fill answers false on its own failure).
// kNotWritable: the existing target is not a regular file, may not be written by this user, or is
// a link that leads nowhere. kCannotWrite: the temporary file could not be created, written or
// moved into place (the target is unchanged).
FileWriteOutcome ReplaceFile(const std::filesystem::path& target,
                             const std::function<bool(std::FILE*)>& fill);
FileWriteOutcome ReplaceFile(const std::filesystem::path& target,
                             std::span<const std::uint8_t> bytes);

// Whether the two paths name the same file (the second need not exist).
bool SameFile(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace halvorn
