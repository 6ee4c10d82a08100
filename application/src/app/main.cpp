#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/app_services.h"
#include "app/logic/command_line.h"
#include "app/logic/console_upgrade.h"
#include "app/qt/dfu_file_generate_dlg.h"
#include "app/qt/qt_message_boxes.h"
#include "app/quillmere_app.h"
#include "firmware/images/embedded_program_resources.h"

namespace {

bool Set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool DisplayAvailable() {
  // A platform the user chose (offscreen, vnc, ...) needs no display server.
  return Set("QT_QPA_PLATFORM") || Set("DISPLAY") || Set("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvorn;
  CommandLineOptions options;
  std::string error;
  if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::cerr << "halvorn-firmware-update: " << error << "\n" << UsageText();
    return 2;
  }
  if (options.help) {
    std::cout << UsageText();
    return 0;
  }
  if (options.version) {
    std::cout << VersionText();
    return 0;
  }

  if (options.make_dfu) return RunMakeDfu(options, std::cout, std::cerr);

  auto services = AppServices::Create(options.simulate ? &*options.simulate : nullptr,
                                      options.sim_speed, EmbeddedProgramResources(), error);
  if (!services) {
    std::cerr << "halvorn-firmware-update: " << error << "\n";
    return 2;
  }
  if (options.list) {
    PrintDeviceList(services->devices(), services->resources(), std::cout, &services->journal());
    return 0;
  }
  if (options.upgrade_index || options.recover) {
    ConsoleUpgradeOptions console;
    console.device_index = options.upgrade_index.value_or(0);
    console.recover = options.recover;
    console.terminal = isatty(STDOUT_FILENO) != 0;
    console.answers = &std::cin;
    Platform& platform = services->platform();
    if (const int fd = platform.MonitorFd(); fd >= 0)
      console.poll_platform = [fd, &platform] {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 0) > 0) platform.DispatchPendingChanges();
      };
    return RunConsoleUpgrade({services->devices(), services->engine(), services->resources()},
                             services->platform(), services->prompts(), console, std::cout,
                             std::cerr);
  }

  if (!DisplayAvailable()) {
    std::cerr << "halvorn-firmware-update: no display is available, so the window cannot open.\n"
                 "Use --list to see the upgradeable devices from the command line "
                 "(--help lists all options).\n";
    return 1;
  }
  QApplication application(argc, argv);
  if (options.dfu_file_tool) {
    QtMessageBoxes boxes(nullptr);
    CDFUFileGenerateDlg tool(boxes);
    tool.exec();
    return 0;
  }
  return CQuillmereApp(*services).InitInstance();
}
