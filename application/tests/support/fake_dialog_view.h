/*
 * Keeps what the dialog logic does to the window in plain fields (texts and enabled flags by
 * control id, combo entries and selection, progress bar, timer, about and end-dialog calls), so a
 * test can check them afterwards. Posted tasks wait in a queue until the test drains it with
 * RunPosted, standing in for the window thread. FakeMessageBoxes logs every box and answers from a
 * queue of its own.
 */
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/logic/dialog_view.h"

namespace halvorn::test {

// Holds the window's state as the dialog logic leaves it, and the posted tasks until the test
// runs them (the window thread's queue).
class FakeDialogView final : public MainDialogView {
 public:
  std::map<int, std::string> texts;
  std::map<int, bool> enabled;
  std::vector<std::string> trace_lines;
  std::vector<std::string> combo;
  // -1 means no selection; ComboReset, deleting the selected entry and an out-of-range
  // ComboSetSelection all return it to -1.
  int selection = -1;
  int progress_lower = -1, progress_upper = -1, progress_pos = 0;
  bool progress_show_text = true;
  std::string progress_text;
  bool button_face_background = false;
  int timer_period = 0;  // 0: stopped
  std::vector<std::string> about_texts;
  std::vector<int> end_results;
  std::deque<std::function<void()>> posted;

  void SetControlText(int id, const std::string& text) override { texts[id] = text; }
  void EnableControl(int id, bool on) override { enabled[id] = on; }
  void AppendTraceLine(const std::string& line) override { trace_lines.push_back(line); }
  void ComboReset() override {
    combo.clear();
    selection = -1;
  }
  void ComboAddString(const std::string& text) override { combo.push_back(text); }
  void ComboInsertString(int index, const std::string& text) override {
    // index must lie in 0..ComboCount(); 0 inserts at the front, ComboCount() appends.
    combo.insert(combo.begin() + index, text);
  }
  void ComboDeleteString(int index) override {
    combo.erase(combo.begin() + index);
    if (selection == index) selection = -1;
  }
  int ComboCount() const override { return static_cast<int>(combo.size()); }
  int ComboSelection() const override { return selection; }
  void ComboSetSelection(int index) override {
    // With three entries, index 3 or -2 gives -1 rather than keeping the old selection.
    selection = index >= 0 && index < ComboCount() ? index : -1;
  }
  void SetProgressRange(int lower, int upper) override {
    progress_lower = lower;
    progress_upper = upper;
  }
  void SetProgressPos(int position) override { progress_pos = position; }
  void SetProgressShowText(bool show) override { progress_show_text = show; }
  void SetProgressText(const std::string& text) override { progress_text = text; }
  void UseButtonFaceForProgressBackground() override { button_face_background = true; }
  void StartTimer(int period_ms) override { timer_period = period_ms; }
  void StopTimer() override { timer_period = 0; }
  void ShowAbout(const std::string& text) override { about_texts.push_back(text); }
  void EndDialog(int result) override { end_results.push_back(result); }
  void Post(std::function<void()> task) override { posted.push_back(std::move(task)); }

  // Runs the posted tasks, including those they post in turn.
  void RunPosted() {
    // The queue is re-checked on every pass, so tasks posted by a running task also run in this
    // call, in FIFO order.
    while (!posted.empty()) {
      // The task is taken off the queue before it runs, so a task that posts again only appends to
      // the deque.
      auto task = std::move(posted.front());
      posted.pop_front();
      task();
    }
  }
  bool IsEnabled(int id) const {
    auto it = enabled.find(id);
    // An id never touched reads as disabled.
    return it != enabled.end() && it->second;
  }
  std::string Text(int id) const {
    auto it = texts.find(id);
    // An id never set reads as the empty string.
    return it == texts.end() ? std::string() : it->second;
  }
};

// Answers message boxes from a queue (OK when it is empty) and keeps what they said.
class FakeMessageBoxes final : public MessageBoxes {
 public:
  struct Shown {
    std::string text;
    MessageIcon icon;
    MessageButtons buttons;
    std::string caption;
  };
  std::vector<Shown> shown;
  std::deque<int> answers;

  int Show(const std::string& text, MessageIcon icon, MessageButtons buttons,
           const std::string& caption) override {
    // Recorded before answering, so boxes answered by default are kept as well.
    shown.push_back({text, icon, buttons, caption});
    // With no queued answer the box returns IDOK, so a test queues only the answers that must
    // differ.
    if (answers.empty()) return IDOK;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

}  // namespace halvorn::test
