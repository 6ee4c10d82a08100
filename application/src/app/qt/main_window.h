#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <atomic>
#include <functional>
#include <map>

#include "app/logic/dialog_view.h"
#include "app/qt/text_progress_ctrl.h"

namespace halvorn {

class CQuillmereDlg;

// The main window: the controls of the dialog template, placed in dialog units, showing what the
// dialog logic decides. Nothing here makes a decision of its own.
class MainWindow final : public QDialog, public MainDialogView {
  Q_OBJECT

 public:
  explicit MainWindow(QWidget* parent = nullptr);
  void Attach(CQuillmereDlg* logic) { logic_ = logic; }

  // MainDialogView
  void SetControlText(int id, const std::string& text) override;
  void EnableControl(int id, bool enabled) override;
  void AppendTraceLine(const std::string& line) override;
  void ComboReset() override;
  void ComboAddString(const std::string& text) override;
  void ComboInsertString(int index, const std::string& text) override;
  void ComboDeleteString(int index) override;
  int ComboCount() const override;
  int ComboSelection() const override;
  void ComboSetSelection(int index) override;
  void SetProgressRange(int lower, int upper) override;
  void SetProgressPos(int position) override;
  void SetProgressShowText(bool show) override;
  void SetProgressText(const std::string& text) override;
  void UseButtonFaceForProgressBackground() override;
  void StartTimer(int period_ms) override;
  void StopTimer() override;
  void ShowAbout(const std::string& text) override;
  void EndDialog(int result) override;
  void Post(std::function<void()> task) override;
  // Runs the upgrade timer's handler soon on the window thread; callable from any thread.
  void WakeUpgradeTimer();

  QComboBox* combo() const { return combo_; }
  QPlainTextEdit* trace_box() const { return trace_; }
  CTextProgressCtrl* progress_bar() const { return progress_; }

 public slots:
  void reject() override;  // Escape key and the close box

 private:
  QWidget* Control(int id) const;

  CQuillmereDlg* logic_ = nullptr;
  std::map<int, QWidget*> controls_;
  QComboBox* combo_ = nullptr;
  QPlainTextEdit* trace_ = nullptr;
  CTextProgressCtrl* progress_ = nullptr;
  QTimer timer_;
  std::atomic<bool> wake_pending_{false};  // one queued wake-up is enough
};

// The About box: the program's icon, its version text and an OK button.
class CAboutDlg final : public QDialog {
  Q_OBJECT

 public:
  CAboutDlg(const QString& text, QWidget* parent);
};

// The program's icon, drawn rather than shipped as a file.
QIcon ProgramIcon();

}  // namespace halvorn
