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
    view_->Post([boxes, answer, caption, text] {
      answer->set_value(boxes->Show(text, MessageIcon::kInformation, MessageButtons::kOkCancel,
                                    caption) == IDOK);
    });
  }
  return answered.get();
}

}  // namespace halvorn
