// The upgrade follows its own device through its restarts, by where it is plugged: other devices
// coming and going meanwhile (a stranger bootloader of the same family, a second mouse) are never
// written and never taken for it. Real procedures on the engine's worker, in virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <tuple>

#include "devices/device_identification.h"
#include "firmware/demo_image_layout.h"
#include "firmware/image_marker.h"
#include "firmware/zip_archive.h"
#include "platform/sim/sim_atmel_dfu.h"
#include "platform/sim/sim_secure_dfu.h"
#include "support/atmel_test_image.h"
#include "support/package_test_image.h"
#include "support/sim_fixture.h"
#include "upgrade/bootloader_dfu_upgrade.h"
#include "upgrade/package_upgrade.h"

namespace halvorn {
namespace {

using test::PackageFor;

using Bytes = std::vector<std::uint8_t>;
using Outcome = std::tuple<int, int, UpgradeStatus>;

struct NoPrompts final : UserPrompts {
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

// Our device at index 0 (port 1-1), the engine with the real procedures of both families.
struct FollowingFixture : test::SimFixture {
  UpgradeProgress progress;
  NoPrompts prompts;
  UpgradeProcedures procedures = [] {
    UpgradeProcedures p;
    p[static_cast<std::size_t>(UpgradeProcedureKind::kBootloaderDfu)] = BootloaderDfuUpgrade;
    p[static_cast<std::size_t>(UpgradeProcedureKind::kPackage)] = PackageUpgrade;
    return p;
  }();
  UpgradeEngine engine{{devices, progress, bus, prompts}, procedures};

  Outcome Run(std::int32_t product, std::int32_t version, const Bytes& image) {
    EXPECT_EQ(engine.StartUpgrade(0, product, version, image.data(),
                                  static_cast<std::uint32_t>(image.size())),
              UPG_OK);
    engine.WaitForWorker();
    std::int32_t percent = -1, phase = -1;
    UpgradeStatus status = 0;
    progress.GetUpgradeStatus(&percent, &phase, &status);
    return {percent, phase, status};
  }
  // Runs `action` once, on the clock, as soon as the upgrade has reached `phase`, not before
  // `after`.
  void WhenPhase(std::int32_t phase, std::function<void()> action, Millis after = Millis(50)) {
    clock.Schedule(after, [this, phase, action] {
      if (progress.phase >= phase)
        action();
      else
        WhenPhase(phase, action);
    });
  }
};

const Outcome kDone{100, PHASE_COMPLETED, UPG_OK};
const Outcome kNotBack{98, PHASE_VERIFYING, UPG_E_DEVICE};

TEST(DeviceFollowing, AtmelFamilyWritesOnlyItsOwnBootloader) {
  struct Row {
    const char* name;
    const char* newcomer;  // plugged into port 1-5 while ours restarts
  } const rows[] = {
      {"stranger bootloader first", "usb:03EB:2FF4"},
      {"second mouse plugged in", "E087"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FollowingFixture f;
    auto device =
        std::static_pointer_cast<sim::SimAtmelProduct>(sim::MakeAtmelFamilyDevice(0xE065, 0x0440));
    device->bootloader_after = Millis(4000);
    f.bus.Attach(device);
    ASSERT_EQ(f.Enumerate(), 1u);
    std::shared_ptr<sim::SimDevice> newcomer;
    f.clock.Schedule(Millis(1000), [&] { newcomer = f.Attach(row.newcomer, "1-5"); });

    const Bytes image = test::TextBytes(
        test::IntelHexText(test::AtmelFirmware(0x2A00, {kMakerVendorId, 0xE065, 0x0443})));
    EXPECT_EQ(f.Run(0xE065, 0x0440, image), kDone);
    f.clock.Sleep(Millis(5000));
    EXPECT_EQ(device->version(), 0x0443);
    EXPECT_FALSE(device->in_bootloader());
    if (auto stranger = std::dynamic_pointer_cast<sim::SimAtmelDfuBootloader>(newcomer)) {
      // Never spoken to: its flash is as erased as it came.
      const auto& flash = stranger->target().flash();
      EXPECT_TRUE(
          std::all_of(flash.begin(), flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
    }
  }
}

TEST(DeviceFollowing, PackageFamilyWritesOnlyItsOwnBootloaderAndWaitsForItsOwnReturn) {
  using Mode = sim::SimSecureDfuDevice::Mode;
  const auto stranger_bootloader = [] { return sim::MakeSecureDfuBootloader(0xE096, 0x0201); };
  const auto second_mouse = [] { return sim::MakeSecureDfuProduct(0xE09F, 0x0201); };
  struct Row {
    const char* name;
    std::function<std::shared_ptr<sim::SimSecureDfuDevice>()> newcomer;  // into port 1-5 ...
    std::int32_t when_phase;  // ... once the upgrade is in this phase
    bool returns;             // our device comes back in application mode
    bool rebuild;             // the window rebuilds the list in the return wait
    Outcome outcome;
  } const rows[] = {
      {"stranger bootloader first", stranger_bootloader, PHASE_WAITING_FOR_BOOTLOADER, true, false,
       kDone},
      {"second mouse while ours restarts", second_mouse, PHASE_WAITING_FOR_BOOTLOADER, true, false,
       kDone},
      {"same product plugged in, ours never back", second_mouse, PHASE_VERIFYING, false, false,
       kNotBack},
      {"rebuild in the wait, ours never back", nullptr, PHASE_VERIFYING, false, true, kNotBack},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FollowingFixture f;
    auto device = sim::MakeSecureDfuProduct(0xE09F, 0x0201);
    device->bootloader_arrives_after = Millis(4000);
    if (!row.returns) device->application_arrives_after = Millis(-1);
    f.bus.Attach(device);
    ASSERT_EQ(f.Enumerate(), 1u);
    std::shared_ptr<sim::SimSecureDfuDevice> newcomer;
    // Ours has left the bus after 1 s; its bootloader comes 3 s later.
    f.WhenPhase(
        row.when_phase,
        [&] {
          if (row.newcomer) f.bus.Attach(newcomer = row.newcomer(), "1-5");
          if (row.rebuild) f.Enumerate();
        },
        Millis(1000));

    EXPECT_EQ(f.Run(0xE09F, 0x0201, PackageFor({kMakerVendorId, 0xE09F, 0x0203})), row.outcome);
    EXPECT_FALSE(device->target().requests().empty());
    if (std::get<2>(row.outcome) == UPG_OK) {
      EXPECT_EQ(device->mode(), Mode::kApplication);
      EXPECT_EQ(device->Interfaces().back().attributes.version, 0x0203);
    }
    if (newcomer != nullptr && newcomer->mode() == Mode::kBootloader) {
      EXPECT_TRUE(newcomer->target().requests().empty());
    }
  }
}

}  // namespace
}  // namespace halvorn
