/*
 * Runs BootloaderDfuUpgrade against simulated products of one family on a virtual-time bus and
 * checks where it ends. UpgradeFixture builds a product in application mode and records percent
 * and phase at every bootloader request. Run sets a cancel event and registers a worker before
 * calling the procedure. ScriptedUser answers the manual-restart prompt and can restart the device
 * by hand before answering OK. Each test then checks the status Snapshot, the flash contents and
 * the device mode, often after Settle gives the device time to come back.
 */
#include "upgrade/bootloader_dfu_upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include "firmware/zip_archive.h"
#include "platform/sim/sim_atmel_dfu.h"
#include "support/atmel_test_image.h"
#include "support/sim_fixture.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Snapshot = std::tuple<int, int, UpgradeStatus>;

// The user in front of the manual-restart prompt: answers, and before OK follows the procedure.
struct ScriptedUser final : UserPrompts {
  // When answer_ok is false the prompt is cancelled. before_ok runs only on OK, before the answer
  // is returned.
  bool answer_ok = true;
  std::function<void()> before_ok;
  // Every caption and text shown, in order.
  std::vector<std::pair<std::string, std::string>> asked;

  bool AskOkCancel(const std::string& caption, const std::string& text) override {
    asked.emplace_back(caption, text);
    if (answer_ok && before_ok) before_ok();
    return answer_ok;
  }
};

// One product of the family on a simulated bus in virtual time; the procedure runs on the test
// thread, as the engine's worker would run it.
struct UpgradeFixture : test::SimFixture {
  UpgradeProgress progress;
  ScriptedUser user;
  UpgradeContext context{devices, progress, bus, user};
  std::shared_ptr<sim::SimAtmelProduct> device;
  std::vector<std::pair<int, int>> progress_at_requests;  // percent, phase per bootloader request

  // A bootloader of 0 takes the product model's own choice for the version. The request hook
  // captures this, so the fixture must stay at one address. Enumerate runs at once, so the device
  // is list entry 0 before Run.
  UpgradeFixture(std::uint16_t pid, std::uint16_t version, std::uint16_t bootloader = 0) {
    const sim::SimProduct* product = sim::FindSimProduct(pid);
    device = std::make_shared<sim::SimAtmelProduct>(
        sim::ProductIdentity(*product, version),
        bootloader != 0 ? bootloader : sim::AtmelBootloaderOf(pid, version));
    device->bootloader().on_request = [this](const UsbSetupPacket&, std::span<const std::uint8_t>) {
      progress_at_requests.emplace_back(progress.percent.load(), progress.phase.load());
    };
    bus.Attach(device);
    Enumerate();
  }

  bool Run(const Bytes& image) {
    // A fresh cancel event and a registered worker are set up before each call. The tests expect
    // the worker to be unregistered once the procedure returns.
    progress.SetCancelEvent(clock.CreateEvent());
    progress.RegisterWorker();
    const sim::SimProduct* product = sim::FindSimProduct(device->identity().product_id);
    UpgradeJob job;
    job.product_id = product->product_id;
    job.version = device->version();
    job.image = image;
    return BootloaderDfuUpgrade(std::move(job), context);
  }
  Snapshot Progress() const {
    // A field left at -1 shows that GetUpgradeStatus did not fill it.
    std::int32_t percent = -1, phase = -1;
    UpgradeStatus status = 0;
    progress.GetUpgradeStatus(&percent, &phase, &status);
    return {percent, phase, status};
  }
  // Gives the device time to come back after the procedure has ended.
  void Settle() { clock.Sleep(Millis(5000)); }
  // Only flash below application_limit belongs to the application.
  std::span<const std::uint8_t> ApplicationFlash() {
    return std::span<const std::uint8_t>(device->bootloader().flash())
        .first(device->bootloader().application_limit());
  }
  Bytes Flashed(const Bytes& image) {
    // The expected application flash: the image at its start, then 0xFF in every byte past it.
    Bytes expected(device->bootloader().application_limit(), 0xFF);
    std::copy(image.begin(), image.end(), expected.begin());
    return expected;
  }
};

// Builds a HEX-text image marked with the product's vendor, the product and the version, 0x2A00
// bytes long by default.
Bytes ImageFor(std::uint16_t pid, std::uint16_t version, std::size_t size = 0x2A00) {
  const sim::SimProduct* product = sim::FindSimProduct(pid);
  return test::TextBytes(
      test::IntelHexText(test::AtmelFirmware(size, {product->vendor_id, pid, version})));
}

constexpr const char* kCorvanePrompt =
    "Switch device to firmware upgrade mode.\n"
    "\n"
    "Please follow this procedure:\n"
    "  1. Unplug the Corvane from the computer.\n"
    "  2. Press-and-hold the \"Ring Menu\" button (do not release).\n"
    "  3. Plug in the Corvane keeping the \"Ring Menu\" button pressed down.\n"
    "  4. Release the \"Ring Menu\" button.\n"
    "  5. Press the \"OK\" button to continue the upgrade process.\n"
    "\n"
    "Note:\n"
    " The \"Ring Menu\" button is located on top\n"
    " of the Corvane, near the mouse wheel.";

TEST(BootloaderDfuUpgrade, EveryProductOfTheFamilyEndsWithTheImageOrWhereItMustStop) {
  struct Row {
    std::uint16_t pid, version;
    std::uint16_t bootloader;  // what the device shows; 0: its model's choice
    bool user_ok;              // for the manual restart
    bool upgraded;
    Snapshot failure;  // percent, phase, status when not upgraded
  } const rows[] = {
      {0xE05D, 0x0436, 0x2FF3, true, true, {}},
      {0xE05D, 0x0437, 0, true, false, {35, PHASE_OPENING, UPG_E_DEVICE}},
      {0xE05F, 0x0436, 0x2FF3, true, true, {}},
      {0xE05F, 0x0437, 0, true, false, {35, PHASE_OPENING, UPG_E_DEVICE}},
      {0xE062, 0x0436, 0x2FF3, true, true, {}},
      {0xE062, 0x0437, 0x2FF4, true, true, {}},
      {0xE05E, 0x0430, 0x2FF3, true, true, {}},
      {0xE065, 0x0440, 0x2FF4, true, true, {}},
      {0xE068, 0x0440, 0x2FF4, true, true, {}},
      {0xE06C, 0x0430, 0x2FF4, true, true, {}},
      {0xE06C, 0x0430, 0x2FF3, true, true, {}},  // the probe for 0x2FF4 fails: opened as 0x2FF3
      {0xE087, 0x0100, 0x2FF4, true, true, {}},
      {0xE087, 0x0100, 0x2FF4, false, false, {1, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE}},
      {0xE087, 0x0101, 0x2FF4, true, true, {}},
      {0xE08C, 0x0107, 0x2FF4, true, true, {}},
      {0xE08D, 0x0107, 0x2FF4, true, true, {}},
  };
  // Each row runs in its own fixture. The image carries a version 0x10 above the current one, so a
  // successful run shows up as the device's new version.
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << row.pid << "@" << row.version << " on "
                                      << row.bootloader << (row.user_ok ? "" : " cancelled"));
    UpgradeFixture f(row.pid, row.version, row.bootloader);
    const auto new_version = static_cast<std::uint16_t>(row.version + 0x10);
    const Bytes firmware = test::AtmelFirmware(
        0x2A00, {sim::FindSimProduct(row.pid)->vendor_id, row.pid, new_version});
    const Bytes image = test::TextBytes(test::IntelHexText(firmware));
    // Only 0xE087 at version 0x100 or lower needs the manual restart. There the user's OK follows
    // RestartByHand, and a cancel stops at 1% while waiting for the bootloader.
    const bool manual = row.pid == 0xE087 && row.version <= 0x100;
    f.user.answer_ok = row.user_ok;
    f.user.before_ok = [&] { f.device->RestartByHand(); };

    EXPECT_EQ(f.Run(image), row.upgraded);
    f.Settle();

    // The manual restart replaces the switch command.
    EXPECT_EQ(f.device->switch_reports().size(), manual ? 0u : 1u);
    ASSERT_EQ(f.user.asked.size(), manual ? 1u : 0u);
    if (manual) {
      EXPECT_EQ(f.user.asked[0].first, "Corvane Upgrade");
      EXPECT_EQ(f.user.asked[0].second, kCorvanePrompt);
    }
    if (!row.upgraded) {
      EXPECT_EQ(f.Progress(), row.failure);
      EXPECT_EQ(f.device->bootloader().request_count(), 0u);  // never opened
      continue;
    }
    EXPECT_EQ(f.Progress(), Snapshot(100, PHASE_COMPLETED, UPG_OK));
    EXPECT_FALSE(f.progress.WorkerRegistered());
    EXPECT_FALSE(f.progress.CancelEvent());
    // The bootloader the procedure opened is the one the row says the device shows, including
    // 0xE06C answering as 0x2FF3 after the probe.
    EXPECT_EQ(f.device->bootloader().product_id(), row.bootloader);
    EXPECT_TRUE(std::ranges::equal(f.ApplicationFlash(), f.Flashed(firmware)));
    // Back in application mode, in the same list entry, with the image's version.
    EXPECT_FALSE(f.device->in_bootloader());
    EXPECT_EQ(f.device->version(), new_version);
    // No device is left tracked once the upgrade completes.
    EXPECT_EQ(f.devices.GetTrackedDevice(), -1);
    DeviceDescriptorImage descriptor;
    ASSERT_EQ(f.devices.GetDeviceDescriptor(0, &descriptor), UPG_OK);
    EXPECT_EQ(ReadDescriptorIdentity(descriptor).version, new_version);
    // Progress only moves forward while the bootloader is being written.
    EXPECT_TRUE(std::is_sorted(f.progress_at_requests.begin(), f.progress_at_requests.end()));
    EXPECT_GE(f.progress_at_requests.front().first, 35);
    EXPECT_LE(f.progress_at_requests.back().first, 99);
    // Each stage's first request goes out at the value of the progress table.
    auto first_in = [&](int phase) {
      for (const auto& [percent, seen_phase] : f.progress_at_requests)
        if (seen_phase == phase) return percent;
      return -1;
    };
    EXPECT_EQ(first_in(PHASE_OPENING), 35);
    EXPECT_EQ(first_in(PHASE_ERASING), 37);
    EXPECT_EQ(first_in(PHASE_PROGRAMMING), 40);
    EXPECT_EQ(first_in(PHASE_VERIFYING), 80);
    EXPECT_EQ(f.progress_at_requests.back(), std::make_pair(99, int{PHASE_VERIFYING}));
  }
}

TEST(BootloaderDfuUpgrade, CancelWhileWaitingEndsWithinASecond) {
  UpgradeFixture f(0xE065, 0x0440);
  f.device->refuse_switch = true;  // it stays in application mode
  const Millis cancel_at = f.clock.Now() + Millis(2500);
  // The cancel is signalled 2.5 s in, while the procedure waits for a bootloader that never
  // appears.
  f.clock.Schedule(Millis(2500), [&] { f.progress.SignalCancel(); });
  EXPECT_FALSE(f.Run(ImageFor(0xE065, 0x0443)));
  EXPECT_EQ(f.Progress(), Snapshot(2, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE));
  // The wait notices the cancel within one second of virtual time.
  EXPECT_LE(f.clock.Now() - cancel_at, Millis(1000));
  EXPECT_FALSE(f.progress.WorkerRegistered());
}

TEST(BootloaderDfuUpgrade, ADeviceThatLeavesBeforeAnsweringTheSwitchIsFollowed) {
  UpgradeFixture f(0xE065, 0x0440);
  f.device->switch_answer_delay = Millis(500);  // it is off the bus after 100 ms
  // The procedure goes on to find the bootloader even though the switch request got no answer
  // before the device left.
  EXPECT_TRUE(f.Run(ImageFor(0xE065, 0x0443)));
  f.Settle();
  EXPECT_EQ(f.Progress(), Snapshot(100, PHASE_COMPLETED, UPG_OK));
  EXPECT_EQ(f.device->version(), 0x0443);
}

TEST(BootloaderDfuUpgrade, NoBootloaderWithin309PollsFails) {
  UpgradeFixture f(0xE065, 0x0440);
  f.device->bootloader_after = Millis(-1);  // drops off the bus and never comes back
  EXPECT_FALSE(f.Run(ImageFor(0xE065, 0x0443)));
  EXPECT_EQ(f.Progress(), Snapshot(2, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE));
  // The virtual clock shows the wait gave up after exactly 309 × 1000 ms, in line with 309 polls a
  // second apart.
  EXPECT_EQ(f.clock.Now(), 309 * Millis(1000));
}

TEST(BootloaderDfuUpgrade, FailuresStopWhereTheyHappen) {
  // The third program block never completes.
  const auto third_block_hangs = [](UpgradeFixture& f) {
    // The counter lives in a shared_ptr captured by value, so it outlives this lambda's scope for
    // as long as on_request keeps its copy.
    auto blocks = std::make_shared<int>(0);
    f.device->bootloader().on_request = [&f, blocks](const UsbSetupPacket& setup,
                                                     std::span<const std::uint8_t> data) {
      // This hook replaces the fixture's progress recorder. On the third qualifying request it
      // marks the current request count as the one that never completes.
      if (setup.request == 1 && !data.empty() && data[0] == 0x01 && ++*blocks == 3)
        f.device->bootloader().faults.never_complete_request =
            f.device->bootloader().request_count();
    };
  };
  // A zip whose entry is valid HEX text. Passed as the image, it must still fail while opening.
  Bytes zip;
  const Bytes hex = test::TextBytes(test::IntelHexText(test::AtmelFirmware(0x400, {})));
  const ZipEntrySource entries[] = {{"e065_usb.hex", hex}};
  ASSERT_TRUE(CreateZipArchive(entries, zip));

  struct Row {
    const char* what;
    std::function<void(UpgradeFixture&)> arrange;
    Bytes image;
    bool upgraded;
    Snapshot where;
  } const rows[] = {
      {"erase busy for 100 answers",
       [](UpgradeFixture& f) { f.device->bootloader().faults.erase_busy_answers = 100; },
       ImageFor(0xE065, 0x0443),
       true,
       {100, PHASE_COMPLETED, UPG_OK}},
      {"erase still busy at the 101st answer",
       [](UpgradeFixture& f) { f.device->bootloader().faults.erase_busy_answers = 101; },
       ImageFor(0xE065, 0x0443),
       false,
       {37, PHASE_ERASING, UPG_E_DEVICE}},
      {"wrong signature",
       [](UpgradeFixture& f) { f.device->bootloader().faults.wrong_signature = true; },
       ImageFor(0xE065, 0x0443),
       false,
       {35, PHASE_OPENING, UPG_E_DEVICE}},
      {"a flash cell that will not program",
       [](UpgradeFixture& f) { f.device->bootloader().faults.stuck_cell = 0x1234; },
       ImageFor(0xE065, 0x0443),
       false,
       {98, PHASE_VERIFYING, UPG_E_DEVICE}},
      {"one control transfer times out",
       third_block_hangs,
       ImageFor(0xE065, 0x0443),
       false,
       {43, PHASE_PROGRAMMING, UPG_E_DEVICE}},  // two blocks of 21 done: 40 + 2 x 1.857
      {"a zip where HEX text belongs",
       [](UpgradeFixture&) {},
       zip,
       false,
       {36, PHASE_OPENING, UPG_E_DEVICE}},
      {"a HEX text with no data",
       [](UpgradeFixture&) {},
       test::TextBytes(":00000001FF\r\n"),
       false,
       {36, PHASE_OPENING, UPG_E_DEVICE}},
  };
  // Each row records where progress stopped: 37 while erasing, 35 on a wrong signature while
  // opening, 36 for an image that gives no usable HEX data, and 98 while verifying.
  for (const Row& row : rows) {
    UpgradeFixture f(0xE065, 0x0440);
    row.arrange(f);
    EXPECT_EQ(f.Run(row.image), row.upgraded) << row.what;
    EXPECT_EQ(f.Progress(), row.where) << row.what;
    EXPECT_FALSE(f.progress.WorkerRegistered()) << row.what;
    f.Settle();
    // A failed upgrade never starts the application: the part waits in its bootloader.
    EXPECT_EQ(f.device->in_bootloader(), !row.upgraded) << row.what;
    if (!row.upgraded) {
      EXPECT_TRUE(f.bus.OpenUsb(f.PathAt(0)).IsOpen()) << row.what;  // the worker let it go
    }
  }
}

// H = 0x2E00 on the 16 KiB part: the last block is that one byte, and it is written.
TEST(BootloaderDfuUpgrade, HighestAddressOnABlockBoundaryIsWritten) {
  UpgradeFixture f(0xE05E, 0x0430);
  // 0x2E01 bytes, so the last byte sits at 0x2E00, alone in its block.
  const Bytes firmware = test::AtmelFirmware(0x2E01, {0x5E3B, 0xE05E, 0x0435});
  ASSERT_TRUE(f.Run(test::TextBytes(test::IntelHexText(firmware))));
  EXPECT_TRUE(std::ranges::equal(f.ApplicationFlash(), f.Flashed(firmware)));
  // That byte must differ from erased 0xFF, which shows that the final one-byte block was written.
  EXPECT_NE(f.ApplicationFlash()[0x2E00], 0xFF);
}

TEST(BootloaderDfuUpgrade, ImageThatStartedNoApplicationLeavesTheDeviceInItsBootloader) {
  // An image of another product carries a marker the part does not take as its own.
  UpgradeFixture f(0xE065, 0x0440);
  // The upgrade itself reports success. Only the part's refusal to start the image shows
  // afterwards.
  ASSERT_TRUE(f.Run(ImageFor(0xE068, 0x0443)));
  f.Settle();
  EXPECT_TRUE(f.device->in_bootloader());
  // The device list still shows entry 0 in upgrade mode.
  EXPECT_TRUE(f.devices.IsUpgradeModeDevice(0));
}

// The marker sits near the start of the image, so only its seal tells the part whether the rest
// arrived. The host verifies what it wrote and takes each of these for a success; the part runs
// only the whole image.
TEST(BootloaderDfuUpgrade, OnlyTheWholeSealedImageRunsAsTheNewApplication) {
  const ImageIdentity identity{sim::FindSimProduct(0xE065)->vendor_id, 0xE065, 0x0443};
  const Bytes whole = test::AtmelFirmware(0x2A00, identity);
  const auto first = [&](std::size_t n) { return Bytes(whole.begin(), whole.begin() + n); };
  Bytes flipped = whole;
  // One bit is flipped far from the marker, so only the seal can reveal it.
  flipped[0x29F0] ^= 0x01;
  const struct Row {
    const char* what;
    Bytes written;
    bool runs;
  } rows[] = {
      {"the whole image", whole, true},
      {"only its first block", first(0x200), false},
      {"all but its last block", first(0x2800), false},
      {"all but its last byte", first(0x29FF), false},
      {"one byte flipped near its end", flipped, false},
      {"the same image without a seal", test::UnsealedAtmelFirmware(0x2A00, identity), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    UpgradeFixture f(0xE065, 0x0440);
    EXPECT_TRUE(f.Run(test::TextBytes(test::IntelHexText(row.written))));
    f.Settle();
    EXPECT_TRUE(std::ranges::equal(f.ApplicationFlash(), f.Flashed(row.written)));
    EXPECT_EQ(f.device->in_bootloader(), !row.runs);
    EXPECT_EQ(f.devices.IsUpgradeModeDevice(0), !row.runs);
    // An image that does not run leaves the old version 0x0440 showing.
    EXPECT_EQ(f.device->version(), row.runs ? 0x0443 : 0x0440);
  }
}

TEST(BootloaderDfuChoice, FollowsTheProductTable) {
  using C = BootloaderChoice;
  EXPECT_EQ(ChooseDfuBootloader(0xE05D, 0x436), C::k2FF3);
  EXPECT_EQ(ChooseDfuBootloader(0xE05D, 0x437), C::kNone);
  EXPECT_EQ(ChooseDfuBootloader(0xE05F, 0x437), C::kNone);
  EXPECT_EQ(ChooseDfuBootloader(0xE062, 0x436), C::k2FF3);
  EXPECT_EQ(ChooseDfuBootloader(0xE062, 0x437), C::k2FF4);
  EXPECT_EQ(ChooseDfuBootloader(0xE05E, 0x999), C::k2FF3);
  // 0xE06C needs a probe, and a product not in the table falls back to k2FF4. An unlisted version
  // of 0xE05E such as 0x999 still gives k2FF3.
  EXPECT_EQ(ChooseDfuBootloader(0xE06C, 0x430), C::kProbe);
  EXPECT_EQ(ChooseDfuBootloader(0x1234, 0x001), C::k2FF4);
}

}  // namespace
}  // namespace halvorn
