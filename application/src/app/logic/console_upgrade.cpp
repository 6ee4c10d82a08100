#include "app/logic/console_upgrade.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>

namespace halvorn {
namespace {

// The window thread's queue: posted tasks and device notifications, run in order by the loop.
class TaskQueue {
 public:
  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
  }
  // Runs what is queued; waits up to `wait` for the first task when there is none.
  void RunFor(std::chrono::milliseconds wait) {
    std::deque<std::function<void()>> batch;
    {
      std::unique_lock lock(mutex_);
      ready_.wait_for(lock, wait, [this] { return !tasks_.empty(); });
      batch.swap(tasks_);
    }
    for (auto& task : batch) task();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> tasks_;
};

// The dialog's window as lines of text: trace lines as they come, the progress text either on one
// rewriting line (terminal) or as a plain line whenever it changes.
class ConsoleView final : public MainDialogView {
 public:
  ConsoleView(TaskQueue& queue, std::ostream& out, bool terminal)
      : queue_(queue), out_(out), terminal_(terminal) {}
  ~ConsoleView() override { EndProgressLine(); }

  void SetControlText(int, const std::string&) override {}
  void EnableControl(int, bool) override {}
  void AppendTraceLine(const std::string& line) override {
    EndProgressLine();
    out_ << line << '\n' << std::flush;
  }
  void ComboReset() override { combo_.clear(); }
  void ComboAddString(const std::string& text) override { combo_.push_back(text); }
  void ComboInsertString(int index, const std::string& text) override {
    combo_.insert(combo_.begin() + index, text);
  }
  void ComboDeleteString(int index) override { combo_.erase(combo_.begin() + index); }
  int ComboCount() const override { return static_cast<int>(combo_.size()); }
  int ComboSelection() const override { return selection_; }
  void ComboSetSelection(int index) override { selection_ = index < ComboCount() ? index : -1; }
  void SetProgressRange(int, int) override {}
  void SetProgressPos(int) override {}
  void SetProgressShowText(bool) override {}
  void SetProgressText(const std::string& text) override {
    if (text == progress_text_) return;
    progress_text_ = text;
    if (text.empty()) return;
    if (terminal_) {
      out_ << '\r' << text << "\x1b[K" << std::flush;
      progress_line_open_ = true;
    } else {
      out_ << text << '\n' << std::flush;
    }
  }
  void UseButtonFaceForProgressBackground() override {}
  void StartTimer(int) override { timer_running_ = true; }
  void StopTimer() override { timer_running_ = false; }
  void ShowAbout(const std::string&) override {}
  void EndDialog(int) override {}
  void Post(std::function<void()> task) override { queue_.Post(std::move(task)); }

  bool timer_running() const { return timer_running_; }
  void EndProgressLine() {
    if (!progress_line_open_) return;
    out_ << '\n';
    progress_line_open_ = false;
  }

 private:
  TaskQueue& queue_;
  std::ostream& out_;
  bool terminal_;
  std::vector<std::string> combo_;
  int selection_ = -1;
  std::string progress_text_;
  bool progress_line_open_ = false;
  bool timer_running_ = false;
};

// Message boxes become lines on the error stream. A question needs a person at a terminal; without
// one it is answered Cancel.
class ConsoleBoxes final : public MessageBoxes {
 public:
  ConsoleBoxes(ConsoleView& view, std::ostream& err, std::istream* answers)
      : view_(view), err_(err), answers_(answers) {}
  int Show(const std::string& text, MessageIcon, MessageButtons buttons,
           const std::string& caption) override {
    view_.EndProgressLine();
    ++shown_;
    if (!caption.empty()) err_ << caption << ":\n";
    err_ << text << '\n' << std::flush;
    if (buttons != MessageButtons::kOkCancel) return IDOK;
    err_ << "Continue? [y/N] " << std::flush;
    std::string answer;
    if (answers_ == nullptr || !std::getline(*answers_, answer)) {
      err_ << "(no answer: cancelled)\n";
      return IDCANCEL;
    }
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y') ? IDOK : IDCANCEL;
  }
  int shown() const { return shown_; }

 private:
  ConsoleView& view_;
  std::ostream& err_;
  std::istream* answers_;
  int shown_ = 0;
};

// The window timer's period.
constexpr std::chrono::milliseconds kTick{2};

}  // namespace

int RunConsoleUpgrade(DialogServices services, Platform& platform, PromptRelay& prompts,
                      const ConsoleUpgradeOptions& options, std::ostream& out, std::ostream& err) {
  TaskQueue queue;
  ConsoleView view(queue, out, options.terminal);
  ConsoleBoxes boxes(view, err, options.answers);
  CQuillmereDlg dialog(view, boxes, services);
  prompts.Connect(&view, &boxes);
  CDeviceList& devices = services.devices;
  platform.WatchDeviceChanges(
      [&queue, &devices](std::uint32_t event, const DeviceInterfaceBroadcast& record) {
        queue.Post([&devices, event, record] { devices.HandleDeviceChange(event, &record); });
      });
  // On the way out nothing may reach this dialog or queue any more.
  struct Disconnect {
    Platform& platform;
    PromptRelay& prompts;
    CDeviceList& devices;
    ~Disconnect() {
      platform.WatchDeviceChanges({});
      prompts.Connect(nullptr, nullptr);
      devices.EnumerateDevices(nullptr, nullptr, 0);
    }
  } disconnect{platform, prompts, devices};

  dialog.OnInitDialog();
  if (options.recover) {
    if (!dialog.interrupted_upgrade_ready()) {
      err << "No interrupted upgrade can be finished.\n";
      return 1;
    }
  } else if (options.device_index < 0 || options.device_index >= view.ComboCount()) {
    err << "No listed device has index " << options.device_index << ".\n";
    return 2;
  }
  if (!options.recover && view.ComboSelection() != options.device_index) {
    view.ComboSetSelection(options.device_index);
    dialog.ShowSelectedDevice();
  }
  const int boxes_before = boxes.shown();
  dialog.OnUpgrade();
  if (!dialog.busy()) {
    if (boxes.shown() == boxes_before) err << "The upgrade did not start.\n";
    return 1;
  }
  while (dialog.busy()) {
    queue.RunFor(kTick);
    if (options.poll_platform) options.poll_platform();
    if (view.timer_running()) dialog.OnUpgradeTimer();
  }
  queue.RunFor(std::chrono::milliseconds(0));
  view.EndProgressLine();
  if (dialog.last_upgrade_succeeded()) return 0;
  // A failure in the last phase shows no box; the error stream must still say where it stopped.
  if (boxes.shown() == boxes_before) {
    std::int32_t percent = 0;
    services.engine.GetUpgradeStatus(&percent, nullptr, nullptr);
    err << "Error at " << percent << "%.\n";
  }
  return 1;
}

}  // namespace halvorn
