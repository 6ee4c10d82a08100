// The Upgrade command of the dialog logic with the real engine and its worker thread, over the
// simulated E089 receiver below 0x110 on a fast steady clock: from the button through its block
// bootloader to the receiver back in application mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/sim/sim_pipe_receiver.h"
#include "support/flow_fixture.h"
#include "support/packed_image.h"
#include "support/pipe_test_image.h"
#include "upgrade/pipe_upgrade.h"

namespace halvorn {
namespace {

constexpr int kE089PipeResourceId = 157;  // catalogue row of the E089 below 0x110

TEST(PipeFlow, UpgradeButtonToTheReceiverBackWithTheNewVersion) {
  const auto flash = test::PipeFirmware({0, 1, 2, 33}, {0x7A5E, 0xE089, 0x0106});
  test::FlowRig rig(10, UpgradeProcedureKind::kPipe, PipeUpgrade, kE089PipeResourceId,
                    test::PackedImage(test::PipeHexText(flash)));
  auto& view = rig.view;
  auto& dialog = rig.dialog;

  auto device = sim::MakePipeReceiver(0xE089, 0x0104);
  rig.Attach(device);
  dialog.OnInitDialog();
  ASSERT_EQ(view.Text(IDC_DEVICE_VERSION), "0x0104");
  ASSERT_TRUE(view.IsEnabled(IDC_UPGRADE));
  const std::size_t before = view.trace_lines.size();

  dialog.OnUpgrade();
  ASSERT_TRUE(dialog.busy());
  std::vector<int> verifying;
  const bool back = rig.PumpUntilBack([&] {
    int percent = 0;
    if (std::sscanf(view.progress_text.c_str(), "Verifying %d%%", &percent) == 1)
      verifying.push_back(percent);
  });

  ASSERT_TRUE(back) << ::testing::PrintToString(view.trace_lines);
  const std::vector<std::string> trace(view.trace_lines.begin() + static_cast<long>(before),
                                       view.trace_lines.end());
  // Short phases may fall between two ticks; what is shown comes in this order.
  const std::vector<std::string> possible = {"Processing HEX data",
                                             "Initiating...",
                                             "Starting upgrade",
                                             "Installing DFU Device Driver",
                                             "Device entered DFU mode.",
                                             "Opening USB port",
                                             "Erasing",
                                             "Upgrading",
                                             "Verifying",
                                             "Verification completed",
                                             "Device successfully upgraded.",
                                             "Device entered application mode."};
  auto next = possible.begin();
  for (const std::string& line : trace) next = std::find(next, possible.end(), line);
  EXPECT_NE(next, possible.end()) << ::testing::PrintToString(trace);
  for (const char* line : {"Installing DFU Device Driver", "Verifying",
                           "Device successfully upgraded.", "Device entered application mode."})
    EXPECT_THAT(trace, ::testing::Contains(std::string(line)));
  EXPECT_TRUE(rig.boxes.shown.empty());
  EXPECT_EQ(view.Text(IDC_DEVICE_VERSION), "0x0106");
  {
    auto lock = device->LockState();
    EXPECT_EQ(device->version(), 0x0106);
    EXPECT_EQ(device->bootloader().flash(), test::PipeFlashAfterUpgrade(flash));
  }
  // While reading back and finishing, the bar shows a rising percentage between 40 and 99.
  EXPECT_GE(verifying.size(), 2u);
  EXPECT_TRUE(std::is_sorted(verifying.begin(), verifying.end()));
  EXPECT_THAT(verifying, ::testing::Each(::testing::AllOf(::testing::Ge(40), ::testing::Le(99))));
}

}  // namespace
}  // namespace halvorn
