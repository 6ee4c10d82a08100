// The Upgrade command of the dialog logic with the real engine and its worker thread, over a
// simulated two-image product on a fast steady clock: the core part through the report channel
// (its reader thread running beside the worker), the restart, the USB part through the Atmel
// bootloader, and the device back in application mode with the new version.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "firmware/zip_archive.h"
#include "platform/sim/sim_two_image.h"
#include "support/atmel_test_image.h"
#include "support/flow_fixture.h"
#include "support/packed_image.h"
#include "upgrade/two_image_upgrade.h"

namespace halvorn {
namespace {

constexpr int kE08FResourceId = 164;  // catalogue row of the 0xE08F, image version 0x0123

TEST(TwoImageFlow, UpgradeButtonToTheDeviceBackWithTheNewVersion) {
  const ImageIdentity identity{0x7A5E, 0xE08F, 0x0123};
  std::vector<std::uint8_t> core(2000);
  for (std::size_t i = 0; i < core.size(); ++i) core[i] = static_cast<std::uint8_t>(i ^ 0x5A);
  const std::string core_text = test::IntelHexText(core, 0x1000);
  const std::string usb_text = test::IntelHexText(test::AtmelFirmware(0x1000, identity));
  const auto bytes = [](const std::string& s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const ZipEntrySource entries[] = {{"e08f_core.hex", bytes(core_text)},
                                    {"e08f_usb.hex", bytes(usb_text)}};
  std::vector<std::uint8_t> archive;
  ASSERT_TRUE(CreateZipArchive(entries, archive));
  test::FlowRig rig(50, UpgradeProcedureKind::kTwoImage, TwoImageUpgrade, kE08FResourceId,
                    test::PackedImage(archive));
  auto& view = rig.view;
  auto& dialog = rig.dialog;

  auto device = sim::MakeTwoImageProduct(0xE08F, 0x0110);
  rig.Attach(device);
  dialog.OnInitDialog();
  ASSERT_EQ(view.Text(IDC_DEVICE_VERSION), "0x0110");
  ASSERT_TRUE(view.IsEnabled(IDC_UPGRADE));
  const std::size_t before = view.trace_lines.size();

  dialog.OnUpgrade();
  ASSERT_TRUE(dialog.busy());
  // From 0x120 on the device shows a second collection: the list is rebuilt once more.
  const bool back = rig.PumpUntil([&] {
    return !dialog.busy() && view.Text(IDC_DEVICE_VERSION) == "0x0123" &&
           std::find(view.trace_lines.begin(), view.trace_lines.end(),
                     "Device entered application mode.") != view.trace_lines.end();
  });

  ASSERT_TRUE(back) << ::testing::PrintToString(view.trace_lines);
  const std::vector<std::string> trace(view.trace_lines.begin() + static_cast<long>(before),
                                       view.trace_lines.end());
  // The phase lines in order; a short phase may fall between two ticks and leave no line.
  const std::vector<std::string> expected = {"Processing HEX data",
                                             "Initiating...",
                                             "Upgrading",
                                             "Installing DFU Device Driver",
                                             "Device entered DFU mode.",
                                             "Erasing",
                                             "Upgrading",
                                             "Verifying",
                                             "Verification completed",
                                             "Device successfully upgraded.",
                                             "Device entered application mode."};
  auto at = trace.begin();
  for (const std::string& line : expected) {
    at = std::find(at, trace.end(), line);
    ASSERT_NE(at, trace.end()) << line << " in " << ::testing::PrintToString(trace);
  }
  EXPECT_TRUE(rig.boxes.shown.empty());
  EXPECT_EQ(view.Text(IDC_DEVICE_VERSION), "0x0123");
  auto lock = device->LockState();
  EXPECT_EQ(device->version(), 0x0123);
  EXPECT_EQ(device->core().memory(), core);
}

}  // namespace
}  // namespace halvorn
