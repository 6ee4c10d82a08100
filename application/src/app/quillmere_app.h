#pragma once

#include "app/app_services.h"

namespace halvorn {

// The application object: builds the main window over the services, runs it modally and ends
// the process when it closes.
class CQuillmereApp {
 public:
  explicit CQuillmereApp(AppServices& services) : services_(services) {}
  // Runs the window; answers the process exit code.
  int InitInstance();

 private:
  AppServices& services_;
};

}  // namespace halvorn
