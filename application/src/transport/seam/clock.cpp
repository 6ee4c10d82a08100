#include "transport/seam/clock.h"

#ifdef __linux__
#include <sys/prctl.h>
#include <time.h>

#include <cerrno>
#endif

#include <atomic>

namespace halvorn {
namespace {

class SteadyEvent final : public ManualResetEvent {
 public:
  explicit SteadyEvent(const SteadyClock& clock) : clock_(clock) {}
  void Set() override {
    // Notified under the lock: a woken waiter may destroy the event as soon as it can lock it.
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  void Reset() override {
    std::lock_guard lock(mutex_);
    set_ = false;
  }
  bool IsSet() const override {
    std::lock_guard lock(mutex_);
    return set_;
  }
  bool Wait(Millis timeout) override {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, clock_.Scaled(timeout), [this] { return set_; });
  }

 private:
  const SteadyClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

class VirtualEvent final : public ManualResetEvent {
 public:
  explicit VirtualEvent(VirtualClock& clock) : clock_(clock) {}
  void Set() override { set_ = true; }
  void Reset() override { set_ = false; }
  bool IsSet() const override { return set_; }
  bool Wait(Millis timeout) override {
    if (set_) return true;
    if (BackgroundWaits::Active()) {
      // Time belongs to the driving thread; a short real pause keeps a polling loop from spinning.
      if (timeout > Millis(0)) std::this_thread::sleep_for(Millis(1));
      return set_;
    }
    return clock_.AdvanceUntil(clock_.Now() + timeout, [this] { return set_.load(); });
  }

 private:
  VirtualClock& clock_;
  std::atomic<bool> set_{false};
};

}  // namespace

SteadyClock::SteadyClock(double speed)
    : speed_(speed > 0 ? speed : 1.0),
      start_(std::chrono::steady_clock::now()),
      timer_([this] { RunTimer(); }) {}

SteadyClock::~SteadyClock() {
  Stop();
}

void SteadyClock::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    actions_.clear();
  }
  wake_.notify_all();
  if (timer_.joinable() && timer_.get_id() != std::this_thread::get_id()) timer_.join();
}

std::chrono::nanoseconds SteadyClock::Scaled(Millis duration) const {
  using std::chrono::nanoseconds;
  return nanoseconds(static_cast<nanoseconds::rep>(
      static_cast<double>(std::chrono::duration_cast<nanoseconds>(duration).count()) / speed_));
}

Millis SteadyClock::Now() const {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  return Millis(static_cast<Millis::rep>(
      static_cast<double>(std::chrono::duration_cast<Millis>(elapsed).count()) * speed_));
}

void SteadyClock::Sleep(Millis duration) {
  if (duration <= Millis(0)) return;
  // Sleeps pace devices: the pause is measured from now to an absolute deadline, so that a late
  // wake-up is all that can lengthen it, and never ends early.
  const auto deadline = std::chrono::steady_clock::now() + Scaled(duration);
#ifdef __linux__
  // The default timer slack (50 us) lets the kernel defer a wake-up to batch it with others.
  thread_local const bool least_slack = prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0;
  (void)least_slack;
  // The steady clock is CLOCK_MONOTONIC; a signal does not end the pause early.
  const auto since_epoch = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds.count());
  at.tv_nsec = static_cast<long>((since_epoch - seconds).count());
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
#else
  std::this_thread::sleep_until(deadline);
#endif
}

std::unique_ptr<ManualResetEvent> SteadyClock::CreateEvent() {
  return std::make_unique<SteadyEvent>(*this);
}

void SteadyClock::Schedule(Millis delay, std::function<void()> action) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    actions_.emplace(std::chrono::steady_clock::now() + Scaled(delay), std::move(action));
  }
  wake_.notify_all();
}

void SteadyClock::RunTimer() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (actions_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto next = actions_.begin();
    // A copy: the wait lets go of the lock, and Stop may free the node meanwhile.
    const auto due = next->first;
    if (std::chrono::steady_clock::now() < due) {
      wake_.wait_until(lock, due);
      continue;
    }
    auto action = std::move(next->second);
    actions_.erase(next);
    lock.unlock();
    action();
    lock.lock();
  }
}

Millis VirtualClock::Now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void VirtualClock::Sleep(Millis duration) {
  AdvanceUntil(Now() + duration, [] { return false; });
}

std::unique_ptr<ManualResetEvent> VirtualClock::CreateEvent() {
  return std::make_unique<VirtualEvent>(*this);
}

void VirtualClock::Schedule(Millis delay, std::function<void()> action) {
  std::lock_guard lock(mutex_);
  actions_.emplace(std::make_pair(now_ + std::max(delay, Millis(0)), sequence_++),
                   std::move(action));
}

bool VirtualClock::AdvanceUntil(Millis deadline, const std::function<bool()>& done) {
  for (;;) {
    std::function<void()> action;
    {
      std::lock_guard lock(mutex_);
      auto next = actions_.begin();
      if (next == actions_.end() || next->first.first > deadline) {
        if (deadline > now_) now_ = deadline;
        break;
      }
      now_ = std::max(now_, next->first.first);
      action = std::move(next->second);
      actions_.erase(next);
    }
    action();
    if (done()) return true;
  }
  return done();
}

void VirtualClock::RunDue() {
  AdvanceUntil(Now(), [] { return false; });
}

std::size_t VirtualClock::PendingActions() const {
  std::lock_guard lock(mutex_);
  return actions_.size();
}

}  // namespace halvorn
