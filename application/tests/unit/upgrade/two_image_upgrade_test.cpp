/*
 * Drives the two-image upgrade procedure end to end against a simulated two-image product on a
 * simulated bus and clock. Each test builds a zip holding a core hex entry and a USB hex entry,
 * attaches the product through TwoImageFixture, and usually enumerates the device list. It then
 * calls Run, which hands an UpgradeJob and the shared UpgradeContext to TwoImageUpgrade. Outcomes
 * are read from the progress record (percent, phase, status) and from the device's recorded
 * reports, memory and mode. Faults, cancels and list rebuilds are injected through device hooks,
 * scheduled clock callbacks or the progress change listener, all of which fire inside the
 * procedure's own calls.
 */
#include "upgrade/two_image_upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "devices/device_identification.h"
#include "firmware/hex_readers.h"
#include "firmware/image_marker.h"
#include "firmware/zip_archive.h"
#include "platform/sim/sim_two_image.h"
#include "support/atmel_test_image.h"
#include "support/sim_fixture.h"
#include "upgrade/procedure_support.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;
using State = sim::LegacyDfuCoreTarget::State;

// The version encoded into the image marker; after a successful upgrade the device reports it,
// which tells the new image apart from the fixture's starting version.
constexpr std::uint16_t kImageVersion = 0x0123;

// Fills 3000 bytes with a recognisable pattern, each byte i*5+9 truncated to 8 bits (byte 0 is 9,
// byte 50 is 259 & 0xFF = 3). It then overwrites the bytes from offset 0x100 with the encoded
// marker, so the marker must fit in the 2744 bytes after that offset.
Bytes CoreImage(const ImageIdentity& identity) {
  Bytes bytes(3000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 5 + 9);
  const ImageMarker marker = EncodeImageMarker(identity);
  std::copy(marker.begin(), marker.end(), bytes.begin() + 0x100);
  return bytes;
}

struct Archive {
  Bytes core;
  Bytes zip;
};

struct Entry {
  std::string name;
  std::string text;
};

// Each entry's text passes through HexText before packing. A failed CreateZipArchive is recorded
// as a test failure, but EXPECT_TRUE does not abort, so the buffer is still returned and the
// calling case carries on.
Bytes Zip(const std::vector<Entry>& entries) {
  std::vector<ZipEntrySource> sources;
  for (const Entry& e : entries) sources.push_back({e.name, HexText(e.text)});
  Bytes zip;
  EXPECT_TRUE(CreateZipArchive(sources, zip));
  return zip;
}

// Returns the raw core image, for comparing device memory afterwards, together with the zip the
// procedure reads. The core hex is placed at address 0x2000, and the USB hex is the Atmel test
// firmware built for the same identity. With upper_case both entry names are upper-cased, and
// ArchiveRules expects that archive to succeed.
Archive MakeArchive(std::uint16_t product_id, bool upper_case = false) {
  const ImageIdentity identity{kMakerVendorId, product_id, kImageVersion};
  Archive a;
  a.core = CoreImage(identity);
  std::string core_name = TwoImageCoreEntry(product_id);
  std::string usb_name = TwoImageUsbEntry(product_id);
  if (upper_case) {
    // The char goes through unsigned char because std::toupper is undefined for negative values
    // other than EOF.
    for (char& c : core_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : usb_name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  a.zip = Zip({{core_name, test::IntelHexText(a.core, 0x2000)},
               {usb_name, test::IntelHexText(test::AtmelFirmware(0x1800, identity))}});
  return a;
}

// Declines every question, so any prompt the procedure raises ends at once instead of blocking the
// test.
struct NoPrompts final : UserPrompts {
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

struct TwoImageFixture : test::SimFixture {
  UpgradeProgress progress;
  NoPrompts prompts;
  // progress and prompts are declared above context, so they already exist when context binds
  // references to them; devices and bus come from SimFixture.
  UpgradeContext context{devices, progress, bus, prompts};
  std::shared_ptr<sim::SimTwoImageProduct> device;
  std::uint16_t product_id;
  std::uint16_t version;

  explicit TwoImageFixture(std::uint16_t pid = 0xE088, std::uint16_t ver = 0x0121)
      : product_id(pid), version(ver) {
    // The device is attached but not enumerated. Tests call Enumerate themselves, and those that
    // pass an explicit path never use the list.
    device = sim::MakeTwoImageProduct(pid, ver);
    bus.Attach(device);
  }

  // When true, each Run installs a fresh cancel event from the simulated clock. Setting it false
  // checks that the retries still wait out their intervals with no event at all.
  bool with_cancel_event = true;

  // Registers a worker before the call because the procedure is expected to release it on every
  // ending; the tests check this with WorkerRegistered. An empty path falls back to the list entry
  // at index, while a given path can target a device the list does not hold.
  bool Run(const Bytes& archive, std::int32_t index = 0, std::string path = {}) {
    if (with_cancel_event) progress.SetCancelEvent(clock.CreateEvent());
    progress.RegisterWorker();
    UpgradeJob job;
    job.device_index = index;
    job.product_id = product_id;
    job.version = version;
    job.image = archive;
    job.device_path = path.empty() ? PathAt(static_cast<unsigned>(index)) : path;
    return TwoImageUpgrade(std::move(job), context);
  }
  // Packs the progress record into a tuple so a whole outcome compares in one EXPECT_EQ.
  std::tuple<int, int, UpgradeStatus> Outcome() const {
    std::int32_t percent = -1, phase = -1;
    UpgradeStatus status = 0;
    progress.GetUpgradeStatus(&percent, &phase, &status);
    return {percent, phase, status};
  }
  void ExpectNothingSent() {
    // Holding the lock keeps the simulated device from changing its recorded lists while all three
    // are read. Empty lists show the failure came before anything was sent.
    auto lock = device->LockState();
    EXPECT_TRUE(device->output_reports().empty());
    EXPECT_TRUE(device->control_features().empty());
    EXPECT_TRUE(device->switch_reports().empty());
  }
};

TEST(TwoImageUpgrade, UpgradesEveryProductThroughEveryListEntry) {
  // Below 0x120 a product is listed once (its motion collection); from 0x120 twice.
  for (const std::uint16_t pid : std::vector<std::uint16_t>{0xE088, 0xE08B, 0xE08E, 0xE08F}) {
    for (const std::uint16_t version : std::vector<std::uint16_t>{0x0110, 0x0121}) {
      // Versions of 0x120 and above give two list entries. So 0x0110 runs index 0 only, while
      // 0x0121 runs indexes 0 and 1, each on a fresh fixture.
      const unsigned entries = version >= 0x120 ? 2 : 1;
      for (unsigned index = 0; index < entries; ++index) {
        TwoImageFixture f(pid, version);
        ASSERT_EQ(f.Enumerate(), entries) << std::hex << pid << " " << version;
        const Archive archive = MakeArchive(pid);
        EXPECT_TRUE(f.Run(archive.zip, static_cast<std::int32_t>(index)))
            << std::hex << pid << " " << version << " entry " << index;
        EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
        // Success must release the worker and clear the cancel event.
        EXPECT_FALSE(f.progress.WorkerRegistered());
        EXPECT_FALSE(f.progress.CancelEvent());
        // The device list brings the entry back once the device returns in application mode.
        f.clock.Sleep(Millis(5000));
        // After the 5000 ms simulated wait, core memory must match the archive's raw core byte for
        // byte. The device must also be out of the bootloader and report kImageVersion, with the
        // tracked device cleared to -1.
        auto lock = f.device->LockState();
        EXPECT_EQ(f.device->core().state(), State::kValid) << f.device->core().fault();
        EXPECT_EQ(f.device->core().memory(), archive.core);
        EXPECT_FALSE(f.device->in_bootloader());
        EXPECT_EQ(f.device->version(), kImageVersion);
        EXPECT_EQ(f.devices.GetTrackedDevice(), -1);
        EXPECT_FALSE(f.PathAt(index).empty());
      }
    }
  }
}

TEST(TwoImageUpgrade, PercentAndPhaseStepByStep) {
  TwoImageFixture f;
  ASSERT_EQ(f.Enumerate(), 2u);
  using Step = std::pair<int, int>;
  // Every value the procedure publishes, seen by the listener as it is published.
  std::vector<Step> published;
  // The listener runs synchronously on each publish, so published holds every published step in
  // order.
  f.progress.SetChangeListener(
      [&] { published.emplace_back(f.progress.percent.load(), f.progress.phase.load()); });
  // The percent the transports advance in place, sampled as the devices take requests.
  std::vector<Step> sampled;
  // Adds a step only when it differs from the last one, so repeated requests at the same percent
  // collapse into one entry.
  const auto sample = [&] {
    std::int32_t percent = 0, phase = 0;
    UpgradeStatus status = 0;
    f.progress.GetUpgradeStatus(&percent, &phase, &status);
    if (sampled.empty() || sampled.back() != Step(percent, phase))
      sampled.emplace_back(percent, phase);
  };
  // Both hooks sample: output reports cover the core transfer to the running product, and
  // bootloader requests cover the second part.
  f.device->on_output_report = [&](std::span<const std::uint8_t>) { sample(); };
  f.device->bootloader().on_request = [&](const UsbSetupPacket&, std::span<const std::uint8_t>) {
    sample();
  };
  ASSERT_TRUE(f.Run(MakeArchive(0xE088).zip));
  f.progress.SetChangeListener({});

  EXPECT_THAT(
      published,
      ElementsAre(Step(1, PHASE_OPENING), Step(2, PHASE_OPENING), Step(3, PHASE_PROGRAMMING),
                  Step(73, PHASE_PROGRAMMING), Step(74, PHASE_WAITING_FOR_BOOTLOADER),
                  Step(75, PHASE_WAITING_FOR_BOOTLOADER), Step(76, PHASE_OPENING),
                  Step(77, PHASE_OPENING), Step(78, PHASE_ERASING), Step(79, PHASE_PROGRAMMING),
                  Step(86, PHASE_VERIFYING), Step(99, PHASE_VERIFYING),
                  Step(100, PHASE_COMPLETED)));
  // The queue holds each phase as it began, in order.
  ProgressChange now;
  std::vector<Step> phases;
  // TakeChanges keeps only phase starts. (2, OPENING), (73, PROGRAMMING), (75,
  // WAITING_FOR_BOOTLOADER), (77, OPENING) and (99, VERIFYING) drop out because each continues the
  // phase before it.
  for (const ProgressChange& c : f.progress.TakeChanges(now))
    phases.emplace_back(c.percent, c.phase);
  EXPECT_THAT(phases, ElementsAre(Step(1, PHASE_OPENING), Step(3, PHASE_PROGRAMMING),
                                  Step(74, PHASE_WAITING_FOR_BOOTLOADER), Step(76, PHASE_OPENING),
                                  Step(78, PHASE_ERASING), Step(79, PHASE_PROGRAMMING),
                                  Step(86, PHASE_VERIFYING), Step(100, PHASE_COMPLETED)));

  // In place: the core part from 4 (after feature 01 and its step) to at most 72, never
  // backwards.
  ASSERT_FALSE(sampled.empty());
  EXPECT_EQ(sampled.front(), Step(4, PHASE_PROGRAMMING));
  for (std::size_t i = 1; i < sampled.size(); ++i)
    EXPECT_GE(sampled[i].first, sampled[i - 1].first) << i;
  for (const auto& [percent, phase] : sampled) {
    // Programming samples below 76 belong to the core transfer, since the bootloader's programming
    // only starts at 79.
    if (phase == PHASE_PROGRAMMING && percent < 76) {
      EXPECT_LE(percent, 72);
    }
  }
}

TEST(TwoImageUpgrade, ArchiveRules) {
  const ImageIdentity identity{kMakerVendorId, 0xE088, kImageVersion};
  const std::string core = test::IntelHexText(CoreImage(identity), 0x2000);
  const std::string usb = test::IntelHexText(test::AtmelFirmware(0x1800, identity));
  struct Case {
    const char* what;
    Bytes zip;
    bool succeeds;
  };
  const std::vector<Case> cases = {
      {"core entry only", Zip({{"e088_core.hex", core}}), false},
      {"upper-case names", MakeArchive(0xE088, true).zip, true},
      {"empty USB entry", Zip({{"e088_core.hex", core}, {"e088_usb.hex", ""}}), false},
      {"empty core entry", Zip({{"e088_core.hex", ""}, {"e088_usb.hex", usb}}), false},
      {"other product's names", Zip({{"e08b_core.hex", core}, {"e08b_usb.hex", usb}}), false},
      {"extra entries ignored",
       Zip({{"readme.txt", "x"}, {"e088_usb.hex", usb}, {"e088_core.hex", core}}), true},
      {"not a zip", test::TextBytes(core), false},
  };
  // Every case runs on a fresh fixture. Each failing case must stop at 1% in the opening phase
  // with nothing sent, so a bad archive is rejected before any device traffic. Entries named for
  // 0xE08B fail an 0xE088 job, while extra entries and entry order make no difference.
  for (const Case& c : cases) {
    TwoImageFixture f;
    ASSERT_EQ(f.Enumerate(), 2u);
    EXPECT_EQ(f.Run(c.zip), c.succeeds) << c.what;
    if (!c.succeeds) {
      EXPECT_EQ(f.Outcome(), std::make_tuple(1, int{PHASE_OPENING}, UPG_E_DEVICE)) << c.what;
      f.ExpectNothingSent();
    }
  }
}

TEST(TwoImageUpgrade, OldFirmwareFailsAfterFortyNineAttempts) {
  // Version 0x10 is below what the list takes: the path is the device's own. Without a cancel
  // event the retries still wait out their intervals.
  for (const bool with_cancel_event : {true, false}) {
    TwoImageFixture f(0xE088, 0x0010);
    f.with_cancel_event = with_cancel_event;
    const std::string path = f.bus.PathsOf(*f.device)[0];
    const Millis start = f.clock.Now();
    EXPECT_FALSE(f.Run(MakeArchive(0xE088).zip, 0, path));
    EXPECT_EQ(f.Outcome(), std::make_tuple(1, int{PHASE_OPENING}, UPG_E_DEVICE));
    // 49 attempts are separated by 48 intervals of 100 ms, so the run takes exactly 4800 ms of
    // simulated time, with or without the event.
    EXPECT_EQ(f.clock.Now() - start, Millis(48 * 100)) << with_cancel_event;
    f.ExpectNothingSent();
  }
}

TEST(TwoImageUpgrade, CancelDuringTheRetriesIsPromisedAndEndsAtOnce) {
  TwoImageFixture f(0xE088, 0x0010);
  const std::string path = f.bus.PathsOf(*f.device)[0];
  const Millis start = f.clock.Now();
  CancelReply reply = CancelReply::kNoJob;
  // The cancel lands at 250 ms, between the attempts at 200 and 300 ms. Ending at exactly 250 ms
  // shows the retry wait is interrupted rather than finished.
  f.clock.Schedule(Millis(250), [&] { reply = f.progress.RequestCancel(); });
  EXPECT_FALSE(f.Run(MakeArchive(0xE088).zip, 0, path));
  EXPECT_EQ(reply, CancelReply::kStops);
  EXPECT_EQ(f.Outcome(), std::make_tuple(1, int{PHASE_OPENING}, UPG_E_DEVICE));
  EXPECT_EQ(f.clock.Now() - start, Millis(250));
  EXPECT_FALSE(f.progress.WorkerRegistered());
}

TEST(TwoImageUpgrade, CancelAcceptedWhileTheOpenSucceedsStillStops) {
  // The cancel comes while the channel opens (its feature read), after the last look at the event.
  TwoImageFixture f;
  const std::string path = f.bus.PathsOf(*f.device)[0];
  CancelReply reply = CancelReply::kNoJob;
  // The hook fires on every feature read. The kNoJob check makes it request the cancel only once,
  // on the first read.
  f.device->on_get_feature = [&] {
    if (reply == CancelReply::kNoJob) reply = f.progress.RequestCancel();
  };
  EXPECT_FALSE(f.Run(MakeArchive(0xE088).zip, 0, path));
  EXPECT_EQ(reply, CancelReply::kStops);
  EXPECT_EQ(f.Outcome(), std::make_tuple(1, int{PHASE_OPENING}, UPG_E_DEVICE));
  f.ExpectNothingSent();
}

TEST(TwoImageUpgrade, SwitchOutcomes) {
  {
    // Refused by a device that is still there: fails where it stands, the core part written.
    TwoImageFixture f;
    f.device->refuse_switch = true;
    ASSERT_EQ(f.Enumerate(), 2u);
    EXPECT_FALSE(f.Run(MakeArchive(0xE088).zip));
    EXPECT_EQ(f.Outcome(), std::make_tuple(74, int{PHASE_WAITING_FOR_BOOTLOADER}, UPG_E_DEVICE));
    EXPECT_EQ(f.devices.GetTrackedDevice(), -1);
    auto lock = f.device->LockState();
    EXPECT_EQ(f.device->core().state(), State::kValid);
  }
  {
    // The device restarts before its answer arrives: taken as accepted, the search finds it.
    TwoImageFixture f;
    // The 300 ms delay lets the device restart before it answers. The procedure must treat the
    // missing answer as acceptance and still find the bootloader.
    f.device->switch_answer_delay = Millis(300);
    ASSERT_EQ(f.Enumerate(), 2u);
    EXPECT_TRUE(f.Run(MakeArchive(0xE088).zip));
    EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
  }
}

TEST(TwoImageUpgrade, ListRebuiltDuringTheTransferSwitchesNoOtherDevice) {
  // Three two-image devices in enumeration order; ours is the middle one (entries 2 and 3). The
  // first leaves while the core part is written and the list is rebuilt: entry 2 is then the
  // device after ours.
  TwoImageFixture f;
  // first refers to the fixture's device, attached first. ours and after follow, giving six
  // entries with ours at 2 and 3.
  const auto& first = f.device;
  auto ours = sim::MakeTwoImageProduct(0xE088, 0x0121);
  auto after = sim::MakeTwoImageProduct(0xE088, 0x0121);
  f.bus.Attach(ours);
  f.bus.Attach(after);
  ASSERT_EQ(f.Enumerate(), 6u);
  ASSERT_EQ(f.PathAt(2), f.bus.PathsOf(*ours)[0]);
  bool rebuilt = false;
  // On the first change inside the programming phase, this detaches the first device and rebuilds
  // the list, moving every later entry down by two.
  f.progress.SetChangeListener([&] {
    if (rebuilt || f.progress.phase != PHASE_PROGRAMMING) return;
    rebuilt = true;
    f.bus.Detach(*first);
    f.Enumerate();
  });
  // The run must fail at 74% while waiting for the bootloader rather than switch whatever now sits
  // at entry 2. After 5000 ms neither device has received a switch, and ours keeps a valid core.
  EXPECT_FALSE(f.Run(MakeArchive(0xE088).zip, 2));
  f.progress.SetChangeListener({});
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(f.PathAt(2), f.bus.PathsOf(*after)[0]);
  EXPECT_EQ(f.Outcome(), std::make_tuple(74, int{PHASE_WAITING_FOR_BOOTLOADER}, UPG_E_DEVICE));
  f.clock.Sleep(Millis(5000));
  {
    auto lock = after->LockState();
    EXPECT_TRUE(after->switch_reports().empty());
    EXPECT_FALSE(after->in_bootloader());
    EXPECT_TRUE(after->output_reports().empty());
    EXPECT_EQ(after->bootloader().erase_count(), 0u);
  }
  auto lock = ours->LockState();
  EXPECT_EQ(ours->core().state(), State::kValid) << ours->core().fault();
  EXPECT_TRUE(ours->switch_reports().empty());
}

TEST(TwoImageUpgrade, BootloaderEntryEmptiedBeforeTheOpenFailsCleanly) {
  TwoImageFixture f;
  ASSERT_EQ(f.Enumerate(), 2u);
  bool emptied = false;
  // At 76%, where the bootloader open begins, the list is re-enumerated with no buffer and zero
  // capacity.
  f.progress.SetChangeListener([&] {
    if (emptied || f.progress.percent != 76) return;
    emptied = true;
    unsigned count = 0;
    f.devices.EnumerateDevices(&count, nullptr, 0);  // the list without its entries
  });
  EXPECT_FALSE(f.Run(MakeArchive(0xE088).zip));
  f.progress.SetChangeListener({});
  ASSERT_TRUE(emptied);
  EXPECT_EQ(f.Outcome(), std::make_tuple(76, int{PHASE_OPENING}, UPG_E_DEVICE));
  EXPECT_FALSE(f.progress.WorkerRegistered());
  auto lock = f.device->LockState();
  EXPECT_TRUE(f.device->in_bootloader());
  // The failure leaves the device in its bootloader with nothing erased.
  EXPECT_EQ(f.device->bootloader().erase_count(), 0u);
}

TEST(TwoImageUpgrade, DeviceFaultsEndInTheirStatus) {
  struct Case {
    const char* what;
    std::function<void(sim::SimTwoImageProduct&)> fault;
    int phase;
    int min_percent;
    int max_percent;
  };
  // The report faults trigger at report 40, inside the core transfer, so they end between 4% and
  // 72%. A stuck cell at 0x0200 surfaces only in verification, between 86% and 98%.
  const std::vector<Case> cases = {
      {"output report fails", [](auto& d) { d.faults.failing_report = 40; }, PHASE_PROGRAMMING, 4,
       72},
      {"device stops answering", [](auto& d) { d.faults.silent_from_report = 40; },
       PHASE_PROGRAMMING, 4, 72},
      {"device leaves the bus", [](auto& d) { d.faults.leave_bus_at_report = 40; },
       PHASE_PROGRAMMING, 4, 72},
      {"bootloader never appears", [](auto& d) { d.faults.bootloader_never_appears = true; },
       PHASE_WAITING_FOR_BOOTLOADER, 75, 75},
      {"erase never ends", [](auto& d) { d.bootloader().faults.erase_busy_forever = true; },
       PHASE_ERASING, 78, 78},
      {"flash cell stuck", [](auto& d) { d.bootloader().faults.stuck_cell = 0x0200; },
       PHASE_VERIFYING, 86, 98},
  };
  for (const Case& c : cases) {
    TwoImageFixture f;
    c.fault(*f.device);
    ASSERT_EQ(f.Enumerate(), 2u);
    EXPECT_FALSE(f.Run(MakeArchive(0xE088).zip)) << c.what;
    const auto [percent, phase, status] = f.Outcome();
    EXPECT_EQ(status, UPG_E_DEVICE) << c.what;
    EXPECT_EQ(phase, c.phase) << c.what;
    EXPECT_GE(percent, c.min_percent) << c.what;
    EXPECT_LE(percent, c.max_percent) << c.what;
    EXPECT_FALSE(f.progress.WorkerRegistered()) << c.what;
  }
}

}  // namespace
}  // namespace halvorn
