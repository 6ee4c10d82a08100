#include "upgrade/pipe_upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>

#include "platform/sim/sim_pipe_receiver.h"
#include "support/pipe_test_image.h"
#include "support/sim_fixture.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Snapshot = std::tuple<int, int, UpgradeStatus>;

struct NoPrompts final : UserPrompts {
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

// The receiver on a simulated bus in virtual time; the procedure runs on the test thread, as the
// engine's worker would run it.
struct UpgradeFixture : test::SimFixture {
  UpgradeProgress progress;
  NoPrompts prompts;
  UpgradeContext context{devices, progress, bus, prompts};
  std::shared_ptr<sim::SimPipeReceiver> device;
  std::vector<std::pair<int, int>> progress_at_commands;  // percent, phase per bootloader command

  explicit UpgradeFixture(std::uint16_t version) : device(sim::MakePipeReceiver(0xE089, version)) {
    device->bootloader().on_out = [this](std::span<const std::uint8_t> data) {
      if (data.size() == 2)
        progress_at_commands.emplace_back(progress.percent.load(), progress.phase.load());
    };
    bus.Attach(device);
    Enumerate();
  }

  bool Run(const Bytes& image) {
    progress.SetCancelEvent(clock.CreateEvent());
    progress.RegisterWorker();
    UpgradeJob job;
    job.product_id = 0xE089;
    job.version = device->version();
    job.image = image;
    return PipeUpgrade(std::move(job), context);
  }
  Snapshot Progress() const {
    std::int32_t percent = -1, phase = -1;
    UpgradeStatus status = 0;
    progress.GetUpgradeStatus(&percent, &phase, &status);
    return {percent, phase, status};
  }
  // Gives the device time to come back after the procedure has ended.
  void Settle() { clock.Sleep(Millis(5000)); }
  int FirstIn(int phase) const {
    for (const auto& [percent, seen_phase] : progress_at_commands)
      if (seen_phase == phase) return percent;
    return -1;
  }
};

Bytes ImageFor(std::uint16_t version, std::initializer_list<unsigned> blocks = {0, 1, 40}) {
  return test::PipeHexText(test::PipeFirmware(blocks, {0x7A5E, 0xE089, version}));
}

TEST(PipeUpgrade, EveryVersionOfTheFamilyIsUpgradedAndComesBackWithTheImagesVersion) {
  for (int version : {0x0100, 0x0104, 0x0105, 0x010A, 0x010F}) {
    SCOPED_TRACE(::testing::Message() << std::hex << version);
    UpgradeFixture f(static_cast<std::uint16_t>(version));
    const Bytes flash = test::PipeFirmware({0, 1, 40}, {0x7A5E, 0xE089, 0x0106});
    EXPECT_TRUE(f.Run(test::PipeHexText(flash)));
    EXPECT_EQ(f.Progress(), Snapshot(100, PHASE_COMPLETED, UPG_OK));
    EXPECT_FALSE(f.progress.WorkerRegistered());
    EXPECT_FALSE(f.progress.CancelEvent());
    EXPECT_THAT(f.device->switch_reports(),
                ::testing::ElementsAre(Bytes{0x41, 0x03, 0x01, 0x00, 0x00}));
    EXPECT_EQ(f.device->bootloader().flash(), test::PipeFlashAfterUpgrade(flash));

    // Each stage's first command goes out at the value of the progress table.
    EXPECT_EQ(f.FirstIn(PHASE_OPENING), 15);
    EXPECT_EQ(f.FirstIn(PHASE_ERASING), 18);
    EXPECT_EQ(f.FirstIn(PHASE_PROGRAMMING), 21);  // four steps for the unused blocks first
    EXPECT_EQ(f.FirstIn(PHASE_VERIFYING), 43);
    EXPECT_EQ(f.progress_at_commands.back(), std::make_pair(99, int{PHASE_VERIFYING}));
    EXPECT_TRUE(std::is_sorted(f.progress_at_commands.begin(), f.progress_at_commands.end()));

    // Back in application mode, in the same list entry, with the image's version.
    f.Settle();
    EXPECT_FALSE(f.device->in_bootloader());
    EXPECT_EQ(f.device->version(), 0x0106);
    EXPECT_EQ(f.devices.GetTrackedDevice(), -1);
    DeviceDescriptorImage descriptor;
    ASSERT_EQ(f.devices.GetDeviceDescriptor(0, &descriptor), UPG_OK);
    EXPECT_EQ(ReadDescriptorIdentity(descriptor).version, 0x0106);
  }
}

// Receivers up to 0x104 restart before they answer the switch, so their request counts whatever
// its outcome; later ones must accept it.
TEST(PipeUpgrade, TheSwitchOutcomeCountsWhateverItIsOnlyUpTo0x104) {
  struct Row {
    std::uint16_t version;
    Snapshot where;
    Millis ended_at;
  } const rows[] = {
      {0x0104, {30, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE}, 59 * Millis(2000)},
      {0x0105, {1, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE}, Millis(0)},
      {0x010F, {1, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE}, Millis(0)},
  };
  for (const Row& row : rows) {
    UpgradeFixture f(row.version);
    f.device->refuse_switch = true;  // stalls the request and stays in application mode
    EXPECT_FALSE(f.Run(ImageFor(0x0106))) << std::hex << row.version;
    EXPECT_EQ(f.Progress(), row.where) << std::hex << row.version;
    EXPECT_EQ(f.clock.Now(), row.ended_at) << std::hex << row.version;
    EXPECT_FALSE(f.progress.WorkerRegistered());
  }
}

TEST(PipeUpgrade, FailuresStopWhereTheyHappen) {
  struct Row {
    const char* what;
    std::function<void(UpgradeFixture&)> arrange;
    Bytes image;
    Snapshot where;
  } const rows[] = {
      {"no bootloader",
       [](UpgradeFixture& f) { f.device->bootloader_after = Millis(-1); },
       ImageFor(0x0106),
       {30, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE}},
      {"version 12 00",
       [](UpgradeFixture& f) {
         f.device->bootloader().version = {0x12, 0x00};
       },
       ImageFor(0x0106),
       {15, PHASE_OPENING, UPG_E_DEVICE}},
      {"a third endpoint",
       [](UpgradeFixture& f) { f.device->bootloader().faults.third_endpoint = true; },
       ImageFor(0x0106),
       {15, PHASE_OPENING, UPG_E_DEVICE}},
      {"a zip where HEX text belongs",
       [](UpgradeFixture&) {},
       Bytes{'P', 'K', 0x03, 0x04, 0x14, 0x00},
       {16, PHASE_OPENING, UPG_E_DEVICE}},
      {"the erase answer stalls",
       [](UpgradeFixture& f) { f.device->bootloader().faults.stall_transfer = 4; },
       ImageFor(0x0106),
       {18, PHASE_ERASING, UPG_E_DEVICE}},
      {"an acknowledgement never comes (block 1)",
       [](UpgradeFixture& f) { f.device->bootloader().faults.silent_ack = 10; },
       ImageFor(0x0106),
       {21, PHASE_PROGRAMMING, UPG_E_DEVICE}},
      {"the device leaves at block 40",
       [](UpgradeFixture& f) { f.device->bootloader().faults.leave_at_block = 40; },
       ImageFor(0x0106),
       {33, PHASE_PROGRAMMING, UPG_E_DEVICE}},  // 20 + 44 x 0.297
      {"block 40 will not program",
       [](UpgradeFixture& f) { f.device->bootloader().faults.stuck_block = 40; },
       ImageFor(0x0106),
       {79, PHASE_VERIFYING, UPG_E_DEVICE}},  // 40 + 44 x 0.906
      {"a page read never answers",
       [](UpgradeFixture& f) { f.device->bootloader().faults.silent_page = 9; },
       ImageFor(0x0106),
       {44, PHASE_VERIFYING, UPG_E_DEVICE}},  // block 1: 40 + 5 x 0.906
  };
  for (const Row& row : rows) {
    UpgradeFixture f(0x0105);
    row.arrange(f);
    EXPECT_FALSE(f.Run(row.image)) << row.what;
    EXPECT_EQ(f.Progress(), row.where) << row.what;
    EXPECT_FALSE(f.progress.WorkerRegistered()) << row.what;
    f.Settle();
    // A failed upgrade never finishes: the device waits in its bootloader, free for a next try.
    EXPECT_TRUE(f.device->in_bootloader()) << row.what;
    if (f.bus.IsAttached(*f.device)) {
      EXPECT_TRUE(f.bus.OpenUsb(f.PathAt(0)).IsOpen()) << row.what;
    }
  }
}

TEST(PipeUpgrade, CancelCountsOnlyWhileSearching) {
  {
    UpgradeFixture f(0x0104);
    f.device->bootloader_after = Millis(-1);
    f.clock.Schedule(Millis(7000), [&] { f.progress.SignalCancel(); });
    EXPECT_FALSE(f.Run(ImageFor(0x0106)));
    EXPECT_EQ(f.Progress(), Snapshot(2, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE));
    EXPECT_EQ(f.clock.Now(), Millis(7000));
  }
  {
    UpgradeFixture f(0x0105);
    bool cancelled = false;
    f.device->bootloader().on_out = [&](std::span<const std::uint8_t>) {
      if (!cancelled) f.progress.SignalCancel();
      cancelled = true;
    };
    EXPECT_TRUE(f.Run(ImageFor(0x0106)));
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(f.Progress(), Snapshot(100, PHASE_COMPLETED, UPG_OK));
    EXPECT_FALSE(f.progress.CancelEvent());
  }
}

// The finishing command's outcome is not looked at; the handle is kept 200 ms after it either way.
TEST(PipeUpgrade, FinishingEndsInSuccessAfterItsPauseEvenWhenTheDeviceIsGone) {
  for (bool gone : {false, true}) {
    UpgradeFixture f(0x0105);
    std::optional<Millis> finish_at;
    f.device->bootloader().on_out = [&](std::span<const std::uint8_t> data) {
      if (data.size() != 2 || data[0] != 0x07) return;
      finish_at = f.clock.Now();
      if (gone) f.bus.Detach(*f.device);
    };
    EXPECT_TRUE(f.Run(ImageFor(0x0106))) << gone;
    EXPECT_EQ(f.Progress(), Snapshot(100, PHASE_COMPLETED, UPG_OK)) << gone;
    ASSERT_TRUE(finish_at) << gone;
    EXPECT_EQ(f.clock.Now() - *finish_at, Millis(200)) << gone;
    f.Settle();
    EXPECT_EQ(f.bus.IsAttached(*f.device), !gone) << gone;
  }
}

// The marker sits in block 0, so only its seal tells the bootloader whether the rest arrived. The
// host verifies what it wrote and takes each of these for a success; the receiver runs only the
// whole image and otherwise comes back as its bootloader.
TEST(PipeUpgrade, OnlyTheWholeSealedImageRunsAsTheNewApplication) {
  constexpr std::size_t kSize = 40 * test::kPipeBlock;
  const Bytes whole = test::PipeFirmwareOfSize(kSize, {0x7A5E, 0xE089, 0x0106});
  const auto first = [&](std::size_t n) {
    Bytes flash = whole;
    std::fill(flash.begin() + static_cast<std::ptrdiff_t>(n), flash.end(), 0xFF);
    return flash;
  };
  Bytes flipped = whole;
  flipped[kSize - 16] ^= 0x01;
  // The last block's cells lose their charge between the verification and the finishing command.
  const auto last_block_lost = [](UpgradeFixture& f) {
    f.device->bootloader().on_out = [&f](std::span<const std::uint8_t> data) {
      if (data.size() != 2 || data[0] != 0x07) return;
      auto& flash = f.device->bootloader().flash();
      std::fill(flash.begin() + kSize - test::kPipeBlock, flash.begin() + kSize, 0xFF);
    };
  };
  const struct Row {
    const char* what;
    Bytes written;
    std::function<void(UpgradeFixture&)> arrange;
    bool runs;
  } rows[] = {
      {"the whole image", whole, {}, true},
      {"only its first block", first(test::kPipeBlock), {}, false},
      {"all but its last block", first(kSize - test::kPipeBlock), {}, false},
      {"one byte flipped in its last block", flipped, {}, false},
      {"its last block lost before the finishing command", whole, last_block_lost, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UpgradeFixture f(0x0105);
    if (row.arrange) row.arrange(f);
    EXPECT_TRUE(f.Run(test::PipeHexText(row.written)));
    f.Settle();
    EXPECT_EQ(f.device->in_bootloader(), !row.runs);
    EXPECT_EQ(f.devices.IsUpgradeModeDevice(0), !row.runs);
    EXPECT_EQ(f.device->version(), row.runs ? 0x0106 : 0x0105);
  }
}

TEST(PipeUpgrade, AnImageOfAnotherProductLeavesTheDeviceInItsBootloader) {
  UpgradeFixture f(0x0105);
  EXPECT_TRUE(f.Run(test::PipeHexText(test::PipeFirmware({0}, {0x7A5E, 0xE088, 0x0106}))));
  f.Settle();
  EXPECT_TRUE(f.device->in_bootloader());
  EXPECT_TRUE(f.devices.IsUpgradeModeDevice(0));
}

}  // namespace
}  // namespace halvorn
