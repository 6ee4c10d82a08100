/*
 * Builds the main window's controls in dialog units and forwards each user action, and each timer
 * tick, to the attached dialog logic, doing nothing while none is attached. Controls the logic
 * addresses by id are kept in controls_, and the MainDialogView methods look them up there or use
 * the stored combo, trace, progress and timer members directly. Post and WakeUpgradeTimer queue
 * work onto the window's thread so other threads can reach the view.
 */
#include "app/qt/main_window.h"

#include <QGroupBox>
#include <QMenuBar>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "app/logic/main_dialog.h"
#include "app/qt/dialog_units.h"

namespace halvorn {
namespace {

// Size of the window's client area below the menu, in dialog units.
constexpr int kDialogWidth = 322;
// With base units 6 and 13, the client area is 322 * 6 / 4 = 483 by 202 * 13 / 8 = 328 pixels.
constexpr int kDialogHeight = 202;

// Text is always centred vertically; the caller picks the horizontal alignment.
QLabel* StaticText(QWidget* parent, const DialogUnits& du, const char* text, QRect units,
                   Qt::Alignment alignment) {
  auto* label = new QLabel(QString::fromUtf8(text), parent);
  label->setGeometry(du.Rect(units.x(), units.y(), units.width(), units.height()));
  label->setAlignment(alignment | Qt::AlignVCenter);
  return label;
}

QGroupBox* GroupBox(QWidget* parent, const DialogUnits& du, const char* title, QRect units) {
  auto* box = new QGroupBox(QString::fromUtf8(title), parent);
  box->setGeometry(du.Rect(units.x(), units.y(), units.width(), units.height()));
  return box;
}

}  // namespace

// Draws a dark blue ellipse with a smaller light one inside it, on a transparent 32 by 32 pixmap.
QIcon ProgramIcon() {
  QPixmap pixmap(32, 32);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(0x1f, 0x4e, 0x8c));
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(2, 6, 28, 22);
  painter.setBrush(QColor(0xe8, 0xee, 0xf6));
  painter.drawEllipse(10, 10, 12, 9);
  return QIcon(pixmap);
}

MainWindow::MainWindow(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Halvorn Firmware Update"));
  setWindowIcon(ProgramIcon());
  setFont(DialogFont());
  // Units come from the font just set, so every geometry below scales with it.
  const DialogUnits du(font());

  auto* menu = new QMenuBar(this);
  QAction* about = menu->addAction(QStringLiteral("&About"));
  connect(about, &QAction::triggered, this, [this] {
    if (logic_ != nullptr) logic_->OnAbout();
  });
  // The client area starts below the menu bar, whose height is in pixels, not units.
  const int top = menu->sizeHint().height();
  menu->setGeometry(0, 0, du.X(kDialogWidth), top);

  auto* client = new QWidget(this);
  client->setGeometry(0, top, du.X(kDialogWidth), du.Y(kDialogHeight));
  client->setFont(font());

  GroupBox(client, du, "USB Device", {7, 6, 149, 87});
  GroupBox(client, du, "Firmware Image", {7, 96, 149, 69});
  GroupBox(client, du, "Firmware Programming", {163, 6, 151, 56});

  const auto left = Qt::AlignLeft;
  const auto centre = Qt::AlignHCenter;
  StaticText(client, du, "Vendor ID :", {32, 23, 37, 9}, left);
  StaticText(client, du, "Product ID :", {31, 42, 38, 9}, left);
  StaticText(client, du, "Version :", {41, 60, 30, 9}, left);
  StaticText(client, du, "Vendor ID :", {26, 113, 37, 9}, left);
  StaticText(client, du, "Product ID :", {25, 131, 38, 9}, left);
  StaticText(client, du, "Version :", {35, 149, 30, 9}, left);
  StaticText(client, du, "Trace", {163, 65, 20, 9}, left);

  // The six value fields are sunken labels, kept in controls_ by id so that SetControlText can
  // reach them.
  const struct {
    int id;
    QRect units;
  } fields[] = {{IDC_DEVICE_VENDOR, {95, 20, 42, 12}},  {IDC_DEVICE_PRODUCT, {95, 39, 42, 12}},
                {IDC_DEVICE_VERSION, {95, 58, 42, 12}}, {IDC_IMAGE_VENDOR, {97, 110, 39, 12}},
                {IDC_IMAGE_PRODUCT, {97, 128, 39, 12}}, {IDC_IMAGE_VERSION, {97, 145, 39, 12}}};
  for (const auto& field : fields) {
    QLabel* label = StaticText(client, du, "", field.units, centre);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    controls_[field.id] = label;
  }

  combo_ = new QComboBox(client);
  combo_->setGeometry(du.X(15), du.Y(74), du.X(134), combo_->sizeHint().height());
  // activated fires on the user's choice, not when the logic sets the selection itself.
  connect(combo_, &QComboBox::activated, this, [this] {
    if (logic_ != nullptr) logic_->OnSelectionChanged();
  });
  controls_[IDC_DEVICE_COMBO] = combo_;

  auto* upgrade = new QPushButton(QStringLiteral("&Upgrade"), client);
  upgrade->setGeometry(du.Rect(178, 19, 50, 15));
  upgrade->setDefault(true);
  connect(upgrade, &QPushButton::clicked, this, [this] {
    if (logic_ != nullptr) logic_->OnUpgrade();
  });
  controls_[IDC_UPGRADE] = upgrade;

  auto* cancel = new QPushButton(QStringLiteral("Cancel"), client);
  cancel->setGeometry(du.Rect(247, 19, 50, 14));
  // Only the Upgrade button is default, so Enter triggers Upgrade.
  cancel->setAutoDefault(false);
  connect(cancel, &QPushButton::clicked, this, [this] {
    if (logic_ != nullptr) logic_->OnCancelButton();
  });
  controls_[IDC_CANCEL] = cancel;

  trace_ = new QPlainTextEdit(client);
  trace_->setGeometry(du.Rect(163, 76, 151, 88));
  trace_->setReadOnly(true);
  // Like the template's box: lines wrap at its width and it scrolls only vertically.
  trace_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  trace_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  controls_[IDC_TRACE] = trace_;

  progress_ = new CTextProgressCtrl(client);
  progress_->setGeometry(du.Rect(7, 167, 308, 10));
  controls_[IDC_PROGRESS] = progress_;

  auto* close = new QPushButton(QStringLiteral("Close"), client);
  close->setGeometry(du.Rect(133, 182, 50, 14));
  close->setAutoDefault(false);
  connect(close, &QPushButton::clicked, this, [this] {
    if (logic_ != nullptr) logic_->OnCloseButton();
  });
  controls_[IDC_CLOSE] = close;

  // The height adds the menu bar's pixels to the client area's.
  setFixedSize(du.X(kDialogWidth), top + du.Y(kDialogHeight));
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (logic_ != nullptr) logic_->OnUpgradeTimer();
  });
}

// Returns null for an id without a control, so calls with unknown ids do nothing.
QWidget* MainWindow::Control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void MainWindow::SetControlText(int id, const std::string& text) {
  // Only labels take text this way; for any other control, such as the combo or a button, the call
  // does nothing.
  if (auto* label = qobject_cast<QLabel*>(Control(id))) label->setText(QString::fromStdString(text));
}

void MainWindow::EnableControl(int id, bool enabled) {
  if (QWidget* control = Control(id)) control->setEnabled(enabled);
}

void MainWindow::AppendTraceLine(const std::string& line) {
  trace_->appendPlainText(QString::fromStdString(line));
  // To the end, then back as far as needed to show the start of the newest line, which may wrap
  // to more rows than the box has.
  trace_->verticalScrollBar()->setValue(trace_->verticalScrollBar()->maximum());
  trace_->setTextCursor(QTextCursor(trace_->document()->lastBlock()));
  trace_->ensureCursorVisible();
}

void MainWindow::ComboReset() { combo_->clear(); }
void MainWindow::ComboAddString(const std::string& text) {
  combo_->addItem(QString::fromStdString(text));
}
void MainWindow::ComboInsertString(int index, const std::string& text) {
  combo_->insertItem(index, QString::fromStdString(text));
}
void MainWindow::ComboDeleteString(int index) { combo_->removeItem(index); }
int MainWindow::ComboCount() const { return combo_->count(); }
int MainWindow::ComboSelection() const { return combo_->currentIndex(); }
void MainWindow::ComboSetSelection(int index) { combo_->setCurrentIndex(index); }

void MainWindow::SetProgressRange(int lower, int upper) { progress_->SetRange(lower, upper); }
void MainWindow::SetProgressPos(int position) { progress_->SetPos(position); }
void MainWindow::SetProgressShowText(bool show) { progress_->SetShowText(show); }
void MainWindow::SetProgressText(const std::string& text) {
  progress_->SetWindowText(QString::fromStdString(text));
}
// The background takes the palette's button colour instead of the Base colour the control starts
// with.
void MainWindow::UseButtonFaceForProgressBackground() {
  progress_->SetBackgroundColour(progress_->palette().color(QPalette::Button));
}

// Timer ticks reach OnUpgradeTimer through the connection made in the constructor.
void MainWindow::StartTimer(int period_ms) { timer_.start(period_ms); }
void MainWindow::StopTimer() { timer_.stop(); }

void MainWindow::ShowAbout(const std::string& text) {
  CAboutDlg about(QString::fromStdString(text), this);
  about.exec();
}

// Closes the dialog with result as the value its exec() returns.
void MainWindow::EndDialog(int result) { QDialog::done(result); }

void MainWindow::Post(std::function<void()> task) {
  // Queued, so task runs later on the window's thread even when it is called from another thread.
  QMetaObject::invokeMethod(this, std::move(task), Qt::QueuedConnection);
}

void MainWindow::WakeUpgradeTimer() {
  // exchange returns the previous flag: if a wake-up is already queued, this call adds none.
  if (wake_pending_.exchange(true)) return;
  QMetaObject::invokeMethod(
      this,
      [this] {
        // Cleared before the handler runs, so a wake requested during it queues another; nothing
        // happens if the timer was stopped in the meantime.
        wake_pending_ = false;
        if (timer_.isActive() && logic_ != nullptr) logic_->OnUpgradeTimer();
      },
      Qt::QueuedConnection);
}

// Escape and the close box go to the logic instead of closing the window, which closes only when
// the logic ends it; with no logic attached they do nothing.
void MainWindow::reject() {
  if (logic_ != nullptr) logic_->OnCancel();
}

CAboutDlg::CAboutDlg(const QString& text, QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("About Halvorn Firmware Update"));
  setFont(DialogFont());
  const DialogUnits du(font());
  auto* icon = new QLabel(this);
  icon->setPixmap(ProgramIcon().pixmap(32, 32));
  // The icon's position is in units but its size stays 32 by 32 pixels, matching the pixmap.
  icon->setGeometry(du.X(18), du.Y(19), 32, 32);
  auto* label = new QLabel(text, this);
  label->setObjectName(QStringLiteral("aboutText"));
  label->setGeometry(du.Rect(43, 14, 187, 32));
  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setGeometry(du.Rect(93, 53, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  // Fixed size, as with the main window, so the unit layout is never stretched.
  setFixedSize(du.X(240), du.Y(74));
}

}  // namespace halvorn
