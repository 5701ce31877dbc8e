// Deadlines and cancellation for calls that wait: network, simulator, sleeps.
//
// A Context is a cheap shared handle. A derived context ends when its parent
// ends, when it is cancelled, or when its deadline passes, whichever comes
// first; Err() then reports kCanceled or kDeadlineExceeded (by identity).
// Deadlines are on std::chrono::steady_clock.
//
// Thread safety: every member is safe to call from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace base {

class Context {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // A child that ends when Cancel() is called on it (or on the returned
  // handle's copies) or when the parent ends.
  static Context WithCancel(const Context& parent);
  // A child that also ends at the deadline (the earlier of its own and the
  // parent's).
  static Context WithDeadline(const Context& parent, SteadyTime deadline);
  static Context WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);

  // Ends this context and all its children with kCanceled. Idempotent; a
  // context that already ended keeps its first error.
  void Cancel() const;

  // nullopt while live; kCanceled or kDeadlineExceeded once ended.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }

  // The effective deadline, if any.
  std::optional<SteadyTime> Deadline() const;
  // Time left until the deadline (zero when passed); nullopt without deadline.
  std::optional<std::chrono::nanoseconds> Remaining() const;

  // Blocks until the context ends.
  void Wait() const;
  // Blocks until the context ends or timeout passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // Sleeps for d unless the context ends first; returns the context's error
  // when interrupted, Ok() after a full sleep.
  Status SleepFor(std::chrono::nanoseconds d) const;

  // Runs callback once when the context ends (at once, on this thread, when it
  // already has). The returned registration removes the callback when it is
  // destroyed (or assigned over) before the context ends. Once the context has
  // ended the callback is owed its one run: destroying the registration then
  // waits for it to finish (or runs it, when no other thread will). Either
  // way, after the registration is gone the callback never runs again, so
  // whatever it uses may be destroyed right after its registration.
  //
  // Callbacks must be short and must not block or take locks held around
  // Cancel(): they run on the thread that calls Cancel() (of this context or
  // an ancestor) or, when a deadline passes, on the process's one deadline
  // timer thread. That thread is a static started at first need and joined at
  // exit; contexts must not be used after static destruction began.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::function<void()> remove_;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> callback) const;

  // How many children this context tracks (dropped ones must not linger).
  size_t ChildrenForTesting() const;
  // What would notice this context end now: the threads blocked in Wait,
  // WaitFor, SleepFor or a registration's removal, and the callbacks
  // registered and not yet run. A test that sees one may end the context
  // knowing that the waiter it expects is in its wait.
  size_t WatchersForTesting() const;

  struct State;  // implementation detail

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base
