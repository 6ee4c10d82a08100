#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

#include "transport/seam/clock.h"

namespace halvorn::test {

// The steady clock, adding up what it was asked to pause: every sleep, and every timed wait that
// ran to its time-out. Waits that end early (an answer that came) count nothing. Benchmarks divide
// wall time by this to see what the host adds to the pauses a protocol prescribes. Each sleep also
// records how late it woke; `to_deadline` false sleeps as a plain relative sleep would, for
// comparison.
class PauseCountingClock final : public Clock {
 public:
  explicit PauseCountingClock(bool to_deadline = true) : to_deadline_(to_deadline) {}
  Millis Now() const override { return clock_.Now(); }
  void Sleep(Millis duration) override {
    paused_ += duration.count();
    const auto deadline = std::chrono::steady_clock::now() + duration;
    if (to_deadline_)
      clock_.Sleep(duration);
    else
      std::this_thread::sleep_for(duration);
    const std::chrono::duration<double, std::micro> late =
        std::chrono::steady_clock::now() - deadline;
    std::lock_guard lock(lateness_mutex_);
    lateness_us_.push_back(late.count());
  }
  std::unique_ptr<ManualResetEvent> CreateEvent() override {
    return std::make_unique<CountingEvent>(clock_.CreateEvent(), paused_, epoch_);
  }
  void Schedule(Millis delay, std::function<void()> action) override {
    clock_.Schedule(delay, std::move(action));
  }
  // Starts the count again; time-outs of events made before no longer count (events a device
  // waits on while it is set up, say).
  void CountFromNow() {
    ++epoch_;
    paused_ = 0;
    std::lock_guard lock(lateness_mutex_);
    lateness_us_.clear();
  }
  double PausedSeconds() const { return static_cast<double>(paused_) / 1000.0; }
  // How much longer than asked the system let the sleeps run (scheduler latency under load).
  double OvershootSeconds() {
    std::lock_guard lock(lateness_mutex_);
    return std::accumulate(lateness_us_.begin(), lateness_us_.end(), 0.0) / 1e6;
  }
  // Mean and 99th percentile of how late the sleeps woke, in microseconds.
  std::pair<double, double> Lateness() {
    std::lock_guard lock(lateness_mutex_);
    if (lateness_us_.empty()) return {0, 0};
    std::sort(lateness_us_.begin(), lateness_us_.end());
    const double sum = std::accumulate(lateness_us_.begin(), lateness_us_.end(), 0.0);
    return {sum / static_cast<double>(lateness_us_.size()),
            lateness_us_[lateness_us_.size() * 99 / 100]};
  }

 private:
  class CountingEvent final : public ManualResetEvent {
   public:
    CountingEvent(std::unique_ptr<ManualResetEvent> event, std::atomic<std::int64_t>& paused,
                  const std::atomic<int>& epoch)
        : event_(std::move(event)), paused_(paused), epoch_(epoch), born_(epoch.load()) {}
    void Set() override { event_->Set(); }
    void Reset() override { event_->Reset(); }
    bool IsSet() const override { return event_->IsSet(); }
    bool Wait(Millis timeout) override {
      const bool set = event_->Wait(timeout);
      if (!set && epoch_ == born_) paused_ += timeout.count();
      return set;
    }

   private:
    std::unique_ptr<ManualResetEvent> event_;
    std::atomic<std::int64_t>& paused_;
    const std::atomic<int>& epoch_;
    const int born_;
  };

  const bool to_deadline_;
  SteadyClock clock_{1.0};
  std::atomic<std::int64_t> paused_{0};  // milliseconds
  std::atomic<int> epoch_{0};
  std::mutex lateness_mutex_;
  std::vector<double> lateness_us_;
};

}  // namespace halvorn::test
