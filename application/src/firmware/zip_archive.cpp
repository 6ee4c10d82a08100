#include "firmware/zip_archive.h"

#include <zip.h>

#include <utility>

namespace halvorn {

namespace {

// zip_error_t must be finalised on every path.
class ZipError {
 public:
  ZipError() { zip_error_init(&error_); }
  ~ZipError() { zip_error_fini(&error_); }
  ZipError(const ZipError&) = delete;
  ZipError& operator=(const ZipError&) = delete;
  zip_error_t* get() { return &error_; }

 private:
  zip_error_t error_;
};

}  // namespace

ZipArchive::~ZipArchive() {
  Close();
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept
    : archive_(std::exchange(other.archive_, nullptr)) {}

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    Close();
    archive_ = std::exchange(other.archive_, nullptr);
  }
  return *this;
}

bool ZipArchive::Open(std::span<const std::uint8_t> bytes) {
  Close();
  if (bytes.empty()) {
    return false;
  }
  ZipError error;
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, error.get());
  if (source == nullptr) {
    return false;
  }
  // No consistency check at open: it refuses archives that other tools write and read well;
  // every entry is checked (size and CRC) as it is extracted.
  archive_ = zip_open_from_source(source, ZIP_RDONLY, error.get());
  if (archive_ == nullptr) {
    // The archive takes the source over only when it opens.
    zip_source_free(source);
    return false;
  }
  return true;
}

void ZipArchive::Close() {
  if (archive_ != nullptr) {
    // Read-only: nothing to write back, so discard rather than close.
    zip_discard(archive_);
    archive_ = nullptr;
  }
}

std::uint64_t ZipArchive::EntryCount() const {
  if (archive_ == nullptr) {
    return 0;
  }
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

std::optional<std::uint64_t> ZipArchive::Locate(std::string_view name) const {
  // libzip takes a C string: a name with a zero byte in it could only match a shorter one.
  if (archive_ == nullptr || name.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  const std::string c_name(name);
  // Names are compared as stored, without libzip's conversion of legacy code page names to UTF-8:
  // a manifest names its entries by the bytes the packaging tool wrote.
  const zip_int64_t index =
      zip_name_locate(archive_, c_name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_RAW);
  if (index < 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(index);
}

std::optional<std::uint64_t> ZipArchive::EntrySize(std::uint64_t index) const {
  if (archive_ == nullptr) {
    return std::nullopt;
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    return std::nullopt;
  }
  return stat.size;
}

bool ZipArchive::ExtractEntry(std::uint64_t index, std::span<std::uint8_t> out) const {
  if (archive_ == nullptr) {
    return false;
  }
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) {
    return false;
  }
  bool ok = true;
  std::size_t filled = 0;
  while (ok && filled < out.size()) {
    const zip_int64_t read = zip_fread(file, out.data() + filled, out.size() - filled);
    if (read <= 0) {
      ok = false;  // error, or the data ends before the recorded size
    } else {
      filled += static_cast<std::size_t>(read);
    }
  }
  if (ok) {
    // libzip compares the CRC only when a read meets the end of the data, so one more read is
    // needed even with `out` full; it must find nothing left.
    std::uint8_t beyond = 0;
    ok = zip_fread(file, &beyond, 1) == 0;
  }
  if (zip_fclose(file) != 0) {
    ok = false;
  }
  return ok;
}

bool ZipArchive::ReadEntry(std::string_view name, std::size_t max_size,
                           std::vector<std::uint8_t>& out) const {
  out.clear();
  const std::optional<std::uint64_t> index = Locate(name);
  if (!index) {
    return false;
  }
  const std::optional<std::uint64_t> size = EntrySize(*index);
  if (!size || *size == 0 || *size > max_size) {
    return false;
  }
  out.resize(static_cast<std::size_t>(*size));
  if (!ExtractEntry(*index, out)) {
    out.clear();
    return false;
  }
  return true;
}

bool CreateZipArchive(std::span<const ZipEntrySource> entries, std::vector<std::uint8_t>& archive) {
  archive.clear();
  ZipError error;
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, error.get());
  if (target == nullptr) {
    return false;
  }
  zip_t* writer = zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, error.get());
  if (writer == nullptr) {
    zip_source_free(target);
    return false;
  }
  // Keep the target buffer alive past zip_close, which is where the archive gets written.
  zip_source_keep(target);

  bool ok = true;
  for (const ZipEntrySource& entry : entries) {
    zip_source_t* data = zip_source_buffer(writer, entry.data.data(), entry.data.size(), 0);
    if (data == nullptr) {
      ok = false;
      break;
    }
    const zip_int64_t index = zip_file_add(writer, entry.name.c_str(), data, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      zip_source_free(data);
      ok = false;
      break;
    }
    const zip_int32_t method = entry.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE;
    if (zip_set_file_compression(writer, static_cast<zip_uint64_t>(index), method, 0) != 0) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    zip_discard(writer);
    zip_source_free(target);
    return false;
  }
  if (zip_close(writer) != 0) {
    zip_discard(writer);
    zip_source_free(target);
    return false;
  }

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(target, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) != 0 &&
      zip_source_open(target) == 0) {
    archive.resize(static_cast<std::size_t>(stat.size));
    std::size_t filled = 0;
    while (filled < archive.size()) {
      const zip_int64_t read =
          zip_source_read(target, archive.data() + filled, archive.size() - filled);
      if (read <= 0) {
        break;
      }
      filled += static_cast<std::size_t>(read);
    }
    zip_source_close(target);
    ok = filled == archive.size();
  } else {
    ok = false;
  }
  zip_source_free(target);
  if (!ok) {
    archive.clear();
  }
  return ok;
}

}  // namespace halvorn
