/*
 * Passes an OK/Cancel question from a worker thread to the window thread and blocks the worker on
 * a future until the answer is set. Connect and AskOkCancel share view_ and boxes_ under mutex_.
 */
#include "app/logic/prompt_relay.h"

#include <future>

namespace halvorn {

void PromptRelay::Connect(MainDialogView* view, MessageBoxes* boxes) {
  std::lock_guard lock(mutex_);
  view_ = view;
  boxes_ = boxes;
}

bool PromptRelay::AskOkCancel(const std::string& caption, const std::string& text) {
  auto answer = std::make_shared<std::promise<bool>>();
  std::future<bool> answered = answer->get_future();
  {
    std::lock_guard lock(mutex_);
    if (view_ == nullptr || boxes_ == nullptr) return false;
    MessageBoxes* boxes = boxes_;
    // The confirmation callback is copied under the lock when the question is posted.
    view_->Post([boxes, answer, caption, text, confirmed = on_confirmed_] {
      const bool ok = boxes->Show(text, MessageIcon::kInformation, MessageButtons::kOkCancel,
                                  caption) == IDOK;
      if (ok && confirmed) confirmed();
      answer->set_value(ok);
    });
  }
  try {
    return answered.get();
  } catch (const std::future_error&) {
    return false;  // the window went away without answering
  }
}

}  // namespace halvorn
