/*
 * Implements MessageBoxes with Qt dialogs shown over a stored parent widget, which main passes as
 * null for the DFU tool.
 */
#pragma once

#include <QWidget>

#include "app/logic/dialog_view.h"

namespace halvorn {

class QtMessageBoxes final : public MessageBoxes {
 public:
  explicit QtMessageBoxes(QWidget* parent) : parent_(parent) {}
  int Show(const std::string& text, MessageIcon icon, MessageButtons buttons,
           const std::string& caption) override;

 private:
  QWidget* parent_;
};

}  // namespace halvorn
