/*
 * Tests the report-protocol upgrade procedure against a simulated device on a simulated bus in
 * virtual time. A fixture builds and enumerates one device, and Run hands an image to
 * ReportProtocolUpgrade on the test thread after setting a fresh cancel event and registering the
 * worker. Tests read the final percent, phase and status through Outcome, and follow progress by
 * sampling it on a 10 ms clock timer and at each request the simulated bootloader receives. Cases
 * cover full upgrades of two products, the percent band of each phase, bootloader search timing,
 * cancellation, faults, several regions, and which written images the device runs afterwards.
 */
#include "upgrade/report_protocol_upgrade.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "devices/device_identification.h"
#include "firmware/demo_image_layout.h"
#include "platform/sim/sim_report_protocol.h"
#include "support/region_test_image.h"
#include "support/sim_fixture.h"
#include "transport/report_protocol_device.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Mode = sim::SimReportProtocolDevice::Mode;
using ::testing::ElementsAre;

// Returns false to every question without showing anything, so no test waits on a user.
struct NoPrompts final : UserPrompts {
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

// Bytes of firmware in each test image; tests check that flash past this many bytes is still 0xFF
// after the upgrade.
constexpr std::size_t kFirmwareSize = 3000;

// The raw firmware is kept so tests can compare flash against it byte for byte; the HEX text built
// from it is what the procedure receives.
struct Image {
  Bytes firmware;
  Bytes hex;
};

// The map is dereferenced without a check, so the product must have a layout. The firmware carries
// the given vendor, product and version as its identity. Without `at`, the data starts at the
// first byte of the region: region_first_unit * unit_size.
Image MakeImage(std::uint16_t product, std::uint16_t version,
                std::optional<std::uint32_t> at = std::nullopt) {
  const auto map = *demo_layout::ReportProtocolMapFor(product);
  Image image;
  image.firmware = test::RegionFirmware(map, kFirmwareSize, {kMakerVendorId, product, version});
  const std::uint32_t address = at.value_or(map.region_first_unit * map.unit_size);
  image.hex = test::Bytes(test::RegionHexText({{address, image.firmware}}));
  return image;
}

// One simulated device per fixture, tracked as device 0. Tests that swap the device must detach
// the old one, attach the new one and enumerate again.
struct UpgradeFixture : test::SimFixture {
  UpgradeProgress progress;
  NoPrompts prompts;
  UpgradeContext context{devices, progress, bus, prompts};
  std::shared_ptr<sim::SimReportProtocolDevice> device;
  std::uint16_t product_id;

  // Defaults to product 0xE06A at its default simulated version, and expects exactly one device
  // after enumeration.
  explicit UpgradeFixture(std::uint16_t pid = 0xE06A) : product_id(pid) {
    device = sim::MakeReportProtocolProduct(pid, sim::FindSimProduct(pid)->default_version);
    bus.Attach(device);
    EXPECT_EQ(Enumerate(), 1u);
    // Every request samples progress and stamps the first request time. Tests that replace
    // request_observer lose both unless they call Sample themselves.
    device->request_observer = [this](const sim::ReportProtocolRequest&) {
      Sample();
      if (!first_request_at) first_request_at = clock.Now();
    };
  }

  // The cancel event and worker registration are set up again on every run; tests then expect both
  // to be gone once the procedure returns. device_index 0 is valid because the constructor
  // enumerated exactly one device.
  bool Run(const Bytes& image) {
    progress.SetCancelEvent(clock.CreateEvent());
    progress.RegisterWorker();
    UpgradeJob job;
    job.device_index = 0;
    job.product_id = product_id;
    job.image = image;
    return ReportProtocolUpgrade(std::move(job), context);
  }
  // Outputs start at -1 so that any value GetUpgradeStatus leaves unwritten stays visible in a
  // failure.
  std::tuple<int, int, UpgradeStatus> Outcome() const {
    std::int32_t percent = -1, phase = -1;
    UpgradeStatus status = 0;
    progress.GetUpgradeStatus(&percent, &phase, &status);
    return {percent, phase, status};
  }
  // Reads the attributes of the device's first interface as it presents itself now, which differs
  // between application and bootloader mode.
  HidAttributes Identity() const { return device->Interfaces().front().attributes; }

  // The percent values the window could see: sampled every 10 ms of clock time and at every
  // request the bootloader takes; with the phase in `sampled_phases`.
  std::vector<int> sampled;
  // Pairs of percent and phase, kept apart from `sampled` so a phase change at the same percent
  // still gets recorded.
  std::vector<std::pair<int, int>> sampled_phases;
  // Cleared by a test to end the periodic sampling after its next tick.
  bool sampling = true;
  // Clock time of the first request the bootloader receives, set only by the constructor's
  // observer.
  std::optional<Millis> first_request_at;
  // Appends only when the value changes, so each list holds distinct consecutive values. A percent
  // that shows up in `sampled` was seen at least once, but how long it lasted is not recorded.
  void Sample() {
    if (sampled.empty() || sampled.back() != progress.percent) sampled.push_back(progress.percent);
    const std::pair<int, int> now{progress.percent, progress.phase};
    if (sampled_phases.empty() || sampled_phases.back() != now) sampled_phases.push_back(now);
  }
  // Samples at once and schedules itself again 10 ms later as long as `sampling` is true; with the
  // clock virtual, this traces progress while the procedure sleeps or waits.
  void StartSampling() {
    clock.Schedule(Millis(0), [this] {
      Sample();
      if (sampling) clock.Schedule(Millis(10), [this] { StartSampling(); });
    });
  }
};

TEST(ReportProtocolUpgrade, UpgradesBothProductsAndTheyComeBackWithTheNewVersion) {
  for (const std::uint16_t product : {std::uint16_t{0xE06A}, std::uint16_t{0xE073}}) {
    UpgradeFixture f(product);
    const Image image = MakeImage(product, 0x0777);
    ASSERT_TRUE(f.Run(image.hex)) << std::hex << product;
    EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
    EXPECT_FALSE(f.progress.WorkerRegistered());
    EXPECT_FALSE(f.progress.CancelEvent());
    {
      // The flash and counters belong to the simulated device's state, so they are read under its
      // lock.
      auto lock = f.device->LockState();
      EXPECT_TRUE(
          std::equal(image.firmware.begin(), image.firmware.end(), f.device->flash(0).begin()));
      EXPECT_TRUE(std::all_of(f.device->flash(0).begin() + kFirmwareSize, f.device->flash(0).end(),
                              [](auto b) { return b == 0xFF; }));
      // The whole region is erased in one operation, and no request was rejected.
      EXPECT_EQ(f.device->erases(), 1);
      EXPECT_EQ(f.device->rejected(), 0);
    }
    // The procedure does not wait for it; the device list follows it back.
    f.clock.Sleep(Millis(3000));
    EXPECT_EQ(f.device->mode(), Mode::kApplication);
    EXPECT_EQ(f.Identity().product_id, product);
    EXPECT_EQ(f.Identity().version, 0x0777);
    EXPECT_FALSE(f.PathAt(0).empty());
    EXPECT_FALSE(f.devices.IsUpgradeModeDevice(0));
  }
}

TEST(ReportProtocolUpgrade, PercentAndPhaseAsTheWindowSeesThem) {
  UpgradeFixture f(0xE073);
  std::vector<std::tuple<int, int, int>> first_of;  // command, percent, phase
  // This replaces the constructor's observer, so Sample is called here to keep the sampling going;
  // first_request_at stays unset in this test.
  f.device->request_observer = [&](const sim::ReportProtocolRequest& r) {
    f.Sample();
    const bool seen = std::any_of(first_of.begin(), first_of.end(),
                                  [&](const auto& t) { return std::get<0>(t) == r.command; });
    if (!seen) first_of.emplace_back(r.command, f.progress.percent, f.progress.phase);
  };
  f.StartSampling();
  ASSERT_TRUE(f.Run(MakeImage(0xE073, 0x0101).hex));
  // Stops the timer and takes one last sample, so the 100 set after the last request is captured.
  f.sampling = false;
  f.Sample();
  // Found at the second check (its +1 is not seen); the region is written in one WriteMemory and
  // read in one.
  EXPECT_THAT(first_of, ElementsAre(std::make_tuple(0x02, 15, int{PHASE_OPENING}),
                                    std::make_tuple(0x07, 18, int{PHASE_ERASING}),
                                    std::make_tuple(0x05, 18, int{PHASE_ERASING}),
                                    std::make_tuple(0x06, 18, int{PHASE_ERASING}),
                                    std::make_tuple(0x04, 18, int{PHASE_ERASING}),
                                    std::make_tuple(0x08, 99, int{PHASE_VERIFYING})));
  // Search starts at 1, opening at 15, erasing at 18, programming at 20.
  ASSERT_GE(f.sampled.size(), 4u);
  EXPECT_THAT(std::vector<int>(f.sampled.begin(), f.sampled.begin() + 4),
              ElementsAre(1, 15, 18, 20));
  // From the third distinct value on, the percent never falls.
  EXPECT_TRUE(std::is_sorted(f.sampled.begin() + 2, f.sampled.end()));
  // Verification reads the whole region and moves one point at a time; programming sends only
  // the image's data, so most of its points pass between two reports.
  for (int p = 50; p < 98; ++p)
    EXPECT_NE(std::count(f.sampled.begin(), f.sampled.end(), p), 0) << p;
  EXPECT_THAT(f.sampled, ::testing::Contains(20));
  EXPECT_EQ(f.sampled.back(), 100);
  // Each phase stays within its own band; 99 in phase 5 only once verification is over.
  bool verified = false;
  // Programming stays within 20..49 and verification within 50..99. Once 99 has been seen in
  // verification, no later sample may still be in that phase.
  for (const auto& [percent, phase] : f.sampled_phases) {
    if (phase == PHASE_PROGRAMMING) {
      EXPECT_GE(percent, 20);
      EXPECT_LE(percent, 49);
    }
    if (phase == PHASE_VERIFYING) {
      EXPECT_FALSE(verified) << percent;
      EXPECT_GE(percent, 50);
      EXPECT_LE(percent, 99);
      verified = percent == 99;
    }
  }
  EXPECT_TRUE(verified);
}

TEST(ReportProtocolUpgrade, BootloaderSearch) {
  struct Case {
    const char* name;
    // Millis(0) also has the device leave at once and answer the switch after 100 ms, so it is
    // already back as a bootloader at check 1.
    Millis arrives_after;           // after leaving; negative: never
    std::vector<int> first_values;  // of the sampled percent (time passes first at check 1)
    std::tuple<int, int, UpgradeStatus> outcome;
  };
  const Case cases[] = {
      {"at the first check", Millis(0), {1, 15, 18}, {100, PHASE_COMPLETED, UPG_OK}},
      // Check 40 comes at 78 s; the device leaves 0.2 s after the switch.
      {"at the 40th check", Millis(77000 - 200), {1, 2, 3}, {100, PHASE_COMPLETED, UPG_OK}},
      {"never", Millis(-1), {1, 2, 3}, {30, PHASE_WAITING_FOR_BOOTLOADER, UPG_E_DEVICE}},
  };
  for (const Case& c : cases) {
    UpgradeFixture f;
    std::vector<int> at_check;  // the percent as each check looks at the list
    // A global hook called at each search check. It is reset to nullptr right after the run so it
    // cannot outlive `at_check` or reach later tests.
    g_report_protocol_search_check = [&](int) { at_check.push_back(f.progress.percent); };
    f.device->bootloader_arrives_after = c.arrives_after;
    if (c.arrives_after == Millis(0)) {
      // Gone and back as a bootloader while the switch request is still being answered.
      f.device->leave_after = Millis(0);
      f.device->switch_answer_delay = Millis(100);
    }
    f.StartSampling();
    // The result is not asserted here; Outcome carries the expected status for each case.
    f.Run(MakeImage(0xE06A, 0x0450).hex);
    g_report_protocol_search_check = nullptr;
    f.sampling = false;
    EXPECT_EQ(f.Outcome(), c.outcome) << c.name;
    EXPECT_THAT(std::vector<int>(f.sampled.begin(), f.sampled.begin() + 3),
                ::testing::ElementsAreArray(c.first_values))
        << c.name;
    // Check 40 raises the percent to 21 before opening sets it to 15, so the sampled values run 20
    // then 15; the first four checks give 1, 2, 2, 3.
    if (c.arrives_after == Millis(77000 - 200)) {
      // Found at check 40 (78 s), whose +1 comes first and gives 21 just before the drop to 15.
      EXPECT_EQ(f.first_request_at, Millis(78000));
      ASSERT_EQ(at_check.size(), 40u);
      EXPECT_THAT(std::vector<int>(at_check.begin(), at_check.begin() + 4),
                  ElementsAre(1, 2, 2, 3));
      EXPECT_EQ(at_check.back(), 21);
      const auto at = std::find(f.sampled.begin(), f.sampled.end(), 20);
      ASSERT_NE(at, f.sampled.end());
      EXPECT_EQ(*(at + 1), 15);
    }
    // With no bootloader, 59 checks run, the percent reaches 30, and the clock stands at 118000 ms
    // when the procedure gives up.
    if (c.arrives_after == Millis(-1)) {
      EXPECT_EQ(f.clock.Now(), Millis(59 * 2000));
      EXPECT_EQ(at_check.size(), 59u);
      EXPECT_EQ(at_check.back(), 30);
    }
  }
}

// A cancel at 500 ms, while the bootloader is still being sought, fails the run at 1 percent. A
// cancel at command 0x04, later on, is ignored: the run succeeds and the event is still cleared.
TEST(ReportProtocolUpgrade, CancelCountsOnlyWhileSearching) {
  {
    UpgradeFixture f;
    f.clock.Schedule(Millis(500), [&] { f.progress.SignalCancel(); });
    EXPECT_FALSE(f.Run(MakeImage(0xE06A, 0x0450).hex));
    EXPECT_EQ(f.Outcome(), std::make_tuple(1, int{PHASE_WAITING_FOR_BOOTLOADER}, UPG_E_DEVICE));
  }
  UpgradeFixture f;
  f.device->request_observer = [&](const sim::ReportProtocolRequest& r) {
    if (r.command == 0x04) f.progress.SignalCancel();
  };
  EXPECT_TRUE(f.Run(MakeImage(0xE06A, 0x0450).hex));
  EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
  EXPECT_FALSE(f.progress.CancelEvent());
}

// Faults of the bootloader and of the image: each fails with UPG_E_DEVICE where it shows.
TEST(ReportProtocolUpgrade, FailsWhereTheFaultShows) {
  using Setup = std::function<void(sim::SimReportProtocolDevice&)>;
  struct Case {
    const char* name;
    Setup setup;
    std::optional<std::uint32_t> image_at;  // byte address of the image data
    int percent;
    int phase;
  };
  // Swaps the device's region descriptors for a single byte, so the procedure reads no region.
  const auto no_regions = [](sim::SimReportProtocolDevice& d) {
    d.faults().raw_descriptors = Bytes{0xFF};
  };
  // The expected percent and phase place each failure: 15 and 16 both in opening, 18 in erasing,
  // 20 in programming, 99 in verification.
  const Case cases[] = {
      {"info byte 57 not 0", [](auto& d) { d.faults().info_check = 0x80; }, {}, 15, PHASE_OPENING},
      {"variant 3", [](auto& d) { d.options().variant = 3; }, {}, 15, PHASE_OPENING},
      {"a region of kind 2",
       [](auto& d) { d.faults().raw_descriptors = Bytes{2, 0, 0, 1, 8, 0, 0, 6, 0, 0xFF}; },
       {},
       15,
       PHASE_OPENING},
      {"silent bootloader", [](auto& d) { d.faults().mute = true; }, {}, 15, PHASE_OPENING},
      {"no regions", no_regions, {}, 16, PHASE_OPENING},
      {"image outside every region", {}, 0x08000000, 16, PHASE_OPENING},
      {"max payload 2", [](auto& d) { d.options().max_payload = 2; }, {}, 18, PHASE_ERASING},
      {"max payload 64", [](auto& d) { d.options().max_payload = 64; }, {}, 18, PHASE_ERASING},
      {"data reply of 0", [](auto& d) { d.faults().data_length = 0; }, {}, 18, PHASE_ERASING},
      {"data reply of 59", [](auto& d) { d.faults().data_length = 59; }, {}, 18, PHASE_ERASING},
      {"Complete refused",
       [](auto& d) { d.faults().complete_error = IoError::kStall; },
       {},
       99,
       PHASE_VERIFYING},
      {"leaves mid-programming",
       [](auto& d) { d.faults().leave_after_writes = 20; },
       {},
       20,
       PHASE_PROGRAMMING},
  };
  // Setup is empty for the case that only moves the image's address, hence the check.
  for (const Case& c : cases) {
    UpgradeFixture f;
    if (c.setup) c.setup(*f.device);
    EXPECT_FALSE(f.Run(MakeImage(0xE06A, 0x0450, c.image_at).hex)) << c.name;
    EXPECT_EQ(f.Outcome(), std::make_tuple(c.percent, c.phase, UPG_E_DEVICE)) << c.name;
    EXPECT_FALSE(f.progress.WorkerRegistered()) << c.name;
    // The bootloader is free again for whoever comes next.
    if (f.bus.IsAttached(*f.device)) {
      EXPECT_TRUE(f.bus.OpenHid(f.PathAt(0), HidShare::kExclusive).IsOpen()) << c.name;
    }
  }
}

// A Complete that fails with kDisconnected counts as success, while a kStall from it fails at 99
// in verification.
TEST(ReportProtocolUpgrade, ADeviceThatRestartsWithTheCompletionHasCompleted) {
  UpgradeFixture f;
  f.device->faults().complete_error = IoError::kDisconnected;
  EXPECT_TRUE(f.Run(MakeImage(0xE06A, 0x0451).hex));
  EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
}

TEST(ReportProtocolUpgrade, ProgramsAndVerifiesEveryRegionOfTheImage) {
  for (const std::uint16_t product : {std::uint16_t{0xE06A}, std::uint16_t{0xE073}}) {
    const auto map = *demo_layout::ReportProtocolMapFor(product);
    // The second region starts 0x1000 units past the end of the first, so their addresses never
    // overlap.
    const std::uint32_t second_unit = map.region_end_unit + 0x1000;
    UpgradeFixture f(product);
    f.bus.Detach(*f.device);
    // The device is rebuilt with a second region and enumerated again, so device 0 refers to it.
    f.device = sim::MakeReportProtocolProduct(
        product, sim::FindSimProduct(product)->default_version, {{1, second_unit, 0x200}});
    f.bus.Attach(f.device);
    ASSERT_EQ(f.Enumerate(), 1u);
    const Image first = MakeImage(product, 0x0778);
    Bytes second(0x100 * map.unit_size);
    // Each byte is i * 7 truncated to 8 bits, which mixes 0xFF with other values so the check
    // cannot pass against untouched flash.
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes hex =
        test::Bytes(test::RegionHexText({{map.region_first_unit * map.unit_size, first.firmware},
                                         {second_unit * map.unit_size, second}}));
    ASSERT_TRUE(f.Run(hex)) << std::hex << product;
    EXPECT_EQ(f.Outcome(), std::make_tuple(100, int{PHASE_COMPLETED}, UPG_OK));
    auto lock = f.device->LockState();
    EXPECT_TRUE(
        std::equal(first.firmware.begin(), first.firmware.end(), f.device->flash(0).begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), f.device->flash(1).begin()));
    EXPECT_TRUE(std::all_of(f.device->flash(1).begin() + static_cast<std::ptrdiff_t>(second.size()),
                            f.device->flash(1).end(), [](auto b) { return b == 0xFF; }));
    EXPECT_EQ(f.device->rejected(), 0);
    // Both regions were read back.
    const auto& requests = f.device->requests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const auto& r) {
      return r.command == 0x07 && r.address == second_unit;
    }));
  }
}

// The marker sits near the start of the region, so only its seal tells the bootloader whether the
// rest arrived. The host verifies what it wrote and takes each of these for a success; the device
// runs only the whole image.
TEST(ReportProtocolUpgrade, OnlyTheWholeSealedImageRunsAsTheNewApplication) {
  for (const std::uint16_t product : {std::uint16_t{0xE06A}, std::uint16_t{0xE073}}) {
    const auto map = *demo_layout::ReportProtocolMapFor(product);
    const std::uint16_t old_version = sim::FindSimProduct(product)->default_version;
    const Bytes whole = test::RegionFirmware(map, kFirmwareSize, {kMakerVendorId, product, 0x0779});
    // Unlike a full-size image padded with 0xFF, this writes only the first n bytes of the HEX
    // data.
    const auto first = [&](std::size_t n) { return Bytes(whole.begin(), whole.begin() + n); };
    Bytes flipped = whole;
    flipped[kFirmwareSize - 8] ^= 0x01;  // byte 0 of a word: one every variant keeps
    const struct Row {
      const char* what;
      Bytes written;
      bool runs;
    } rows[] = {
        {"the whole image", whole, true},
        {"only its first 0x400 bytes", first(0x400), false},
        {"all but its last word", first(kFirmwareSize - 4), false},
        {"one byte flipped near its end", flipped, false},
    };
    for (const Row& row : rows) {
      SCOPED_TRACE(::testing::Message() << std::hex << product << ": " << row.what);
      UpgradeFixture f(product);
      EXPECT_TRUE(f.Run(test::Bytes(
          test::RegionHexText({{map.region_first_unit * map.unit_size, row.written}}))));
      // Time for the device to restart and be listed again, because the procedure does not wait
      // for it.
      f.clock.Sleep(Millis(3000));
      auto lock = f.device->LockState();
      // The host wrote exactly these bytes in every row; only the device's own check decides
      // between application and bootloader.
      EXPECT_TRUE(std::equal(row.written.begin(), row.written.end(), f.device->flash(0).begin()));
      EXPECT_EQ(f.device->mode(), row.runs ? Mode::kApplication : Mode::kBootloader);
      EXPECT_EQ(f.devices.IsUpgradeModeDevice(0), !row.runs);
      EXPECT_EQ(f.device->identity().version, row.runs ? 0x0779 : old_version);
    }
  }
}

TEST(ReportProtocolUpgrade, ACellThatWillNotProgramFailsTheVerification) {
  UpgradeFixture f(0xE073);
  const auto map = *demo_layout::ReportProtocolMapFor(0xE073);
  // Byte 0 of a word: not one the variant-2 comparison lets pass.
  f.device->faults().stuck_byte = map.region_first_unit * 2 + 0x800;
  EXPECT_FALSE(f.Run(MakeImage(0xE073, 0x0101).hex));
  const auto [percent, phase, status] = f.Outcome();
  EXPECT_EQ(phase, PHASE_VERIFYING);
  EXPECT_EQ(status, UPG_E_DEVICE);
  EXPECT_EQ(percent, 98);  // the region was read whole before it was compared
  auto lock = f.device->LockState();
  // The failed verification means Complete is never sent, so the device remains in its bootloader.
  EXPECT_EQ(f.device->mode(), Mode::kBootloader);  // no completion: it stays
}

}  // namespace
}  // namespace halvorn
