#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "upgrade/upgrade_engine.h"

namespace halvorn {

// The upgrade under way, as it is recorded before the first byte goes to the device, so that an
// upgrade cut short (device left in its bootloader, program ended) can be finished later.
struct UpgradeJournalEntry {
  std::uint16_t product_id = 0;
  std::uint16_t version = 0;
  int image_id = 0;  // FIRMWAREIMAGE resource id: the image is taken from the program again
  UpgradeProcedureKind family = UpgradeProcedureKind::kBootloaderDfu;
  std::string location;   // where the device is plugged; empty when unknown
  std::int64_t time = 0;  // seconds since the epoch
  friend bool operator==(const UpgradeJournalEntry&, const UpgradeJournalEntry&) = default;
};

// One small text file in the user's state folder:
//
//   halvorn-upgrade-journal 1
//   product=0xE09F
//   version=0x0201
//   image=170
//   family=package
//   location=1-2.3
//   time=1765600000
//
// Written whole or not at all (temporary file in the same folder, flushed to disk, renamed over).
class UpgradeJournal {
 public:
  enum class ReadResult { kNone, kFound, kDamaged };

  // `file`: the journal's path; its folder is created on the first write.
  explicit UpgradeJournal(std::string file) : file_(std::move(file)) {}
  // "$XDG_STATE_HOME/halvorn-firmware-update/<name>", or under "$HOME/.local/state" when that is
  // unset or not absolute; empty when neither is known.
  static std::string DefaultFile(const std::string& name);

  bool Record(const UpgradeJournalEntry& entry) const;
  bool Clear() const;
  ReadResult Read(UpgradeJournalEntry& entry) const;
  const std::string& file() const { return file_; }

 private:
  std::string file_;
};

const char* FamilyName(UpgradeProcedureKind family);
std::string FormatJournal(const UpgradeJournalEntry& entry);
// Strict: every line known, every field present once and in range; anything else is damage.
std::optional<UpgradeJournalEntry> ParseJournal(const std::string& text);

}  // namespace halvorn
