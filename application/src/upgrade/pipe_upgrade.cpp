#include "upgrade/pipe_upgrade.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "devices/device_identification.h"
#include "transport/bootloader_switch.h"
#include "transport/pipe_channel.h"
#include "upgrade/procedure_support.h"

namespace halvorn {
namespace {

constexpr std::int32_t kReceiverProductId = 0xE089;

// Where each step leaves the shared progress.
constexpr std::int32_t kPercentStart = 1;
constexpr std::int32_t kPercentFound = 15;
constexpr std::int32_t kPercentOpened = 16;
constexpr std::int32_t kPercentErasing = 18;
constexpr std::int32_t kPercentProgramStart = 20;
constexpr std::int32_t kPercentProgrammed = 39;
constexpr std::int32_t kPercentVerifyStart = 40;
constexpr std::int32_t kPercentVerified = 98;
constexpr std::int32_t kPercentFinishing = 99;

bool Fail(const UpgradeContext& context, std::unique_ptr<CPipeChannel> channel) {
  // The bootloader is let go before the window learns of the end, so a next job finds it free.
  channel.reset();
  return FailUpgrade(context);
}

}  // namespace

bool PipeUpgrade(UpgradeJob job, const UpgradeContext& context) {
  const std::int32_t index = job.device_index;
  const std::int32_t product_id = job.product_id;
  const std::int32_t version = job.version;
  const std::vector<std::uint8_t> image = std::move(job.image);
  job = UpgradeJob{};

  UpgradeProgress& progress = context.progress;
  progress.status = UPG_OK;
  Publish(context, kPercentStart, PHASE_WAITING_FOR_BOOTLOADER);
  const bool unanswered = product_id == kReceiverProductId && version <= kPipeSwitchUnansweredUpTo;
  if (SwitchToUpgradeMode(context.devices, index, unanswered) != UPG_OK)
    return Fail(context, nullptr);

  const auto cancel = progress.CancelEvent();
  // The entry is read once per check, and the path that was found is the one opened: the list may
  // change between two readings.
  std::string path;
  bool found = false;
  // A cancel accepted while searching stops the run, even when the bootloader appears with it.
  CancellableWait search(context);
  for (int check = 1; check <= kPipeSearchChecks && !found; ++check) {
    if (check % kPipeSearchPercentEvery == 0) ++progress.percent;
    found = index >= 0 && context.devices.GetDevicePath(static_cast<unsigned>(index), path) &&
            IsUpgradeModePath(path);
    // A missing event counts as a failed wait, as the system's wait on no event would.
    if (!found && (cancel == nullptr || cancel->Wait(kPipeSearchInterval)))
      return Fail(context, nullptr);
  }
  if (search.End() || !found) return Fail(context, nullptr);

  Publish(context, kPercentFound, PHASE_OPENING);
  auto channel = std::make_unique<CPipeChannel>(context.platform);
  if (!channel->Open(path)) return Fail(context, std::move(channel));

  PublishPercent(context, kPercentOpened);
  if (!channel->ReadPipeHexImage(image)) return Fail(context, std::move(channel));
  Publish(context, kPercentErasing, PHASE_ERASING);
  if (!channel->EraseBlocks()) return Fail(context, std::move(channel));
  Publish(context, kPercentProgramStart, PHASE_PROGRAMMING);
  if (!channel->ProgramBlocks(progress.percent, kPercentProgrammed))
    return Fail(context, std::move(channel));
  Publish(context, kPercentVerifyStart, PHASE_VERIFYING);
  if (!channel->VerifyBlocks(progress.percent, kPercentVerified))
    return Fail(context, std::move(channel));

  PublishPercent(context, kPercentFinishing);
  channel->Finish();  // a bootloader that restarts before the transfer completes has still finished
  context.clock().Sleep(kPipeAfterFinish);
  channel.reset();
  return FinishUpgrade(context);
}

}  // namespace halvorn
