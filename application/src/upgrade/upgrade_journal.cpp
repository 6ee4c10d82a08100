/*
 * Keeps a small text record of an upgrade in a file, so that a device left in its bootloader can
 * be found and finished later. FormatJournal writes a header line and six key=value lines.
 * ParseJournal accepts only that header and those six keys, each once, and checks every number and
 * the location strictly. Record writes a temporary file in the same folder, syncs it, renames it
 * over the journal and syncs the folder, so a reader finds either the old record or the new one,
 * whole. Clear unlinks the file, and Read reports none, found or damaged.
 */
#include "upgrade/upgrade_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <map>
#include <sstream>

#include "transport/seam/debug_log.h"

namespace halvorn {
namespace {

constexpr const char* kHeader = "halvorn-upgrade-journal 1";
// A journal is a few lines; anything larger is not one.
constexpr std::size_t kMaxJournalSize = 1024;
constexpr std::size_t kMaxLocationSize = 64;

const char* const kFamilyNames[kUpgradeProcedureCount] = {"atmel-dfu", "two-image",
                                                          "report-protocol", "pipe", "package"};

template <typename T>
std::optional<T> ParseNumber(const std::string& text, int base) {
  // A hex field must carry a 0x or 0X prefix and at least one digit, so a bare "0x" is refused
  // here.
  if (base == 16) {
    if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
      return std::nullopt;
  }
  const char* first = text.data() + (base == 16 ? 2 : 0);
  const char* last = text.data() + text.size();
  T value{};
  // The whole rest of the text must be digits: "0x1A2B" gives 0x1A2B, while "0x1A2B " fails on end
  // != last and "0x1FFFF" fails because it is out of range for a 16-bit value.
  const auto [end, error] = std::from_chars(first, last, value, base);
  if (error != std::errc() || end != last || first == last) return std::nullopt;
  return value;
}

// Port chains are digits, dashes and dots ("1-2.3"); nothing else may reach a comparison or a
// trace line.
bool PlausibleLocation(const std::string& text) {
  if (text.size() > kMaxLocationSize) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  return true;
}

std::string FolderOf(const std::string& file) {
  const auto slash = file.rfind('/');
  // "/a/b/j" gives "/a/b", "/j" gives "/" and "j" gives ".".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
}

bool MakeFolders(const std::string& folder) {
  // Each prefix that ends before a slash is created, then the whole folder: for "/a/b" that is
  // "/a" then "/a/b". Starting at 1 skips the empty prefix of an absolute path.
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at != folder.size() && folder[at] != '/') continue;
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // EEXIST is also returned when a plain file holds the name, so stat confirms that the end result
  // is a directory.
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Makes a rename or an unlink in the folder durable.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write interrupted by a signal is retried, and a short write continues from where it
    // stopped. A write of zero bytes counts as failure, so the loop cannot spin.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

const char* FamilyName(UpgradeProcedureKind family) {
  return kFamilyNames[static_cast<std::size_t>(family)];
}

std::string FormatJournal(const UpgradeJournalEntry& entry) {
  char numbers[96];
  std::snprintf(numbers, sizeof numbers, "product=0x%04X\nversion=0x%04X\nimage=%d\n",
                entry.product_id, entry.version, entry.image_id);
  std::ostringstream text;
  text << kHeader << '\n'
       << numbers << "family=" << FamilyName(entry.family) << '\n'
       << "location=" << entry.location << '\n'
       << "time=" << entry.time << '\n';
  return text.str();
}

std::optional<UpgradeJournalEntry> ParseJournal(const std::string& text) {
  if (text.size() > kMaxJournalSize) return std::nullopt;
  std::istringstream lines(text);
  std::string line;
  if (!std::getline(lines, line) || line != kHeader) return std::nullopt;
  std::map<std::string, std::string> fields;
  while (std::getline(lines, line)) {
    const auto equals = line.find('=');
    if (equals == std::string::npos) return std::nullopt;
    // A key that appears twice fails the whole parse.
    if (!fields.emplace(line.substr(0, equals), line.substr(equals + 1)).second)
      return std::nullopt;
  }
  // Six distinct keys plus the null checks below mean that any extra or misspelled key is refused.
  if (fields.size() != 6) return std::nullopt;
  const auto field = [&](const char* key) -> const std::string* {
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  };
  const std::string *product = field("product"), *version = field("version"),
                    *image = field("image"), *family = field("family"),
                    *location = field("location"), *time = field("time");
  if (!product || !version || !image || !family || !location || !time) return std::nullopt;

  UpgradeJournalEntry entry;
  const auto product_id = ParseNumber<std::uint16_t>(*product, 16);
  const auto version_value = ParseNumber<std::uint16_t>(*version, 16);
  const auto image_id = ParseNumber<int>(*image, 10);
  const auto seconds = ParseNumber<std::int64_t>(*time, 10);
  if (!product_id || !version_value || !image_id || *image_id <= 0 || !seconds ||
      !PlausibleLocation(*location))
    return std::nullopt;
  // The name is mapped back through the same table FamilyName uses, so formatting and parsing
  // match.
  std::size_t kind = 0;
  while (kind < kUpgradeProcedureCount && *family != kFamilyNames[kind]) ++kind;
  if (kind == kUpgradeProcedureCount) return std::nullopt;

  entry.product_id = *product_id;
  entry.version = *version_value;
  entry.image_id = *image_id;
  entry.family = static_cast<UpgradeProcedureKind>(kind);
  entry.location = *location;
  entry.time = *seconds;
  return entry;
}

std::string UpgradeJournal::DefaultFile(const std::string& name) {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string folder;
  // Only absolute values are used. With XDG_STATE_HOME unset and HOME "/home/u", the result is
  // "/home/u/.local/state/halvorn-firmware-update/<name>". The empty answer makes Record, Clear
  // and Read do nothing.
  if (state != nullptr && state[0] == '/') {
    folder = state;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    folder = std::string(home) + "/.local/state";
  } else {
    return {};
  }
  return folder + "/halvorn-firmware-update/" + name;
}

bool UpgradeJournal::Record(const UpgradeJournalEntry& entry) const {
  if (file_.empty() || !PlausibleLocation(entry.location)) return false;
  const std::string folder = FolderOf(file_);
  if (!MakeFolders(folder)) {
    DebugLog("upgrade journal: cannot create %s\n", folder.c_str());
    return false;
  }
  // Keeping the temporary in the journal's own folder keeps the rename on one filesystem.
  std::string temp = folder + "/.upgrade-journal-XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return false;
  const bool written = WriteAll(fd, FormatJournal(entry)) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  // On any failure the temporary is removed and the previous journal stays as it was.
  if (!written || !closed || ::rename(temp.c_str(), file_.c_str()) != 0) {
    ::unlink(temp.c_str());
    DebugLog("upgrade journal: cannot write %s\n", file_.c_str());
    return false;
  }
  SyncFolder(folder);
  return true;
}

bool UpgradeJournal::Clear() const {
  if (file_.empty()) return false;
  // A file that is already gone counts as cleared.
  if (::unlink(file_.c_str()) != 0) return errno == ENOENT;
  SyncFolder(FolderOf(file_));
  return true;
}

UpgradeJournal::ReadResult UpgradeJournal::Read(UpgradeJournalEntry& entry) const {
  if (file_.empty()) return ReadResult::kNone;
  // O_NOFOLLOW refuses a symbolic link, O_NONBLOCK keeps the open from hanging on a FIFO, and the
  // S_ISREG check below then refuses anything that is not a regular file. Any open error other
  // than a missing file reads as damaged.
  const int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ReadResult::kNone : ReadResult::kDamaged;
  struct stat info {};
  std::string text;
  bool readable = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  if (readable) {
    char buffer[kMaxJournalSize + 1];
    ssize_t n = 0;
    // Reading stops once more than kMaxJournalSize bytes are held. The buffer's extra byte lets
    // one read exceed the limit, so ParseJournal then refuses oversized text.
    while (text.size() <= kMaxJournalSize && (n = ::read(fd, buffer, sizeof buffer)) != 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readable = false;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  const auto parsed = readable ? ParseJournal(text) : std::nullopt;
  if (!parsed) return ReadResult::kDamaged;
  entry = *parsed;
  return ReadResult::kFound;
}

}  // namespace halvorn
