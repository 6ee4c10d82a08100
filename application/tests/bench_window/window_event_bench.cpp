// The window thread of the real program during one whole simulated upgrade, on Qt's offscreen
// platform: the program's own composition (services, window, worker wake-ups, the 16 ms timer,
// painting) with every event the window thread dispatches timed one by one, and the Upgrade
// button's click timed as the user's press. The figure that matters is the longest (one frame is
// 16 ms; target 8 ms or less).
//
// Argument 0: the largest image (0.9 MB, 0xE06A, report-protocol family) at real speed.
// Argument 1: a package upgrade of the 0xE09F at 20 times real speed.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/app_services.h"
#include "app/qt/main_window.h"
#include "app/quillmere_app.h"
#include "firmware/images/embedded_program_resources.h"

namespace halvorn {
namespace {

using Clock = std::chrono::steady_clock;

// Times each event the window thread dispatches from its loop; events sent from within another
// event's handling count towards that one.
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_ > 0) return Dispatch(receiver, event);
    const auto start = Clock::now();
    const bool handled = Dispatch(receiver, event);
    Record(Clock::now() - start);
    return handled;
  }
  void Record(Clock::duration took) {
    longest_ms = std::max(longest_ms, std::chrono::duration<double, std::milli>(took).count());
  }
  double longest_ms = 0;

 private:
  bool Dispatch(QObject* receiver, QEvent* event) {
    ++depth_;
    const bool handled = QApplication::notify(receiver, event);
    --depth_;
    return handled;
  }
  int depth_ = 0;
};

TimedApplication& Application() {
  static int argc = 1;
  static char name[] = "halvorn_window_bench";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static TimedApplication application(argc, argv);
  return application;
}

MainWindow* FindMainWindow() {
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* window = qobject_cast<MainWindow*>(widget); window && window->isVisible())
      return window;
  return nullptr;
}

QPushButton* UpgradeButton(MainWindow& window) {
  for (QPushButton* button : window.findChildren<QPushButton*>())
    if (button->text() == "&Upgrade") return button;
  return nullptr;
}

void BM_OffscreenWindowLongestEvent(benchmark::State& state) {
  TimedApplication& application = Application();
  const bool package = state.range(0) != 0;
  const std::string simulate = package ? "E09F@0x0200" : "E06A@0x0440";
  // A simulated upgrade keeps its journal under the state folder: keep it out of the user's.
  const std::filesystem::path state_home =
      std::filesystem::temp_directory_path() / "halvorn-window-bench";
  setenv("XDG_STATE_HOME", state_home.c_str(), 1);
  for (auto _ : state) {
    std::string error;
    auto services =
        AppServices::Create(&simulate, package ? 20.0 : 1.0, EmbeddedProgramResources(), error);
    if (!services) {
      state.SkipWithError(error.c_str());
      return;
    }
    application.longest_ms = 0;
    bool clicked = false, succeeded = false;
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    // Presses Upgrade once the window shows, then closes it once the upgrade has ended.
    QTimer driver;
    QObject::connect(&driver, &QTimer::timeout, [&] {
      MainWindow* window = FindMainWindow();
      if (window == nullptr) return;
      QPushButton* upgrade = UpgradeButton(*window);
      if (!clicked) {
        if (upgrade == nullptr || !upgrade->isEnabled()) return;
        clicked = true;
        const auto start = Clock::now();
        upgrade->click();
        application.Record(Clock::now() - start);
        return;
      }
      const QString trace = window->trace_box()->toPlainText();
      succeeded = trace.contains("Device successfully upgraded.");
      if ((succeeded && upgrade->isEnabled()) || trace.contains("Error") ||
          Clock::now() > deadline)
        window->EndDialog(0);
    });
    driver.start(50);
    CQuillmereApp(*services).InitInstance();
    driver.stop();
    if (!succeeded) {
      state.SkipWithError("the upgrade did not succeed");
      return;
    }
    state.counters["longest_event_ms"] = application.longest_ms;
  }
  std::filesystem::remove_all(state_home);
}
BENCHMARK(BM_OffscreenWindowLongestEvent)
    ->ArgName("package")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace halvorn
