// The Upgrade command of the dialog logic with the real engine and its worker thread, over a
// simulated report-protocol product on a fast steady clock: the whole road from the button to the
// device back in application mode with the new version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/sim/sim_report_protocol.h"
#include "support/flow_fixture.h"
#include "support/packed_image.h"
#include "support/region_test_image.h"
#include "upgrade/report_protocol_upgrade.h"

namespace halvorn {
namespace {

constexpr int kE073ResourceId = 176;  // catalogue row of the 0xE073, image version 0x0100

TEST(ReportProtocolFlow, UpgradeButtonToTheDeviceBackWithTheNewVersion) {
  // Five times real speed: the device's own timing still keeps each phase on screen for
  // several of the dialog's ticks.
  const auto map = *demo_layout::ReportProtocolMapFor(0xE073);
  const auto firmware = test::RegionFirmware(map, 0x8000, {0x7A5E, 0xE073, 0x0100});
  // Five times real speed: the device's own timing still keeps each phase on screen for
  // several of the dialog's ticks.
  test::FlowRig rig(
      5, UpgradeProcedureKind::kReportProtocol, ReportProtocolUpgrade, kE073ResourceId,
      test::PackedImage(test::RegionHexText({{map.region_first_unit * map.unit_size, firmware}})));
  auto& view = rig.view;
  auto& dialog = rig.dialog;

  auto device = sim::MakeReportProtocolProduct(0xE073, 0x0095);
  rig.Attach(device);
  dialog.OnInitDialog();
  ASSERT_EQ(view.Text(IDC_DEVICE_VERSION), "0x0095");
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
  // Phases that pass within a few milliseconds of host time (opening, programming a small image)
  // show only when one of the window's ticks falls inside them: the trace is the full sequence
  // with such lines left out, and always holds the others.
  const std::vector<std::string> full = {"Processing HEX data",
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
  const std::vector<std::string> always = {"Processing HEX data",
                                           "Initiating...",
                                           "Installing DFU Device Driver",
                                           "Erasing",
                                           "Verifying",
                                           "Verification completed",
                                           "Device successfully upgraded.",
                                           "Device entered application mode."};
  const auto in_order = [](const std::vector<std::string>& part,
                           const std::vector<std::string>& whole) {
    auto at = whole.begin();
    for (const std::string& line : part) {
      at = std::find(at, whole.end(), line);
      if (at == whole.end()) return false;
      ++at;
    }
    return true;
  };
  EXPECT_TRUE(in_order(trace, full)) << ::testing::PrintToString(trace);
  EXPECT_TRUE(in_order(always, trace)) << ::testing::PrintToString(trace);
  EXPECT_TRUE(rig.boxes.shown.empty());
  EXPECT_EQ(view.Text(IDC_DEVICE_VERSION), "0x0100");
  auto lock = device->LockState();
  EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), device->flash(0).begin()));
  // While programming, the bar shows a rising percentage between 20 and 49.
  std::vector<int> upgrading;
  for (const std::string& text : progress_texts) {
    int percent = 0;
    if (std::sscanf(text.c_str(), "Upgrading %d%%", &percent) == 1) upgrading.push_back(percent);
  }
  EXPECT_TRUE(std::is_sorted(upgrading.begin(), upgrading.end()));
  EXPECT_THAT(upgrading, ::testing::Each(::testing::AllOf(::testing::Ge(20), ::testing::Le(49))));
}

}  // namespace
}  // namespace halvorn
