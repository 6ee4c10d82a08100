#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "transport/seam/clock.h"

namespace halvorn::test {

// The steady clock, adding up what it was asked to pause: every sleep, and every timed wait that
// ran to its time-out. Waits that end early (an answer that came) count nothing. Benchmarks divide
// wall time by this to see what the host adds to the pauses a protocol prescribes.
class PauseCountingClock final : public Clock {
 public:
  Millis Now() const override { return clock_.Now(); }
  void Sleep(Millis duration) override {
    paused_ += duration.count();
    clock_.Sleep(duration);
  }
  std::unique_ptr<ManualResetEvent> CreateEvent() override {
    return std::make_unique<CountingEvent>(clock_.CreateEvent(), paused_);
  }
  void Schedule(Millis delay, std::function<void()> action) override {
    clock_.Schedule(delay, std::move(action));
  }
  double PausedSeconds() const { return static_cast<double>(paused_) / 1000.0; }

 private:
  class CountingEvent final : public ManualResetEvent {
   public:
    CountingEvent(std::unique_ptr<ManualResetEvent> event, std::atomic<std::int64_t>& paused)
        : event_(std::move(event)), paused_(paused) {}
    void Set() override { event_->Set(); }
    void Reset() override { event_->Reset(); }
    bool IsSet() const override { return event_->IsSet(); }
    bool Wait(Millis timeout) override {
      const bool set = event_->Wait(timeout);
      if (!set) paused_ += timeout.count();
      return set;
    }

   private:
    std::unique_ptr<ManualResetEvent> event_;
    std::atomic<std::int64_t>& paused_;
  };

  SteadyClock clock_{1.0};
  std::atomic<std::int64_t> paused_{0};
};

}  // namespace halvorn::test
