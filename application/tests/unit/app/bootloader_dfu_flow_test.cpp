// The Upgrade command of the dialog logic with the real engine and its worker thread, over a
// simulated Atmel DFU product on a fast steady clock: the whole road from the button to the
// device back in application mode.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "app/logic/main_dialog.h"
#include "app/logic/prompt_relay.h"
#include "platform/sim/sim_atmel_dfu.h"
#include "platform/sim/sim_bus.h"
#include "support/atmel_test_image.h"
#include "support/fake_dialog_view.h"
#include "support/packed_image.h"
#include "upgrade/bootloader_dfu_upgrade.h"

namespace halvorn {
namespace {

constexpr int kE065ResourceId = 153;  // catalogue row of the 0xE065, image version 0x0443

TEST(BootloaderDfuFlow, UpgradeButtonToTheDeviceBackWithTheNewVersion) {
  // Five times real speed: the device's own timing still keeps each phase on screen for
  // several of the dialog's ticks.
  SteadyClock clock(5);
  sim::SimBus bus(clock);
  CDeviceList devices(bus);
  // Device notifications come from the clock's thread; the window thread (this one) takes them.
  std::mutex queue_mutex;
  std::deque<std::pair<std::uint32_t, DeviceInterfaceBroadcast>> notifications;
  bus.WatchDeviceChanges([&](std::uint32_t event, const DeviceInterfaceBroadcast& record) {
    std::lock_guard lock(queue_mutex);
    notifications.emplace_back(event, record);
  });

  test::FakeDialogView view;
  test::FakeMessageBoxes boxes;
  UpgradeProgress progress;
  PromptRelay prompts;
  UpgradeProcedures procedures;
  procedures[static_cast<std::size_t>(UpgradeProcedureKind::kBootloaderDfu)] = BootloaderDfuUpgrade;
  UpgradeEngine engine({devices, progress, bus, prompts}, procedures);
  ResourceTable resources;
  const auto firmware = test::AtmelFirmware(0x5000, {0x7A5E, 0xE065, 0x0443});
  resources.Add("FIRMWAREIMAGE", kE065ResourceId, test::PackedImage(test::IntelHexText(firmware)));
  CQuillmereDlg dialog(view, boxes, {devices, engine, resources});

  auto device =
      std::static_pointer_cast<sim::SimAtmelProduct>(sim::MakeAtmelFamilyDevice(0xE065, 0x0440));
  bus.Attach(device);
  {
    std::lock_guard lock(queue_mutex);
    notifications.clear();  // the list is built below
  }
  dialog.OnInitDialog();
  ASSERT_EQ(view.Text(IDC_DEVICE_VERSION), "0x0440");
  ASSERT_TRUE(view.IsEnabled(IDC_UPGRADE));
  const std::size_t before = view.trace_lines.size();

  dialog.OnUpgrade();
  ASSERT_TRUE(dialog.busy());
  std::vector<std::string> progress_texts;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < deadline) {
    std::deque<std::pair<std::uint32_t, DeviceInterfaceBroadcast>> due;
    {
      std::lock_guard lock(queue_mutex);
      due.swap(notifications);
    }
    for (const auto& [event, record] : due) devices.HandleDeviceChange(event, &record);
    view.RunPosted();
    if (view.timer_period != 0) {
      dialog.OnUpgradeTimer();
      if (progress_texts.empty() || progress_texts.back() != view.progress_text)
        progress_texts.push_back(view.progress_text);
    }
    back = !dialog.busy() && !view.trace_lines.empty() &&
           view.trace_lines.back() == "Device entered application mode.";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  engine.WaitForWorker();
  bus.WatchDeviceChanges({});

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
  EXPECT_TRUE(boxes.shown.empty());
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
