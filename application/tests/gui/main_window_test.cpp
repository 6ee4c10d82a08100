// Smoke tests of the Qt window on the offscreen platform: the wiring between the widgets and the
// dialog logic, and a picture of the window for people to look at.
#include "app/qt/main_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>

#include "app/logic/main_dialog.h"
#include "app/qt/dialog_units.h"
#include "platform/sim/sim_bus.h"
#include "platform/sim/sim_spec.h"

namespace halvorn {
namespace {

// Answers every message box with OK without showing anything.
class NoBoxes final : public MessageBoxes {
 public:
  int Show(const std::string&, MessageIcon, MessageButtons, const std::string&) override {
    return IDOK;
  }
};

// Declines every OK/Cancel question.
class NoPrompts final : public UserPrompts {
 public:
  bool AskOkCancel(const std::string&, const std::string&) override { return false; }
};

// C++ builds members in the order they are declared, and most of these take references to members
// declared above them: the bus uses the clock, the engine uses the device list, progress, bus and
// prompts, and the logic uses the window, boxes, devices, engine and resources. Moving a member up
// would hand out a reference to an object that has not been built yet.
struct WindowFixture {
  VirtualClock clock;
  sim::SimBus bus{clock};
  CDeviceList devices{bus};
  UpgradeProgress progress;
  NoPrompts prompts;
  UpgradeEngine engine{{devices, progress, bus, prompts}, {}};
  ResourceTable resources;
  MainWindow window;
  NoBoxes boxes;
  CQuillmereDlg logic{window, boxes, {devices, engine, resources}};

  // The devices are attached before the logic is attached and initialised, so the first
  // enumeration in OnInitDialog already finds them. With deny_access set, each device refuses to
  // be opened.
  explicit WindowFixture(const char* spec, bool deny_access = false) {
    std::vector<std::shared_ptr<sim::SimDevice>> attached;
    std::string error;
    EXPECT_TRUE(sim::ParseSimulationSpec(spec, attached, error)) << error;
    for (auto& device : attached) {
      device->deny_access = deny_access;
      bus.Attach(device);
    }
    window.Attach(&logic);
    logic.OnInitDialog();
  }
};

// Returns the first label whose text matches exactly, or nullptr if none does.
QLabel* LabelAt(const QWidget& window, const QString& text) {
  for (QLabel* label : window.findChildren<QLabel*>())
    if (label->text() == text) return label;
  return nullptr;
}

TEST(MainWindow, ShowsTwoSimulatedDevicesAndSavesAPicture) {
  WindowFixture f("E09F@0x0203,E065");
  f.window.show();
  QApplication::processEvents();

  EXPECT_EQ(f.window.windowTitle(), "Halvorn Firmware Update");
  ASSERT_EQ(f.window.combo()->count(), 2);
  EXPECT_EQ(f.window.combo()->itemText(0), "Halvorn Orbit Wireless");
  EXPECT_EQ(f.window.combo()->itemText(1), "Halvorn Orbit");
  EXPECT_NE(LabelAt(f.window, "0xE09F"), nullptr);
  EXPECT_NE(LabelAt(f.window, "0x0203"), nullptr);
  EXPECT_TRUE(f.window.trace_box()->toPlainText().contains("Found 2 device(s)"));

  // Choosing the second entry in the list shows its identity.
  f.window.combo()->setCurrentIndex(1);
  // setCurrentIndex does not emit activated, since Qt raises that signal only for user choices, so
  // the test emits it itself to reach the window's handler.
  emit f.window.combo()->activated(1);
  EXPECT_NE(LabelAt(f.window, "0xE065"), nullptr);

  const QString file = QStringLiteral(HALVORN_TEST_OUTPUT_DIR "/main_window.png");
  ASSERT_TRUE(f.window.grab().save(file));
}

// Trace lines are written before the window shows. Each must be readable from its first word
// without scrolling sideways, the long access-denied advice included.
TEST(MainWindow, TraceLinesWrapAndEveryLineIsFullyVisible) {
  // Denied access makes the trace carry the long access-denied advice, which the check below
  // relies on.
  WindowFixture f("E065", /*deny_access=*/true);
  f.window.show();
  QApplication::processEvents();
  QPlainTextEdit* trace = f.window.trace_box();
  ASSERT_TRUE(trace->toPlainText().contains(QString::fromUtf8(kAccessDeniedText)));
  ASSERT_TRUE(f.window.grab().save(QStringLiteral(HALVORN_TEST_OUTPUT_DIR "/trace_wrap.png")));

  EXPECT_EQ(trace->horizontalScrollBar()->value(), 0);
  const QRect viewport = trace->viewport()->rect();
  auto rect_at = [trace](int position) {
    QTextCursor cursor(trace->document());
    cursor.setPosition(position);
    return trace->cursorRect(cursor);
  };
  // Every block must begin and end inside the viewport, and it must begin within two document
  // margins of the left edge. A line that ran off to the side would fail on its end rectangle.
  for (QTextBlock block = trace->document()->firstBlock(); block.isValid(); block = block.next()) {
    const QRect start = rect_at(block.position());
    const QRect end = rect_at(block.position() + block.length() - 1);
    EXPECT_TRUE(viewport.contains(start)) << block.text().toStdString();
    EXPECT_TRUE(viewport.contains(end)) << block.text().toStdString();
    EXPECT_LE(start.left(), 2 * trace->document()->documentMargin()) << block.text().toStdString();
  }
}

// A newest line taller than the box shows its start, not its last rows.
TEST(MainWindow, TraceKeepsTheStartOfTheNewestLineInView) {
  WindowFixture f("E065");
  f.window.show();
  QApplication::processEvents();
  QPlainTextEdit* trace = f.window.trace_box();
  std::string long_line;
  // Sixty words make one line that wraps to more rows than the trace box can hold.
  for (int i = 0; i < 60; ++i) long_line += "word" + std::to_string(i) + " ";
  f.window.AppendTraceLine(long_line);
  QApplication::processEvents();
  // The cursor sits at the start of the newest block, so the check passes only if the first row of
  // that line is the one in view.
  QTextCursor newest(trace->document()->lastBlock());
  EXPECT_TRUE(trace->viewport()->rect().contains(trace->cursorRect(newest)));
}

TEST(MainWindow, ControlsSitWhereTheTemplatePutsThem) {
  WindowFixture f("E065");
  // The expected geometry is given in template dialog units and converted with the base units of
  // the window's font.
  const DialogUnits du(f.window.font());
  QPushButton* upgrade = nullptr;
  for (QPushButton* button : f.window.findChildren<QPushButton*>())
    if (button->text() == "&Upgrade") upgrade = button;
  ASSERT_NE(upgrade, nullptr);
  EXPECT_EQ(upgrade->geometry(), du.Rect(178, 19, 50, 15));
  EXPECT_TRUE(upgrade->isDefault());
  EXPECT_EQ(f.window.trace_box()->geometry(), du.Rect(163, 76, 151, 88));
}

TEST(MainWindow, ProgressGoesToTheTextProgressBar) {
  WindowFixture f("E065");
  f.window.show();
  QApplication::processEvents();
  CTextProgressCtrl* bar = f.window.progress_bar();
  EXPECT_FALSE(bar->GetShowText());  // off after initialisation
  f.window.SetProgressShowText(true);
  f.window.SetProgressText("Upgrading 42%");
  f.window.SetProgressPos(42);
  EXPECT_EQ(bar->DisplayText(), "Upgrading 42%");
  EXPECT_EQ(bar->GetPos(), 42);
  // The bar's background must follow the button colour of the window's palette.
  EXPECT_EQ(bar->GetBackgroundColour(), f.window.palette().color(QPalette::Button));
}

TEST(MainWindow, CloseButtonEndsAnIdleDialog) {
  WindowFixture f("E065");
  f.window.show();
  for (QPushButton* button : f.window.findChildren<QPushButton*>())
    if (button->text() == "Close") button->click();
  // Closing an idle window hides it, ends it with IDCANCEL and empties the device list.
  EXPECT_FALSE(f.window.isVisible());
  EXPECT_EQ(f.window.result(), IDCANCEL);
  EXPECT_EQ(f.devices.Count(), 0u);
}

TEST(MainWindow, AboutBoxShowsTheVersionText) {
  WindowFixture f("E065");
  CAboutDlg about(QString::fromStdString(f.logic.AboutText()), &f.window);
  auto* text = about.findChild<QLabel*>("aboutText");
  ASSERT_NE(text, nullptr);
  EXPECT_TRUE(text->text().startsWith("Halvorn Firmware Update\nVersion "));
  EXPECT_EQ(about.windowTitle(), "About Halvorn Firmware Update");
}

TEST(DialogUnits, ConvertWithTheFontBaseUnits) {
  const DialogUnits du(6, 13);
  // Example with base units 6 and 13: x = 7×6/4 = 10.5, which becomes 10; y = 167×13/8 = 271.375,
  // which becomes 271; width = 308×6/4 = 462; height = 10×13/8 = 16.25, which becomes 16.
  EXPECT_EQ(du.Rect(7, 167, 308, 10), QRect(10, 271, 462, 16));
}

}  // namespace
}  // namespace halvorn

int main(int argc, char** argv) {
  // QApplication picks its platform when it is constructed, so the variable must be set before the
  // application object exists.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
