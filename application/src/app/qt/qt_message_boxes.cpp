/*
 * Shows a modal Qt message box for the MessageBoxes interface, mapping the icon and button choices
 * to Qt's and the result back to IDOK or IDCANCEL.
 */
#include "app/qt/qt_message_boxes.h"

#include <QMessageBox>

namespace halvorn {

int QtMessageBoxes::Show(const std::string& text, MessageIcon icon, MessageButtons buttons,
                         const std::string& caption) {
  QMessageBox box(parent_);
  // An empty caption gets the program's name.
  box.setWindowTitle(caption.empty() ? QStringLiteral("Halvorn Firmware Update")
                                     : QString::fromStdString(caption));
  box.setText(QString::fromStdString(text));
  box.setIcon(icon == MessageIcon::kError     ? QMessageBox::Critical
              : icon == MessageIcon::kWarning ? QMessageBox::Warning
                                              : QMessageBox::Information);
  box.setStandardButtons(buttons == MessageButtons::kOkCancel
                             ? QMessageBox::Ok | QMessageBox::Cancel
                             : QMessageBox::Ok);
  // Any way of closing other than OK, Escape included, counts as IDCANCEL.
  return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
}

}  // namespace halvorn
