/*
 * Builds a zip archive in memory with libzip. An empty buffer source is opened as a new archive,
 * each entry is added from its own bytes with deflate level 9 and a fixed time stamp, and closing
 * the archive writes the result into that source. An extra reference keeps the source alive past
 * the archive, so ReadSource can copy it into the caller's vector.
 */
#include "zip_writer.h"

#include <zip.h>

#include <cstdio>

namespace halvorn::tools {
namespace {

// 2024-01-01 00:00:00 UTC.
constexpr time_t kEntryTime = 1704067200;

// Copies the message, then releases the error.
std::string ZipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}

// Reads back what libzip wrote into the buffer source.
bool ReadSource(zip_source_t* source, std::vector<std::uint8_t>& bytes, std::string& error) {
  if (zip_source_open(source) < 0) {
    error = zip_error_strerror(zip_source_error(source));
    return false;
  }
  // The size comes from seeking to the end and reading the position; then the source is rewound
  // and read in one call that must return every byte.
  bool ok = zip_source_seek(source, 0, SEEK_END) == 0;
  const zip_int64_t size = ok ? zip_source_tell(source) : -1;
  ok = ok && size >= 0 && zip_source_seek(source, 0, SEEK_SET) == 0;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(size));
    ok = zip_source_read(source, bytes.data(), static_cast<zip_uint64_t>(size)) == size;
  }
  if (!ok) error = zip_error_strerror(zip_source_error(source));
  zip_source_close(source);
  return ok;
}

}  // namespace

bool WriteZipArchive(std::span<const ZipEntry> entries, std::vector<std::uint8_t>& archive,
                     std::string& error) {
  zip_error_t zip_error;
  zip_error_init(&zip_error);
  zip_source_t* source = zip_source_buffer_create(nullptr, 0, 0, &zip_error);
  if (source == nullptr) {
    error = ZipErrorText(&zip_error);
    return false;
  }
  zip_source_keep(source);  // outlives the archive so that the result can be read from it
  zip_t* zip = zip_open_from_source(source, ZIP_TRUNCATE, &zip_error);
  if (zip == nullptr) {
    error = ZipErrorText(&zip_error);
    // zip_source_keep added a second reference and the failed open leaves the source with the
    // caller, so both references are dropped.
    zip_source_free(source);
    zip_source_free(source);
    return false;
  }
  bool ok = true;
  for (const ZipEntry& entry : entries) {
    // With the last argument 0 libzip does not free these bytes and reads them at zip_close, so
    // the entries must stay alive until then.
    zip_source_t* data = zip_source_buffer(zip, entry.bytes.data(), entry.bytes.size(), 0);
    const zip_int64_t index =
        data == nullptr ? -1 : zip_file_add(zip, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (data != nullptr) zip_source_free(data);
      ok = false;
      break;
    }
    const auto entry_index = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(zip, entry_index, ZIP_CM_DEFLATE, 9) < 0 ||
        zip_file_set_mtime(zip, entry_index, kEntryTime, 0) < 0) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    // Copied before zip_discard, which frees the archive that owns the message.
    error = zip_strerror(zip);
    zip_discard(zip);
    zip_source_free(source);
    return false;
  }
  if (zip_close(zip) < 0) {
    error = zip_strerror(zip);
    zip_discard(zip);
    zip_source_free(source);
    return false;
  }
  ok = ReadSource(source, archive, error);
  zip_source_free(source);
  return ok;
}

}  // namespace halvorn::tools
