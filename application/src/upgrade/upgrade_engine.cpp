#include "upgrade/upgrade_engine.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <new>
#include <optional>
#include <system_error>

#include "firmware/firmware_catalogue.h"
#include "upgrade/upgrade_journal.h"

namespace halvorn {
namespace {

bool OneOf(std::int32_t value, std::initializer_list<std::int32_t> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Versions from which the wireless receiver carries the package bootloader.
constexpr std::int32_t kReceiverPackageVersion = 0x110;

}  // namespace

UpgradeProcedureKind ChooseUpgradeProcedure(std::int32_t product_id, std::int32_t version) {
  if (OneOf(product_id, {0xE06A, 0xE073})) return UpgradeProcedureKind::kReportProtocol;
  if (OneOf(product_id, {0xE088, 0xE08B, 0xE08E, 0xE08F})) return UpgradeProcedureKind::kTwoImage;
  if (product_id == 0xE089)
    return version < kReceiverPackageVersion ? UpgradeProcedureKind::kPipe
                                             : UpgradeProcedureKind::kPackage;
  if (OneOf(product_id, {0xE06F, 0xE071, 0xE09B, 0xE09C, 0xE09F}))
    return UpgradeProcedureKind::kPackage;
  return UpgradeProcedureKind::kBootloaderDfu;
}

UpgradeEngine::UpgradeEngine(UpgradeContext context, UpgradeProcedures procedures)
    : context_(context), procedures_(std::move(procedures)) {}

UpgradeEngine::~UpgradeEngine() {
  WaitForWorker();
}

void UpgradeEngine::WaitForWorker() {
  std::lock_guard lock(start_mutex_);
  if (worker_.joinable()) worker_.join();
}

UpgradeStatus UpgradeEngine::StartUpgrade(std::int32_t device_index, std::int32_t product_id,
                                          std::int32_t version, const std::uint8_t* image,
                                          std::uint32_t image_length) {
  std::lock_guard lock(start_mutex_);
  UpgradeProgress& progress = context_.progress;
  if (progress.WorkerRegistered()) return UPG_E_BUSY;
  // The previous worker has cleared its registration and is ending: collect its thread.
  if (worker_.joinable()) worker_.join();

  const UpgradeProcedureKind kind = ChooseUpgradeProcedure(product_id, version);
  const UpgradeProcedure& procedure = procedures_[static_cast<std::size_t>(kind)];
  if (!procedure) return UPG_E_START;

  auto job = std::unique_ptr<UpgradeJob>(new (std::nothrow) UpgradeJob);
  if (!job) return UPG_E_NO_MEMORY;
  job->device_index = device_index;
  job->product_id = product_id;
  job->version = version;
  if (image != nullptr && image_length > 0) {
    try {
      job->image.assign(image, image + image_length);
    } catch (const std::bad_alloc&) {
      return UPG_E_NO_MEMORY;
    }
  }
  if (kind == UpgradeProcedureKind::kTwoImage && device_index >= 0)
    context_.devices.GetDevicePath(static_cast<unsigned>(device_index), job->device_path);

  // Recorded by the worker before the first byte goes to the device (a device left in its
  // bootloader can then be found again and finished with the same image), and not on the window
  // thread, where the file's syncs could hold the window for as long as the disk takes.
  std::optional<UpgradeJournalEntry> journal_entry;
  if (journal_ != nullptr && device_index >= 0) {
    UpgradeJournalEntry& entry = journal_entry.emplace();
    entry.product_id = static_cast<std::uint16_t>(product_id);
    entry.version = static_cast<std::uint16_t>(version);
    entry.image_id = FindCatalogueId(static_cast<std::uint32_t>(product_id),
                                     static_cast<std::uint32_t>(version));
    entry.family = kind;
    context_.devices.GetDeviceLocation(static_cast<unsigned>(device_index), entry.location);
    entry.time = std::chrono::duration_cast<std::chrono::seconds>(
                     std::chrono::system_clock::now().time_since_epoch())
                     .count();
    if (entry.image_id == 0) journal_entry.reset();
  }
  const bool procedure_records = kind == UpgradeProcedureKind::kTwoImage;
  if (journal_entry && procedure_records)
    job->record_before_switch = [journal = journal_, entry = *journal_entry] {
      journal->Record(entry);
    };

  progress.Reset();
  // The event exists before the worker runs, so the worker always finds it.
  progress.SetCancelEvent(context_.clock().CreateEvent());
  progress.RegisterWorker();
  try {
    worker_ = std::thread([procedure, kind, journal_entry, procedure_records, journal = journal_,
                           context = context_, job = std::move(job)]() mutable {
      if (!journal_entry || (!procedure_records && !journal->Record(*journal_entry)))
        journal = nullptr;
      // Nothing may end the program from the worker: whatever escapes a procedure, and a
      // procedure that forgot to end its job, both end the job as failed.
      bool succeeded = false;
      try {
        succeeded = procedure(std::move(*job), context);
      } catch (...) {
        context.progress.Fail(UPG_E_DEVICE);
      }
      // Success proves the device is back only where the procedure saw it return; elsewhere a
      // device that did not start its new application would be left in its bootloader with no
      // record to finish it by. That record is cleared once the device is seen back.
      if (succeeded && journal != nullptr && kind == UpgradeProcedureKind::kPackage)
        journal->Clear();
      // A failed job may leave its device followed for good: the devices that came and went
      // meanwhile must not wait for its return to be listed.
      if (!succeeded) context.devices.PostOwedRebuild();
      if (context.progress.WorkerRegistered()) {
        std::int32_t percent = 0, phase = 0;
        UpgradeStatus status = UPG_OK;
        context.progress.GetUpgradeStatus(&percent, &phase, &status);
        if (status == UPG_OK && !(percent == 100 && phase == PHASE_COMPLETED))
          context.progress.Fail(UPG_E_DEVICE);
        context.progress.ClearWorkerRegistration();
      }
    });
  } catch (const std::system_error&) {
    progress.ClearWorkerRegistration();
    progress.SetCancelEvent(nullptr);
    return UPG_E_START;
  }
  return UPG_OK;
}

}  // namespace halvorn
