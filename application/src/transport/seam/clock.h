#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace halvorn {

using Millis = std::chrono::milliseconds;

class Clock;

// A manual-reset event: once set it stays set until reset; every waiter sees it.
class ManualResetEvent {
 public:
  virtual ~ManualResetEvent() = default;
  virtual void Set() = 0;
  virtual void Reset() = 0;
  virtual bool IsSet() const = 0;
  // True when the event is (or becomes) set within the time-out; false when the time-out passed.
  virtual bool Wait(Millis timeout) = 0;
};

// Marks the calling thread's waits, while the scope lives, as those of a thread that only drains
// (a reader) while another thread drives the device. Virtual time has one driving thread: there a
// marked event wait looks at the event for about a millisecond of real time and then times out,
// never moving time or running scheduled actions. Real time ignores the mark.
class BackgroundWaits {
 public:
  BackgroundWaits() : previous_(active_) { active_ = true; }
  ~BackgroundWaits() { active_ = previous_; }
  BackgroundWaits(const BackgroundWaits&) = delete;
  BackgroundWaits& operator=(const BackgroundWaits&) = delete;
  static bool Active() { return active_; }

 private:
  static inline thread_local bool active_ = false;
  const bool previous_;
};

// The one source of time for everything that sleeps, waits or paces a device. Production runs on
// the steady clock; tests run in virtual time, where a sleep advances time at once and fires the
// actions scheduled on the way (a device dropping off the bus, its bootloader arriving) in order.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Millis Now() const = 0;
  virtual void Sleep(Millis duration) = 0;
  virtual std::unique_ptr<ManualResetEvent> CreateEvent() = 0;
  // Runs `action` once `delay` has passed. Actions run in due order (ties in scheduling order) on a
  // thread of the clock's choosing, never inside Schedule itself.
  virtual void Schedule(Millis delay, std::function<void()> action) = 0;
};

// Steady-clock time, optionally run `speed` times faster (demo and manual testing). Scheduled
// actions run on a timer thread of their own.
class SteadyClock final : public Clock {
 public:
  explicit SteadyClock(double speed = 1.0);
  ~SteadyClock() override;
  SteadyClock(const SteadyClock&) = delete;
  SteadyClock& operator=(const SteadyClock&) = delete;

  Millis Now() const override;
  void Sleep(Millis duration) override;
  std::unique_ptr<ManualResetEvent> CreateEvent() override;
  void Schedule(Millis delay, std::function<void()> action) override;

  // Ends the timer thread and drops the actions not yet run; later ones are never run. Called
  // before the objects those actions touch go away.
  void Stop();

  // The real duration of `duration` of clock time.
  std::chrono::nanoseconds Scaled(Millis duration) const;

 private:
  void RunTimer();

  const double speed_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> actions_;
  bool stopping_ = false;
  std::thread timer_;
};

// Virtual time for tests: nothing ever blocks. Sleep and timed waits move time forward and run the
// scheduled actions that fall due on the way, on the calling thread. A wait on an event that only
// another real thread could set therefore times out at once: such tests use a fast SteadyClock.
// Waits under BackgroundWaits leave time alone (see there).
class VirtualClock final : public Clock {
 public:
  Millis Now() const override;
  void Sleep(Millis duration) override;
  std::unique_ptr<ManualResetEvent> CreateEvent() override;
  void Schedule(Millis delay, std::function<void()> action) override;

  // Moves time to `deadline`, running due actions; stops early (at the action's time) as soon as
  // `done` holds after an action. Returns whether `done` held.
  bool AdvanceUntil(Millis deadline, const std::function<bool()>& done);
  // Runs every action already due at the current time.
  void RunDue();
  std::size_t PendingActions() const;

 private:
  mutable std::mutex mutex_;
  Millis now_{0};
  std::uint64_t sequence_ = 0;
  std::map<std::pair<Millis, std::uint64_t>, std::function<void()>> actions_;
};

}  // namespace halvorn
