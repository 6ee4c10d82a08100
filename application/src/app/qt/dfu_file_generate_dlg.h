#pragma once

#include <QDialog>
#include <QLineEdit>

#include "app/logic/dialog_view.h"

namespace halvorn {

// The DFU file tool: pick an S19 file, enter vendor id, product id and device release, and
// generate a DFU file next to it.
class CDFUFileGenerateDlg final : public QDialog {
  Q_OBJECT

 public:
  CDFUFileGenerateDlg(MessageBoxes& boxes, QWidget* parent = nullptr);

  QLineEdit* path_edit() const { return path_; }
  QLineEdit* vendor_edit() const { return vendor_; }
  QLineEdit* product_edit() const { return product_; }
  QLineEdit* release_edit() const { return release_; }

 public slots:
  void OnBrowse();
  void OnGenerate();

 private:
  MessageBoxes& boxes_;
  QLineEdit* path_;
  QLineEdit* vendor_;
  QLineEdit* product_;
  QLineEdit* release_;
};

}  // namespace halvorn
