#include <QApplication>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/app_services.h"
#include "app/logic/command_line.h"
#include "app/quillmere_app.h"
#include "firmware/images/embedded_program_resources.h"

namespace {

bool DisplayAvailable() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform != nullptr && *platform != '\0') return true;  // the user chose a platform
  return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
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

  auto services = AppServices::Create(options.simulate ? &*options.simulate : nullptr,
                                      options.sim_speed, EmbeddedProgramResources(), error);
  if (!services) {
    std::cerr << "halvorn-firmware-update: " << error << "\n";
    return 2;
  }
  if (options.list) {
    PrintDeviceList(services->devices(), std::cout);
    return 0;
  }

  if (!DisplayAvailable()) {
    std::cerr << "halvorn-firmware-update: no display is available, so the window cannot open.\n"
                 "Use --list to see the upgradeable devices from the command line "
                 "(--help lists all options).\n";
    return 1;
  }
  QApplication application(argc, argv);
  return CQuillmereApp(*services).InitInstance();
}
