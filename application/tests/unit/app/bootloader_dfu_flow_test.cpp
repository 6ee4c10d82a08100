// The Upgrade command of the dialog logic with the real engine and its worker thread, over a
// simulated Atmel DFU product on a fast steady clock: the whole road from the button to the
// device back in application mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/sim/sim_atmel_dfu.h"
#include "support/atmel_test_image.h"
#include "support/flow_fixture.h"
#include "support/packed_image.h"
#include "upgrade/bootloader_dfu_upgrade.h"

namespace halvorn {
namespace {

constexpr int kE065ResourceId = 153;  // catalogue row of the 0xE065, image version 0x0443

TEST(BootloaderDfuFlow, UpgradeButtonToTheDeviceBackWithTheNewVersion) {
  const auto firmware = test::AtmelFirmware(0x5000, {0x7A5E, 0xE065, 0x0443});
  // Five times real speed: the device's own timing still keeps each phase on screen for
  // several of the dialog's ticks.
  test::FlowRig rig(5, UpgradeProcedureKind::kBootloaderDfu, BootloaderDfuUpgrade, kE065ResourceId,
                    test::PackedImage(test::IntelHexText(firmware)));
  auto& view = rig.view;
  auto& dialog = rig.dialog;

  auto device =
      std::static_pointer_cast<sim::SimAtmelProduct>(sim::MakeAtmelFamilyDevice(0xE065, 0x0440));
  rig.Attach(device);
  dialog.OnInitDialog();
  ASSERT_EQ(view.Text(IDC_DEVICE_VERSION), "0x0440");
  ASSERT_TRUE(view.IsEnabled(IDC_UPGRADE));
  const std::size_t before = view.trace_lines.size();

  dialog.OnUpgrade();
  ASSERT_TRUE(dialog.busy());
  std::vector<std::string> progress_texts;
  const bool back = rig.PumpUntilBack([&] {
    if (progress_texts.empty() || progress_texts.back() != view.progress_text)
      progress_texts.push_back(view.progress_text);
  });

  ASSERT_TRUE(back) << ::testing::PrintToString(view.trace_lines);
  const std::vector<std::string> trace(view.trace_lines.begin() + static_cast<long>(before),
                                       view.trace_lines.end());
  // "Starting upgrade" shows only if a tick falls before the worker's first step.
  std::vector<std::string> expected = {"Processing HEX data",
                                       "Initiating...",
                                       "Installing DFU Device Driver",
                                       "Device entered DFU mode.",
                                       "Opening USB port",
                                       "Erasing",
                                       "Upgrading",
                                       "Verifying",
                                       "Verification completed",
                                       "Device successfully upgraded.",
                                       "Device entered application mode."};
  if (trace.size() > 2 && trace[2] == "Starting upgrade")
    expected.insert(expected.begin() + 2, "Starting upgrade");
  EXPECT_EQ(trace, expected);
  EXPECT_TRUE(rig.boxes.shown.empty());
  EXPECT_EQ(view.Text(IDC_DEVICE_VERSION), "0x0443");
  EXPECT_EQ(device->version(), 0x0443);
  EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), device->bootloader().flash().begin()));
  // While programming, the bar shows a rising percentage between 40 and 79.
  std::vector<int> upgrading;
  for (const std::string& text : progress_texts) {
    int percent = 0;
    if (std::sscanf(text.c_str(), "Upgrading %d%%", &percent) == 1) upgrading.push_back(percent);
  }
  EXPECT_GE(upgrading.size(), 2u) << ::testing::PrintToString(progress_texts);
  EXPECT_TRUE(std::is_sorted(upgrading.begin(), upgrading.end()));
  EXPECT_THAT(upgrading, ::testing::Each(::testing::AllOf(::testing::Ge(40), ::testing::Le(79))));
}

}  // namespace
}  // namespace halvorn
