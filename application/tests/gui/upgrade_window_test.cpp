// One whole upgrade through the real window: the Upgrade button, the timer, notifications
// handed to the window thread, the worker thread and a simulated device at a fast clock.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>

#include "app/logic/main_dialog.h"
#include "app/logic/prompt_relay.h"
#include "app/qt/main_window.h"
#include "firmware/images/embedded_program_resources.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_spec.h"
#include "upgrade/bootloader_dfu_upgrade.h"

namespace halvorn {
namespace {

class RecordingBoxes final : public MessageBoxes {
 public:
  std::vector<std::string> texts;
  int Show(const std::string& text, MessageIcon, MessageButtons, const std::string&) override {
    texts.push_back(text);
    return IDOK;
  }
};

TEST(UpgradeWindow, UpgradesASimulatedDeviceFromTheUpgradeButton) {
  // The procedure gives the bootloader 309 s to appear, which the window thread must see in the
  // list: at 20 times real speed that is 15 s of real time, enough for a loaded machine (at 100
  // times, 3 s were sometimes too short and the run ended at 2 %).
  SteadyClock clock(20.0);
  sim::SimBus bus(clock);
  CDeviceList devices(bus);
  UpgradeProgress progress;
  PromptRelay prompts;
  UpgradeProcedures procedures;
  procedures[static_cast<std::size_t>(UpgradeProcedureKind::kBootloaderDfu)] = BootloaderDfuUpgrade;
  UpgradeEngine engine({devices, progress, bus, prompts}, procedures);
  MainWindow window;
  RecordingBoxes boxes;
  CQuillmereDlg logic(window, boxes, {devices, engine, EmbeddedProgramResources()});
  window.Attach(&logic);
  bus.Attach(sim::MakeProductDevice(0xE065, 0x0440));  // plugged in before the program started
  bus.WatchDeviceChanges([&window, &devices](std::uint32_t event,
                                             const DeviceInterfaceBroadcast& record) {
    QMetaObject::invokeMethod(
        &window, [&devices, event, record] { devices.HandleDeviceChange(event, &record); },
        Qt::QueuedConnection);
  });
  logic.OnInitDialog();
  window.show();

  QPushButton* upgrade = nullptr;
  for (QPushButton* button : window.findChildren<QPushButton*>())
    if (button->text() == "&Upgrade") upgrade = button;
  ASSERT_NE(upgrade, nullptr);
  ASSERT_TRUE(upgrade->isEnabled());
  upgrade->click();
  ASSERT_TRUE(logic.busy());

  QElapsedTimer waited;
  waited.start();
  while (logic.busy() && waited.elapsed() < 60'000)
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  // The device's return in application mode arrives after the end: let it be handled.
  while (!window.trace_box()->toPlainText().contains("Device entered application mode.") &&
         waited.elapsed() < 60'000)
    QApplication::processEvents(QEventLoop::AllEvents, 5);
  bus.WatchDeviceChanges({});
  clock.Stop();
  QApplication::processEvents();

  EXPECT_FALSE(logic.busy());
  EXPECT_TRUE(logic.last_upgrade_succeeded());
  EXPECT_TRUE(boxes.texts.empty()) << window.trace_box()->toPlainText().toStdString();
  const QString trace = window.trace_box()->toPlainText();
  // Phases shorter than a timer tick may pass unseen at this speed; these last long enough.
  for (const char* line : {"Installing DFU Device Driver", "Device entered DFU mode.", "Upgrading",
                           "Verification completed", "Device successfully upgraded.",
                           "Device entered application mode."})
    EXPECT_TRUE(trace.contains(line)) << line;
  EXPECT_TRUE(upgrade->isEnabled());
  EXPECT_EQ(window.progress_bar()->GetPos(), 0);
  ASSERT_TRUE(window.grab().save(QStringLiteral(HALVORN_TEST_OUTPUT_DIR "/after_upgrade.png")));
}

}  // namespace
}  // namespace halvorn
