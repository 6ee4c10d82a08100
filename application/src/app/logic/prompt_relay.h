#pragma once

#include <functional>
#include <mutex>

#include "app/logic/dialog_view.h"
#include "upgrade/upgrade_engine.h"

namespace halvorn {

// Lets the upgrade worker ask the user something: the question is shown by the window thread
// and the worker waits for the answer. Without a window every question is answered Cancel.
class PromptRelay final : public UserPrompts {
 public:
  void Connect(MainDialogView* view, MessageBoxes* boxes);
  // Runs on the window thread after every question the user answered OK (the simulation uses it
  // to do what the user was asked to do with the device).
  void OnConfirmed(std::function<void()> action) { on_confirmed_ = std::move(action); }
  bool AskOkCancel(const std::string& caption, const std::string& text) override;

 private:
  std::mutex mutex_;
  MainDialogView* view_ = nullptr;
  MessageBoxes* boxes_ = nullptr;
  std::function<void()> on_confirmed_;
};

}  // namespace halvorn
