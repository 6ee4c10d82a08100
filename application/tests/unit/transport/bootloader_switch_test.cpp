#include "transport/bootloader_switch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/sim/sim_app_device.h"
#include "support/sim_fixture.h"

namespace halvorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct SwitchFixture : test::SimFixture {
  std::shared_ptr<sim::SimAppModeDevice> Add(std::uint16_t pid, std::uint16_t version) {
    auto device =
        std::static_pointer_cast<sim::SimAppModeDevice>(sim::MakeProductDevice(pid, version));
    bus.Attach(device);
    return device;
  }
};

TEST(BootloaderSwitch, SendsTheReportItsInterfaceExpects) {
  struct Case {
    std::uint16_t pid, version;
    Bytes report;
  } const cases[] = {
      {0xE065, 0x0440, {0x0B, kSwitchConfirmationByte}},
      {0xE09F, 0x0201, {0x0B, 0x01}},
      {0xE06F, 0x0500, {0x0B, 0x01}},
      {0xE089, 0x0110, {0x41, 0x03, 0x01, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    SwitchFixture f;
    auto device = f.Add(c.pid, c.version);
    ASSERT_EQ(f.Enumerate(), 1u);
    EXPECT_EQ(SwitchToUpgradeMode(f.devices, 0, false), UPG_OK) << std::hex << c.pid;
    EXPECT_THAT(device->switch_reports(), ::testing::ElementsAre(c.report)) << std::hex << c.pid;
    EXPECT_EQ(f.devices.GetTrackedDevice(), 0);
  }
  EXPECT_NE(kSwitchConfirmationByte, 0x01);
}

TEST(BootloaderSwitch, FailuresLeaveTheTrackedIndexAlone) {
  SwitchFixture f;
  auto device = f.Add(0xE065, 0x0440);
  ASSERT_EQ(f.Enumerate(), 1u);
  EXPECT_EQ(SwitchToUpgradeMode(f.devices, 1, false), UPG_E_INVALID);  // index == count
  EXPECT_EQ(SwitchToUpgradeMode(f.devices, -1, false), UPG_E_INVALID);
  // The slot holds another device than the one expected there.
  const std::string elsewhere = "\\\\?\\HID#VID_7A5E&PID_E068#other";
  EXPECT_EQ(SwitchToUpgradeMode(f.devices, 0, false, &elsewhere), UPG_E_INVALID);
  EXPECT_TRUE(device->switch_reports().empty());

  device->refuse_switch = true;
  EXPECT_EQ(SwitchToUpgradeMode(f.devices, 0, true), UPG_E_INVALID);  // the flag does not help
  f.bus.WatchDeviceChanges({});
  f.bus.Detach(*device);
  EXPECT_EQ(SwitchToUpgradeMode(f.devices, 0, false), UPG_E_DEVICE);
  EXPECT_EQ(f.devices.GetTrackedDevice(), -1);
}

// A device that leaves the bus the moment it has the report, before the host hears its answer.
class QuickToLeave final : public sim::SimAppModeDevice {
 public:
  QuickToLeave() : SimAppModeDevice(sim::ProductIdentity(*sim::FindSimProduct(0xE065), 0x0440)) {
    switch_answer_delay = Millis(5);
  }

 protected:
  void EnterBootloader() override { bus()->Restart(*this, Millis(1), Millis(-1)); }
};

TEST(BootloaderSwitch, ADeviceLeavingBeforeItsAnswerIsStillFollowed) {
  SwitchFixture f;
  f.Add(0xE068, 0x0440);
  f.bus.Attach(std::make_shared<QuickToLeave>());
  ASSERT_EQ(f.Enumerate(), 2u);
  // The device is gone by the time its answer would come: it took the report, so the switch
  // counts as accepted; its removal emptied the followed entry instead of asking for a rebuild,
  // and the entry stays followed for the bootloader search.
  EXPECT_EQ(SwitchToUpgradeMode(f.devices, 1, false), UPG_OK);
  EXPECT_TRUE(f.owner.posts.empty());
  EXPECT_EQ(f.PathAt(1), "");
  EXPECT_EQ(f.devices.GetTrackedDevice(), 1);
}

TEST(BootloaderSwitch, ReceiverAnsweringJustInsideTheTimeOutSwitches) {
  SwitchFixture f;
  auto receiver = f.Add(0xE089, 0x0105);
  receiver->switch_answer_delay = Millis(3999);
  ASSERT_EQ(f.Enumerate(), 1u);
  EXPECT_EQ(SwitchToUpgradeMode(f.devices, 0, false), UPG_OK);
  EXPECT_EQ(f.devices.GetTrackedDevice(), 0);
}

TEST(BootloaderSwitch, ReceiverThatNeverAnswersCountsOnlyWithTheFlag) {
  for (bool flag : {false, true}) {
    SwitchFixture f;
    auto receiver = f.Add(0xE089, 0x0105);
    receiver->switch_answer_delay = Millis(4000);
    ASSERT_EQ(f.Enumerate(), 1u);
    EXPECT_EQ(SwitchToUpgradeMode(f.devices, 0, flag), flag ? UPG_OK : UPG_E_INVALID);
    EXPECT_EQ(f.clock.Now(), Millis(4000));
    EXPECT_EQ(f.devices.GetTrackedDevice(), flag ? 0 : -1);
  }
}

}  // namespace
}  // namespace halvorn
