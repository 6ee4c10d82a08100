#include "firmware/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

namespace halvorn {
namespace {

namespace fs = std::filesystem;

// ---- Removing the temporary file when a signal ends the program -------------------------------

char g_pending_path[4096];
volatile std::sig_atomic_t g_pending = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void RemovePendingAndEnd(int signal_number) {
  if (g_pending != 0) unlink(g_pending_path);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// While one exists, a signal that would end the program with its default action removes the
// temporary file first. Signals the program ignores or handles itself are left alone. One at a
// time: the signal handler knows a single path.
class PendingTemporary {
 public:
  explicit PendingTemporary(const fs::path& path) {
    const std::string& text = path.native();
    if (text.size() >= sizeof g_pending_path) return;
    std::memcpy(g_pending_path, text.c_str(), text.size() + 1);
    g_pending = 1;
    struct sigaction action {};
    action.sa_handler = RemovePendingAndEnd;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      struct sigaction previous {};
      sigaction(kEndingSignals[i], nullptr, &previous);
      if (previous.sa_handler != SIG_DFL) continue;
      installed_[i] = sigaction(kEndingSignals[i], &action, nullptr) == 0;
    }
  }
  ~PendingTemporary() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i)
      if (installed_[i]) std::signal(kEndingSignals[i], SIG_DFL);
    g_pending = 0;
  }
  PendingTemporary(const PendingTemporary&) = delete;
  PendingTemporary& operator=(const PendingTemporary&) = delete;

 private:
  bool installed_[std::size(kEndingSignals)] = {};
};

std::mutex g_replace_mutex;

std::string UniqueTag() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  seed ^= (counter.fetch_add(1) + 1) * 0x9E3779B97F4A7C15ULL;
  try {
    std::random_device device;
    seed ^= (static_cast<std::uint64_t>(device()) << 32) | device();
  } catch (const std::exception&) {
    // The clock and the counter still make the name unlikely to clash; creation is exclusive.
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag(12, '0');
  for (char& c : tag) {
    c = kHex[seed & 0xF];
    seed >>= 4;
  }
  return tag;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

FileReadOutcome ReadRegularFile(const fs::path& path, std::size_t limit,
                                std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return FileReadOutcome::kMissing;
  if (!S_ISREG(info.st_mode)) return FileReadOutcome::kNotRegular;
  // Non-blocking, so that a FIFO put in its place after the check cannot hang the open.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return FileReadOutcome::kCannotRead;
  FileReadOutcome outcome = FileReadOutcome::kOk;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    outcome = FileReadOutcome::kNotRegular;
  } else {
    try {
      std::uint8_t chunk[16384];
      for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          outcome = FileReadOutcome::kCannotRead;
          break;
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > limit) {
          outcome = FileReadOutcome::kTooLarge;
          break;
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
      }
    } catch (const std::bad_alloc&) {
      outcome = FileReadOutcome::kTooLarge;
    }
  }
  close(fd);
  if (outcome != FileReadOutcome::kOk) bytes.clear();
  return outcome;
}

FileWriteOutcome ReplaceFile(const fs::path& target, const std::function<bool(std::FILE*)>& fill) {
  try {
    // The file a link points to is what the user means; renaming over the link would replace it.
    fs::path real = target;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(target, ec))) {
      real = fs::canonical(target, ec);
      if (ec) return FileWriteOutcome::kNotWritable;
    }
    struct stat existing {};
    const bool exists = stat(real.c_str(), &existing) == 0;
    // rename() ignores the target's own permissions: ask what the user may do with it.
    if (exists && (!S_ISREG(existing.st_mode) || access(real.c_str(), W_OK) != 0))
      return FileWriteOutcome::kNotWritable;

    const fs::path folder = real.has_parent_path() ? real.parent_path() : fs::path(".");
    const std::lock_guard lock(g_replace_mutex);
    constexpr int kAttempts = 64;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      const fs::path temporary = folder / ("." + UniqueTag() + ".tmp");
      const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return FileWriteOutcome::kCannotWrite;
      // Only once it is ours: a signal must never remove someone else's file.
      const PendingTemporary pending(temporary);
      if (exists) fchmod(fd, existing.st_mode & 07777);
      std::unique_ptr<std::FILE, FileCloser> file(fdopen(fd, "wb"));
      bool written = file != nullptr;
      if (!file) close(fd);
      written = written && fill(file.get());
      written = written && std::fflush(file.get()) == 0 && std::ferror(file.get()) == 0;
      // A full disk can show only when the data reach it.
      written = written && fsync(fileno(file.get())) == 0;
      if (file) written = std::fclose(file.release()) == 0 && written;
      if (written && rename(temporary.c_str(), real.c_str()) == 0) return FileWriteOutcome::kOk;
      unlink(temporary.c_str());
      return FileWriteOutcome::kCannotWrite;
    }
    return FileWriteOutcome::kCannotWrite;
  } catch (const std::exception&) {
    return FileWriteOutcome::kCannotWrite;
  }
}

FileWriteOutcome ReplaceFile(const fs::path& target, std::span<const std::uint8_t> bytes) {
  return ReplaceFile(target, [bytes](std::FILE* file) {
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  });
}

bool SameFile(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  std::error_code ec;
  return fs::equivalent(a, b, ec) && !ec;
}

}  // namespace halvorn
