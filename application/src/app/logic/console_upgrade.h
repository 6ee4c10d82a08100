#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>

#include "app/logic/main_dialog.h"
#include "app/logic/prompt_relay.h"

namespace halvorn {

struct ConsoleUpgradeOptions {
  int device_index = 0;
  bool recover = false;   // finish the interrupted upgrade instead (device_index is not used)
  bool terminal = false;  // draw the progress on one line that rewrites itself
  // JSON lines on `out` (each change of percent or phase, then the result); the trace and the
  // progress text go to `err` instead.
  bool json = false;
  // Where the answers to questions come from (a line starting with y or Y is OK); without it, or
  // at its end, every question is answered Cancel.
  std::istream* answers = nullptr;
  // Called on every turn of the loop on the loop's thread, for backends whose notifications must
  // be collected there; the loop turns whenever `monitor_fd` (when not -1) becomes readable, and
  // at least once a second.
  std::function<void()> poll_platform;
  int monitor_fd = -1;
  // Ctrl+C while the upgrade runs: the first asks the procedure to cancel, as the Cancel button
  // does, and says whether it can stop safely; a second ends the program.
  bool catch_interrupt = false;
};

// Runs the Upgrade command of the window without a window: the same checks, trace lines and
// messages, the same timer, with the trace on `out` and every message box on `err`. Device
// notifications are handled on the calling thread, which plays the window thread.
// Answers the exit code: 0 on success, 1 when the upgrade did not start or failed, 2 for an
// index that names no listed device.
int RunConsoleUpgrade(DialogServices services, Platform& platform, PromptRelay& prompts,
                      const ConsoleUpgradeOptions& options, std::ostream& out, std::ostream& err);

}  // namespace halvorn
