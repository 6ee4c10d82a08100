/*
 * Parses the command line and picks one mode: help or version text, DFU file generation, a device
 * listing, a console upgrade, the DFU file window, or the main window. Every mode except help,
 * version and DFU generation first needs the services created from the optional simulation
 * settings, and the windows open only when a display is reachable.
 */
#include <poll.h>
#include <unistd.h>

#include <QApplication>
#include <cstdio>
#include <iostream>

#include "app/app_services.h"
#include "app/display_probe.h"
#include "app/logic/command_line.h"
#include "app/logic/console_upgrade.h"
#include "app/qt/dfu_file_generate_dlg.h"
#include "app/qt/qt_message_boxes.h"
#include "app/quillmere_app.h"
#include "firmware/images/embedded_program_resources.h"

int main(int argc, char** argv) {
  using namespace halvorn;
  CommandLineOptions options;
  std::string error;
  if (!ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    std::cerr << "halvorn-firmware-update: " << error << "\n" << UsageText();
    return kExitUsage;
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

  // Without --simulate a null pointer is passed, and the speed defaults to 1.0.
  auto services =
      AppServices::Create(options.simulate ? &*options.simulate : nullptr,
                          options.sim_speed.value_or(1.0), EmbeddedProgramResources(), error);
  if (!services) {
    std::cerr << "halvorn-firmware-update: " << error << "\n";
    return kExitUsage;
  }
  if (options.list) {
    PrintDeviceList(services->devices(), services->resources(), options.json, std::cout, std::cerr,
                    &services->journal());
    return kExitOk;
  }
  // Recovery without an index upgrades device 0.
  if (options.upgrade_index || options.recover) {
    ConsoleUpgradeOptions console;
    console.device_index = options.upgrade_index.value_or(0);
    console.recover = options.recover;
    // Terminal output is detected from stdout, so redirected output is treated as non-terminal.
    console.terminal = isatty(STDOUT_FILENO) != 0;
    console.json = options.json;
    console.answers = &std::cin;
    console.catch_interrupt = true;
    Platform& platform = services->platform();
    // With a monitor descriptor, poll_platform checks it without waiting (timeout 0) and
    // dispatches pending device changes only when it is readable.
    if (const int fd = platform.MonitorFd(); fd >= 0) {
      console.monitor_fd = fd;
      console.poll_platform = [fd, &platform] {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 0) > 0) platform.DispatchPendingChanges();
      };
    }
    return RunConsoleUpgrade({services->devices(), services->engine(), services->resources()},
                             services->platform(), services->prompts(), console, std::cout,
                             std::cerr);
  }

  // Checked before QApplication is created, so a missing display is reported with this message and
  // exit code.
  if (!DisplayReachable()) {
    std::cerr << "halvorn-firmware-update: no display is available, so the window cannot open.\n"
                 "Use --list to see the upgradeable devices from the command line "
                 "(--help lists all options).\n";
    return kExitFailed;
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
