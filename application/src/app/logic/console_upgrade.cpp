#include "app/logic/console_upgrade.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/logic/command_line.h"
#include "app/logic/json_output.h"

namespace halvorn {
namespace {

// The window thread's queue: posted tasks and device notifications, run in order by the loop. The
// loop sleeps in poll() on a pipe that every post and wake-up writes a byte to, so that it can
// wake as well for another descriptor (the device monitor's) and for Ctrl+C.
class TaskQueue {
 public:
  TaskQueue() {
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
  }
  ~TaskQueue() {
    for (int fd : wake_pipe_)
      if (fd >= 0) close(fd);
  }
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  void Post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    Wake();
  }
  // Ends the current or next wait of RunFor early; callable from any thread and from a signal
  // handler. A full pipe is already readable, so a write that fails loses nothing.
  void Wake() { (void)!write(wake_pipe_[1], "", 1); }
  int wake_fd() const { return wake_pipe_[1]; }
  // Without its pipe (the system refused one) a wake-up waits for the next turn of the loop.
  bool wakes_at_once() const { return wake_pipe_[0] >= 0; }

  // Runs what is queued; when nothing is, first waits up to `wait` for a task, a wake-up or
  // `also` (a descriptor, -1 for none) to become readable.
  void RunFor(std::chrono::milliseconds wait, int also = -1) {
    bool queued;
    {
      std::lock_guard lock(mutex_);
      queued = !tasks_.empty();
    }
    if (!queued && wake_pipe_[0] < 0) {
      std::this_thread::sleep_for(wait);
    } else if (!queued) {
      pollfd ready[2] = {{wake_pipe_[0], POLLIN, 0}, {also, POLLIN, 0}};
      // A signal ends the wait early, which is what it is for.
      (void)poll(ready, also >= 0 ? 2 : 1, static_cast<int>(wait.count()));
    }
    char drained[64];
    while (read(wake_pipe_[0], drained, sizeof drained) > 0) {
    }
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      batch.swap(tasks_);
    }
    for (auto& task : batch) task();
  }

 private:
  int wake_pipe_[2] = {-1, -1};
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

// Ctrl+C while the upgrade runs. The handler only counts, except for the second press, which ends
// the program at once; the terminal's progress line is closed first.
volatile std::sig_atomic_t g_interrupts = 0;
volatile std::sig_atomic_t g_terminal_line_open = 0;
volatile std::sig_atomic_t g_interrupt_wake_fd = -1;  // the loop's wake-up pipe

extern "C" void OnInterrupt(int) {
  g_interrupts = g_interrupts + 1;
  if (g_interrupts < 2) {
    // Any thread may take the signal: the loop is woken through its pipe. A full pipe fails the
    // write, which must not change the errno of the thread the signal interrupted.
    const int saved_errno = errno;
    if (g_interrupt_wake_fd >= 0) (void)!write(g_interrupt_wake_fd, "", 1);
    errno = saved_errno;
    return;
  }
  if (g_terminal_line_open != 0) (void)!write(STDOUT_FILENO, "\n", 1);
  ::signal(SIGINT, SIG_DFL);
  ::raise(SIGINT);
}

// Counts Ctrl+C presses while it lives, and puts the previous handling back afterwards.
class InterruptCatcher {
 public:
  explicit InterruptCatcher(int wake_fd) {
    g_interrupts = 0;
    g_interrupt_wake_fd = wake_fd;
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // an answer being read from the terminal goes on being read
    sigaction(SIGINT, &action, &previous_);
  }
  ~InterruptCatcher() {
    sigaction(SIGINT, &previous_, nullptr);
    g_interrupt_wake_fd = -1;
    g_terminal_line_open = 0;
  }
  InterruptCatcher(const InterruptCatcher&) = delete;
  InterruptCatcher& operator=(const InterruptCatcher&) = delete;
  // Answers true once for the first press.
  bool FirstPress() {
    if (g_interrupts == 0 || handled_) return false;
    handled_ = true;
    return true;
  }

 private:
  struct sigaction previous_ {};
  bool handled_ = false;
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
  // Selections are device-list indices, as the engine takes them: the box leaves out an entry it
  // cannot describe, so a listed device may lie beyond its count.
  void ComboSetSelection(int index) override { selection_ = index; }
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
      g_terminal_line_open = 1;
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
    g_terminal_line_open = 0;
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
    last_text_ = text;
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
  const std::string& last_text() const { return last_text_; }

 private:
  ConsoleView& view_;
  std::ostream& err_;
  std::istream* answers_;
  int shown_ = 0;
  std::string last_text_;
};

// The loop's timer: the worker wakes the loop at once for every phase and status change and for
// the percent procedures publish, so the timer only samples the percent that transports advance
// in place. While that moves, ten samples a second are enough for a text line; while it stands
// still (a device waited for, a pause between objects) the timer backs off to one a second, since
// each wake-up costs tens of microseconds.
constexpr std::chrono::milliseconds kTick{100};
constexpr std::chrono::milliseconds kIdleTick{1000};

}  // namespace

int RunConsoleUpgrade(DialogServices services, Platform& platform, PromptRelay& prompts,
                      const ConsoleUpgradeOptions& options, std::ostream& out, std::ostream& err) {
  TaskQueue queue;
  // With JSON, stdout carries nothing else.
  ConsoleView view(queue, options.json ? err : out, options.terminal && !options.json);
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
      engine.progress().SetChangeListener({});
      platform.WatchDeviceChanges({});
      prompts.Connect(nullptr, nullptr);
      devices.EnumerateDevices(nullptr, nullptr, 0);
    }
    UpgradeEngine& engine;
  } disconnect{platform, prompts, devices, services.engine};
  services.engine.progress().SetChangeListener([&queue] { queue.Wake(); });

  // One line per change the timer shows: every queued phase, and the percent as sampled.
  JsonProgressWriter json_progress;
  if (options.json)
    dialog.OnProgressShown([&](std::int32_t percent, std::int32_t phase) {
      out << json_progress.Update(percent, phase) << std::flush;
    });
  // The JSON result carries the engine's status only for an upgrade that ran.
  auto finish = [&](int code, const std::string& text, bool ran = true) {
    if (!options.json) return code;
    std::optional<UpgradeStatus> status;
    if (ran) services.engine.GetUpgradeStatus(nullptr, nullptr, &status.emplace());
    out << JsonResultLine(code, status, text) << std::flush;
    return code;
  };

  dialog.OnInitDialog();
  if (options.recover) {
    if (!dialog.interrupted_upgrade_ready()) {
      const std::string text = "No interrupted upgrade can be finished.";
      err << text << '\n';
      return finish(1, text, false);
    }
  } else {
    DescriptorIdentity identity;
    std::u16string product;
    // The indices --list prints.
    if (options.device_index < 0 ||
        !DescribeListEntry(devices, static_cast<unsigned>(options.device_index), identity,
                           product)) {
      const std::string text =
          "No listed device has index " + std::to_string(options.device_index) + ".";
      err << text << '\n';
      return finish(2, text, false);
    }
  }
  if (!options.recover && view.ComboSelection() != options.device_index) {
    view.ComboSetSelection(options.device_index);
    dialog.ShowSelectedDevice();
  }
  const int boxes_before = boxes.shown();
  dialog.OnUpgrade();
  if (!dialog.busy()) {
    if (boxes.shown() == boxes_before) err << "The upgrade did not start.\n";
    return finish(
        1, boxes.shown() == boxes_before ? "The upgrade did not start." : boxes.last_text(), false);
  }
  std::optional<InterruptCatcher> interrupts;
  if (options.catch_interrupt) interrupts.emplace(queue.wake_fd());
  std::chrono::milliseconds tick = kTick;
  std::int32_t sampled_percent = -1;
  while (dialog.busy()) {
    // The monitor's descriptor stays readable until the backend reads it: only watched with
    // something that does.
    queue.RunFor(tick, options.poll_platform ? options.monitor_fd : -1);
    if (options.poll_platform) options.poll_platform();
    if (view.timer_running()) dialog.OnUpgradeTimer();
    if (interrupts && interrupts->FirstPress()) dialog.OnCancelButton();
    std::int32_t percent = 0;
    services.engine.GetUpgradeStatus(&percent, nullptr, nullptr);
    tick = percent != sampled_percent || !queue.wakes_at_once() ? kTick
                                                                 : std::min(2 * tick, kIdleTick);
    sampled_percent = percent;
  }
  queue.RunFor(std::chrono::milliseconds(0));
  view.EndProgressLine();
  if (dialog.last_upgrade_succeeded()) return finish(0, "Device successfully upgraded.");
  // A failure in the last phase shows no box; the error stream must still say where it stopped.
  if (boxes.shown() == boxes_before) {
    std::int32_t percent = 0;
    services.engine.GetUpgradeStatus(&percent, nullptr, nullptr);
    const std::string text = "Error at " + std::to_string(percent) + "%.";
    err << text << '\n';
    return finish(1, text);
  }
  return finish(1, boxes.last_text());
}

}  // namespace halvorn
