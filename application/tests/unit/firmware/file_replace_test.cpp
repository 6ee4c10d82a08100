// The files the tools write and read: what the user may not write stays, links are followed, no
// temporary file outlives its run, and only regular files of a sane size are read.
#include "firmware/file_replace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "firmware/s19_dfu_file.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

const std::string kS19 =
    "S123100068656C6C6F20776F726C6420313233343536373839306162636465666768696A4C\n";

class TempDir {
 public:
  TempDir() {
    std::string name = (fs::temp_directory_path() / "halvorn_replace_XXXXXX").string();
    path_ = mkdtemp(name.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  const fs::path& path() const { return path_; }
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(path_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `body` in a child process as a user without root's right to write any file (the test
// suite may run as root), and answers its exit code.
template <typename Body>
int RunUnprivileged(Body body) {
  const pid_t child = fork();
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(99);
    _exit(body());
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ReplaceFileTest, AnOutputTheUserMayNotWriteFailsAndStays) {
  TempDir dir;
  // A folder everyone may write, as /tmp; the outputs belong to this test's user.
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  WriteFile(dir / "fw.s19", kS19);
  fs::permissions(dir / "fw.s19",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  WriteFile(dir / "fw.dfu", "read-only output");
  fs::permissions(dir / "fw.dfu",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  WriteFile(dir / "other.s19", kS19);
  WriteFile(dir / "other.dfu", "someone else's output");
  fs::permissions(dir / "other.dfu", fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
  const bool root = geteuid() == 0;

  EXPECT_EQ(RunUnprivileged([&] {
              const DfuGenerateResult read_only = GenerateDfuFile((dir / "fw.s19").string(), {});
              // As root the output belongs to another user; as anyone else it is mode 0444.
              const DfuGenerateResult other = GenerateDfuFile((dir / "other.s19").string(), {});
              return read_only.message == kDfuMessageSuffixFailed &&
                             (!root || other.message == kDfuMessageSuffixFailed)
                         ? 0
                         : 1;
            }),
            0);
  EXPECT_EQ(ReadFile(dir / "fw.dfu"), "read-only output");
  EXPECT_EQ(ReadFile(dir / "other.dfu"), "someone else's output");
  EXPECT_THAT(dir.Listing(), ElementsAre("fw.dfu", "fw.s19", "other.dfu", "other.s19"));
}

TEST(ReplaceFileTest, ALinkAtTheOutputIsFollowedAndStays) {
  TempDir dir;
  fs::create_directory(dir / "real");
  WriteFile(dir / "real" / "kept.dfu", "old");
  fs::permissions(dir / "real" / "kept.dfu", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("real/kept.dfu", dir / "fw.dfu");
  WriteFile(dir / "fw.s19", kS19);

  EXPECT_EQ(GenerateDfuFile((dir / "fw.s19").string(), {}).message, kDfuMessageGenerated);

  EXPECT_TRUE(fs::is_symlink(dir / "fw.dfu"));
  EXPECT_EQ(ReadFile(dir / "real" / "kept.dfu").substr(0, kS19.size()), kS19);
  EXPECT_EQ(fs::status(dir / "real" / "kept.dfu").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);  // its mode is kept
  EXPECT_THAT(dir.Listing(), ElementsAre("fw.dfu", "fw.s19", "real"));

  fs::create_symlink("nowhere/x.dfu", dir / "dangling.dfu");
  WriteFile(dir / "dangling.s19", kS19);
  EXPECT_EQ(GenerateDfuFile((dir / "dangling.s19").string(), {}).message, kDfuMessageSuffixFailed);
}

// The temporary name must not make a legal output name too long.
TEST(ReplaceFileTest, OutputNamesUpToTheSystemLimitWork) {
  TempDir dir;
  const std::string stem(251, 'n');  // 255 bytes with the extension
  WriteFile(dir / (stem + ".s19"), kS19);
  EXPECT_EQ(GenerateDfuFile((dir / (stem + ".s19")).string(), {}).message, kDfuMessageGenerated);
  EXPECT_THAT(dir.Listing(), ElementsAre(stem + ".dfu", stem + ".s19"));
}

TEST(ReplaceFileTest, OnlyRegularFilesOfASaneSizeAreRead) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "fifo.s19").c_str(), 0600), 0);  // no writer: an open would block
  fs::create_directory(dir / "folder.s19");
  {
    // Far beyond any S19 image, without taking the disk space.
    std::ofstream(dir / "huge.s19") << kS19;
    fs::resize_file(dir / "huge.s19", 64u << 20);
  }
  struct Case {
    fs::path input;
    std::string_view message;
  } const cases[] = {
      {dir / "fifo.s19", kDfuMessagePathNotValid}, {dir / "folder.s19", kDfuMessagePathNotValid},
      {"/dev/zero", kDfuMessagePathNotValid},      {dir / "huge.s19", kDfuMessageNotS19},
      {dir / "missing.s19", kDfuMessageNotS19},
  };
  for (const Case& c : cases)
    EXPECT_EQ(GenerateDfuFile(c.input.string(), {}).message, c.message) << c.input;
  EXPECT_THAT(dir.Listing(), ElementsAre("fifo.s19", "folder.s19", "huge.s19"));

  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(ReadRegularFile(dir / "huge.s19", 1000, bytes), FileReadOutcome::kTooLarge);
  EXPECT_TRUE(bytes.empty());
}

TEST(ReplaceFileTest, AnEndingSignalLeavesNoTemporaryFile) {
  for (const int signal_number : {SIGINT, SIGTERM}) {
    TempDir dir;
    const pid_t child = fork();
    if (child == 0) {
      std::signal(signal_number, SIG_DFL);
      ReplaceFile(dir / "out.dfu", [signal_number](std::FILE* file) {
        std::fputs("half", file);
        std::fflush(file);
        std::raise(signal_number);
        return true;
      });
      _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << signal_number;
    EXPECT_THAT(dir.Listing(), ElementsAre()) << signal_number;
  }
}

}  // namespace
}  // namespace halvorn
