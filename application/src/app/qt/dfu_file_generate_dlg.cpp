/*
 * Builds the DFU file tool's dialog in dialog units from the dialog font, then turns its fields
 * into a DFU file on request. OnBrowse only fills the path field; OnGenerate parses the three
 * number fields, calls GenerateDfuFile with the path and reports the result's message in a message
 * box, with the error icon when the result says so.
 */
#include "app/qt/dfu_file_generate_dlg.h"

#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include "app/qt/dialog_units.h"
#include "firmware/s19_dfu_file.h"

namespace halvorn {
namespace {

// Both helpers convert a rectangle in dialog units to pixels; each new widget is owned by its
// parent.
QLineEdit* Edit(QWidget* parent, const DialogUnits& du, QRect units) {
  auto* edit = new QLineEdit(parent);
  edit->setGeometry(du.Rect(units.x(), units.y(), units.width(), units.height()));
  return edit;
}

void Label(QWidget* parent, const DialogUnits& du, const char* text, QRect units) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setGeometry(du.Rect(units.x(), units.y(), units.width(), units.height()));
}

}  // namespace

CDFUFileGenerateDlg::CDFUFileGenerateDlg(MessageBoxes& boxes, QWidget* parent)
    : QDialog(parent), boxes_(boxes) {
  setWindowTitle(QStringLiteral("DFU File Generator"));
  setFont(DialogFont());
  // Measured after setFont so that the units follow the dialog font.
  const DialogUnits du(font());

  Label(this, du, "S19 file :", {7, 9, 40, 9});
  path_ = Edit(this, du, {50, 7, 150, 12});
  path_->setObjectName(QStringLiteral("path"));
  auto* browse = new QPushButton(QStringLiteral("..."), this);
  browse->setGeometry(du.Rect(204, 7, 20, 12));
  // Not auto-default, so Enter in a field triggers Generate rather than the browse button.
  browse->setAutoDefault(false);
  connect(browse, &QPushButton::clicked, this, &CDFUFileGenerateDlg::OnBrowse);

  Label(this, du, "Vendor ID :", {7, 27, 40, 9});
  vendor_ = Edit(this, du, {50, 25, 50, 12});
  Label(this, du, "Product ID :", {7, 45, 40, 9});
  product_ = Edit(this, du, {50, 43, 50, 12});
  Label(this, du, "Release :", {7, 63, 40, 9});
  release_ = Edit(this, du, {50, 61, 50, 12});
  for (QLineEdit* number : {vendor_, product_, release_}) {
    number->setPlaceholderText(QStringLiteral("0x0000"));
    // Left empty so that the 0x0000 placeholder shows.
    number->clear();
  }

  auto* generate = new QPushButton(QStringLiteral("Generate"), this);
  generate->setGeometry(du.Rect(174, 61, 50, 14));
  generate->setDefault(true);
  connect(generate, &QPushButton::clicked, this, &CDFUFileGenerateDlg::OnGenerate);
  // Fixed size from dialog units: with a base_x of 6 the width is 231 * 6 / 4 = 346 pixels.
  setFixedSize(du.X(231), du.Y(82));
}

void CDFUFileGenerateDlg::OnBrowse() {
  const QString file = QFileDialog::getOpenFileName(this, QString(), QString(),
                                                    QStringLiteral("S19 Files (*.s19)"));
  if (!file.isEmpty()) path_->setText(file);
}

void CDFUFileGenerateDlg::OnGenerate() {
  const DfuIdentity identity{ParsePrefixedNumber16(vendor_->text().toStdString()),
                             ParsePrefixedNumber16(product_->text().toStdString()),
                             ParsePrefixedNumber16(release_->text().toStdString())};
  const DfuGenerateResult result = GenerateDfuFile(path_->text().toStdString(), identity);
  boxes_.Show(result.message, result.IsError() ? MessageIcon::kError : MessageIcon::kInformation);
}

}  // namespace halvorn
