#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_list.h"
#include "transport/seam/platform.h"
#include "upgrade/upgrade_progress.h"
#include "upgrade/upgrade_status.h"

namespace halvorn {

// The request as the worker receives it; the worker owns it.
struct UpgradeJob {
  std::int32_t device_index = 0;
  std::int32_t product_id = 0;
  std::int32_t version = 0;
  std::vector<std::uint8_t> image;  // copy of the image file (Intel HEX text or zip)
  std::string device_path;          // only for the two-image procedure: the entry's path at start
  // Only for the two-image procedure, with a journal: records the upgrade. Its core part is written
  // while the device runs its application, which a next run can always write again; the device can
  // be left without a way back only from the switch into its USB part's bootloader on. The record
  // is made just before that switch, so that it also proves the core part was written.
  std::function<void()> record_before_switch;
};

// Questions a procedure must put to the user (on the window thread; the worker waits).
class UserPrompts {
 public:
  virtual ~UserPrompts() = default;
  // Shows an OK/Cancel box and answers whether the user chose OK.
  virtual bool AskOkCancel(const std::string& caption, const std::string& text) = 0;
};

// What a procedure works with besides its job.
struct UpgradeContext {
  CDeviceList& devices;
  UpgradeProgress& progress;
  Platform& platform;
  UserPrompts& prompts;
  Clock& clock() const { return platform.clock(); }
};

// The five upgrade procedures, chosen by product id and version.
enum class UpgradeProcedureKind : std::uint8_t {
  kBootloaderDfu,
  kTwoImage,
  kReportProtocol,
  kPipe,
  kPackage,
};
inline constexpr std::size_t kUpgradeProcedureCount = 5;

// One procedure: the body of the worker thread. Answers true on success; the outcome the window
// sees is in the shared progress record.
using UpgradeProcedure = std::function<bool(UpgradeJob job, const UpgradeContext& context)>;
using UpgradeProcedures = std::array<UpgradeProcedure, kUpgradeProcedureCount>;

// First matching row of the dispatch table; the version comparison is signed.
UpgradeProcedureKind ChooseUpgradeProcedure(std::int32_t product_id, std::int32_t version);

class UpgradeJournal;

// Starts one upgrade at a time on a worker thread and hands the window its progress.
class UpgradeEngine {
 public:
  // Tests may leave a kind without a procedure: StartUpgrade refuses it with UPG_E_START.
  UpgradeEngine(UpgradeContext context, UpgradeProcedures procedures);
  ~UpgradeEngine();  // waits for a running worker
  UpgradeEngine(const UpgradeEngine&) = delete;
  UpgradeEngine& operator=(const UpgradeEngine&) = delete;

  UpgradeStatus StartUpgrade(std::int32_t device_index, std::int32_t product_id,
                             std::int32_t version, const std::uint8_t* image,
                             std::uint32_t image_length);
  UpgradeStatus GetUpgradeStatus(std::int32_t* percent, std::int32_t* phase,
                                 UpgradeStatus* status) const {
    return context_.progress.GetUpgradeStatus(percent, phase, status);
  }
  UpgradeProgress& progress() { return context_.progress; }
  // With a journal, each upgrade of a catalogued image is recorded by the worker before the
  // procedure sends anything (a two-image upgrade: before its switch into the bootloader). A
  // package upgrade, which sees its device return, clears the record when it succeeds; the window
  // clears the others' once the device is back in its application. Set before the first job.
  void SetJournal(const UpgradeJournal* journal) { journal_ = journal; }
  const UpgradeJournal* journal() const { return journal_; }
  // Waits until the current worker (if any) has ended. For tests and for the program's exit.
  void WaitForWorker();

 private:
  UpgradeContext context_;
  UpgradeProcedures procedures_;
  const UpgradeJournal* journal_ = nullptr;
  std::mutex start_mutex_;
  std::thread worker_;
};

}  // namespace halvorn
