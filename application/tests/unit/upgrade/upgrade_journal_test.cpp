/*
 * Exercises UpgradeJournal against a real folder under the test temporary directory: recording,
 * reading back, replacing and clearing an entry, rejecting damaged text or a folder or link in the
 * journal's place, and choosing the default location from the environment. JournalFolder gives a
 * test its own folder and journal, and removes the folder both before and after use. Read must
 * report kDamaged wherever ParseJournal rejects the text.
 */
#include "upgrade/upgrade_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using Result = UpgradeJournal::ReadResult;

const UpgradeJournalEntry kEntry{0xE09F,  0x0201,    170, UpgradeProcedureKind::kPackage,
                                 "1-2.3", 1765600000};

struct JournalFolder {
  // Named by process id and test name, so separate test processes and separate tests do not share
  // a folder; the test name is read during construction, so this must be built inside a running
  // test.
  fs::path folder = fs::path(::testing::TempDir()) /
                    ("journal-test-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Declared after folder because members are initialised in declaration order and this one reads
  // folder.
  UpgradeJournal journal{(folder / "state" / "upgrade").string()};
  JournalFolder() { fs::remove_all(folder); }
  ~JournalFolder() { fs::remove_all(folder); }
  // Plants raw text at the journal path, creating the state folder first, so a test can store
  // content that Record would never write.
  void Write(const std::string& text) const {
    fs::create_directories(folder / "state");
    std::ofstream(journal.file(), std::ios::binary) << text;
  }
};

TEST(UpgradeJournal, RecordsReadsAndClearsLeavingNothingBehind) {
  JournalFolder f;
  UpgradeJournalEntry read;
  EXPECT_EQ(f.journal.Read(read), Result::kNone);
  EXPECT_TRUE(f.journal.Clear());  // nothing to clear is fine

  ASSERT_TRUE(f.journal.Record(kEntry));
  EXPECT_EQ(f.journal.Read(read), Result::kFound);
  EXPECT_EQ(read, kEntry);
  struct stat info {};
  // Record creates the state folder with permissions for its owner only.
  ASSERT_EQ(::stat((f.folder / "state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);  // the user's own

  UpgradeJournalEntry second = kEntry;
  second.location = "";  // a backend that knows no places
  second.family = UpgradeProcedureKind::kBootloaderDfu;
  // A second Record replaces the first entry whole, including an empty location and another
  // family.
  ASSERT_TRUE(f.journal.Record(second));
  EXPECT_EQ(f.journal.Read(read), Result::kFound);
  EXPECT_EQ(read, second);
  // The replacement went through a temporary file that is gone now.
  EXPECT_EQ(std::distance(fs::directory_iterator(f.folder / "state"), fs::directory_iterator()), 1);

  EXPECT_TRUE(f.journal.Clear());
  EXPECT_EQ(f.journal.Read(read), Result::kNone);
}

TEST(UpgradeJournal, AnythingButAWholeJournalIsDamage) {
  const std::string good = FormatJournal(kEntry);
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Each case is the good text with one change, or empty. Among them are a header naming version
  // 2, a product without 0x or wider than four hex digits, an image of zero or with a letter O,
  // and a location holding an escape sequence or 65 characters.
  const std::string cases[] = {
      "",
      "halvorn-upgrade-journal 2\n" + good.substr(good.find('\n') + 1),
      good.substr(0, good.rfind("time=")),  // cut short
      good + "image=171\n",                 // a field twice
      good + "colour=blue\n",               // unknown field
      replaced("product=0xE09F", "product=E09F"),
      replaced("product=0xE09F", "product=0x1E09F"),
      replaced("image=170", "image=0"),
      replaced("image=170", "image=17O"),
      replaced("family=package", "family=packages"),
      replaced("location=1-2.3", "location=1-2.3\x1b[2J"),
      replaced("location=1-2.3", "location=" + std::string(65, '1')),
      replaced("time=1765600000", "time="),
      good + std::string(2000, '#'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseJournal(text).has_value());
    // A fresh folder for each case; its constructor removes what the previous case left under the
    // same test name.
    JournalFolder f;
    f.Write(text);
    UpgradeJournalEntry read;
    EXPECT_EQ(f.journal.Read(read), Result::kDamaged);
  }
  // The unchanged text parses back to its entry, so each rejection above comes from its one
  // change.
  EXPECT_EQ(ParseJournal(good), kEntry);
}

TEST(UpgradeJournal, AFolderOrALinkInItsPlaceIsNotReadAsAJournal) {
  JournalFolder f;
  fs::create_directories(fs::path(f.journal.file()));
  UpgradeJournalEntry read;
  EXPECT_EQ(f.journal.Read(read), Result::kDamaged);
  EXPECT_FALSE(f.journal.Record(kEntry));  // rename does not replace a folder

  JournalFolder g;
  // Writing empty text creates the state folder; the empty file is removed below so that the link
  // can take its name.
  g.Write("");
  const fs::path elsewhere = g.folder / "elsewhere";
  {
    UpgradeJournal other(elsewhere.string());
    ASSERT_TRUE(other.Record(kEntry));
  }
  fs::remove(g.journal.file());
  fs::create_symlink(elsewhere, g.journal.file());
  // The link leads to a valid journal, yet Read reports kDamaged, so the journal is not read
  // through a link.
  EXPECT_EQ(g.journal.Read(read), Result::kDamaged);
}

TEST(UpgradeJournal, LivesInTheUsersStateFolder) {
  const char* saved_state = std::getenv("XDG_STATE_HOME");
  const char* saved_home = std::getenv("HOME");
  // Copied because setenv may invalidate strings returned by getenv; the copies restore the
  // environment at the end.
  const std::string state = saved_state ? saved_state : "", home = saved_home ? saved_home : "";
  ::setenv("XDG_STATE_HOME", "/state", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(UpgradeJournal::DefaultFile("upgrade"), "/state/halvorn-firmware-update/upgrade");
  ::setenv("XDG_STATE_HOME", "relative", 1);  // only absolute paths count
  EXPECT_EQ(UpgradeJournal::DefaultFile("upgrade"),
            "/home/u/.local/state/halvorn-firmware-update/upgrade");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no default path, given as an empty string.
  EXPECT_EQ(UpgradeJournal::DefaultFile("upgrade"), "");
  if (saved_state) ::setenv("XDG_STATE_HOME", state.c_str(), 1);
  if (saved_home) ::setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace halvorn
