#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace halvorn {

// Control ids of the main dialog, as its template numbers them.
enum ControlId : int {
  IDC_UPGRADE = 5,
  IDC_CLOSE = 8,
  IDC_DEVICE_COMBO = 1000,
  IDC_TRACE = 1003,
  IDC_IMAGE_VENDOR = 1005,
  IDC_IMAGE_PRODUCT = 1006,
  IDC_IMAGE_VERSION = 1007,
  IDC_DEVICE_VENDOR = 1008,
  IDC_DEVICE_PRODUCT = 1009,
  IDC_DEVICE_VERSION = 1010,
  IDC_PROGRESS = 1011,
  IDC_CANCEL = 1013,
};

inline constexpr int IDCANCEL = 2;
inline constexpr int IDOK = 1;
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;   // system-menu About item
inline constexpr unsigned ID_APP_ABOUT = 32775;    // menu-bar About item

// What the main dialog's logic needs from its window. Texts are UTF-8. The Qt window is one
// implementation; tests use a recording fake.
class MainDialogView {
 public:
  virtual ~MainDialogView() = default;
  virtual void SetControlText(int id, const std::string& text) = 0;
  virtual void EnableControl(int id, bool enabled) = 0;
  virtual void AppendTraceLine(const std::string& line) = 0;  // and scroll it into view

  virtual void ComboReset() = 0;
  virtual void ComboAddString(const std::string& text) = 0;
  virtual void ComboInsertString(int index, const std::string& text) = 0;
  virtual void ComboDeleteString(int index) = 0;
  virtual int ComboCount() const = 0;
  virtual int ComboSelection() const = 0;  // -1: none
  virtual void ComboSetSelection(int index) = 0;

  virtual void SetProgressRange(int lower, int upper) = 0;
  virtual void SetProgressPos(int position) = 0;
  virtual void SetProgressShowText(bool show) = 0;
  virtual void SetProgressText(const std::string& text) = 0;
  virtual void UseButtonFaceForProgressBackground() = 0;

  virtual void StartTimer(int period_ms) = 0;
  virtual void StopTimer() = 0;
  virtual void ShowAbout(const std::string& text) = 0;
  virtual void EndDialog(int result) = 0;
  // Runs `task` later on the window thread, after the current handler has returned.
  virtual void Post(std::function<void()> task) = 0;
};

enum class MessageIcon { kError, kWarning, kInformation };
enum class MessageButtons { kOk, kOkCancel };

// Every message box goes through here, so that no test ever blocks on one.
class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Answers IDOK or IDCANCEL.
  virtual int Show(const std::string& text, MessageIcon icon,
                   MessageButtons buttons = MessageButtons::kOk,
                   const std::string& caption = {}) = 0;
};

}  // namespace halvorn
