#pragma once

#include <mutex>

#include "app/logic/dialog_view.h"
#include "upgrade/upgrade_engine.h"

namespace halvorn {

// Lets the upgrade worker ask the user something: the question is shown by the window thread
// and the worker waits for the answer. Without a window every question is answered Cancel.
class PromptRelay final : public UserPrompts {
 public:
  void Connect(MainDialogView* view, MessageBoxes* boxes);
  bool AskOkCancel(const std::string& caption, const std::string& text) override;

 private:
  std::mutex mutex_;
  MainDialogView* view_ = nullptr;
  MessageBoxes* boxes_ = nullptr;
};

}  // namespace halvorn
