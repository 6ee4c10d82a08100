#include "app/quillmere_app.h"

#include <QPointer>
#include <QSocketNotifier>
#include <memory>

#include "app/logic/main_dialog.h"
#include "app/qt/main_window.h"
#include "app/qt/qt_message_boxes.h"

namespace halvorn {

int CQuillmereApp::InitInstance() {
  MainWindow window;
  QtMessageBoxes boxes(&window);
  CQuillmereDlg logic(window, boxes,
                      {services_.devices(), services_.engine(), services_.resources()});
  window.Attach(&logic);
  services_.prompts().Connect(&window, &boxes);

  // Notifications may come from any thread of the backend; the list sees them on this one.
  QPointer<MainWindow> target(&window);
  CDeviceList& devices = services_.devices();
  services_.platform().WatchDeviceChanges(
      [target, &devices](std::uint32_t event, const DeviceInterfaceBroadcast& record) {
        if (target.isNull()) return;
        QMetaObject::invokeMethod(
            target.data(), [&devices, event, record] { devices.HandleDeviceChange(event, &record); },
            Qt::QueuedConnection);
      });

  // Backends that announce changes on a descriptor are served by the window's own event loop.
  std::unique_ptr<QSocketNotifier> monitor;
  if (const int fd = services_.platform().MonitorFd(); fd >= 0) {
    monitor = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    Platform& platform = services_.platform();
    QObject::connect(monitor.get(), &QSocketNotifier::activated, &window,
                     [&platform] { platform.DispatchPendingChanges(); });
  }

  // The worker wakes the window when a phase or the status changes, so the timer can be slow.
  UpgradeProgress& progress = services_.engine().progress();
  progress.SetChangeListener([&window] { window.WakeUpgradeTimer(); });

  logic.OnInitDialog();
  window.exec();
  progress.SetChangeListener({});
  services_.prompts().Connect(nullptr, nullptr);
  services_.platform().WatchDeviceChanges({});
  return 0;
}

}  // namespace halvorn
