#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = Context::SteadyTime;

struct Context::State {
  ~State();

  // Set at creation, never changed.
  std::shared_ptr<State> parent;
  std::optional<SteadyTime> deadline;  // already min(own, parent's)
  bool cancelable = true;              // false only for the root

  // mu guards everything below. Never held while a callback runs or while
  // another context's lock is taken (parents and children lock one at a time).
  std::mutex mu;
  std::condition_variable cv;          // notified when the context ends or a callback finishes
  std::optional<Error> err;            // first error; may be set lazily when the deadline is seen
  bool finished = false;               // children told and callbacks started
  std::thread::id endingOn;            // the thread that set finished
  std::unordered_map<const State*, std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextCallback = 1;
  uint64_t running = 0;                // id of the callback being run, 0 when none
  std::thread::id runningOn;
  uint64_t timerId = 0;                // entry in the deadline timer, 0 when none
  size_t waiters = 0;                  // threads blocked on cv, for WatchersForTesting
};

namespace {

bool expired(const Context::State& s, SteadyTime now) { return s.deadline && now >= *s.deadline; }

// Records the deadline lazily; with mu held.
void noteDeadlineLocked(Context::State& s) {
  if (!s.err && expired(s, SteadyClock::now())) s.err = kDeadlineExceeded;
}

void finish(const std::shared_ptr<Context::State>& s, const Error& cause);

// One thread for the whole process that ends contexts whose deadline passes
// while somebody is waiting for a callback (a blocked socket, a child
// process). Waiters on the context itself need no timer: they wait_until the
// deadline. The thread starts at first use and is joined when the program's
// statics are destroyed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer timer;
    return timer;
  }

  ~DeadlineTimer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    gone().store(true);
  }

  // Returns the entry id for Disarm.
  uint64_t Arm(SteadyTime when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    uint64_t id = nextId_++;
    entries_.emplace(Key{when, id}, std::move(state));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    cv_.notify_all();
    return id;
  }

  void Disarm(SteadyTime when, uint64_t id) {
    std::lock_guard lock(mu_);
    entries_.erase(Key{when, id});
  }

  // True once the timer was destroyed at exit; late disarms are skipped.
  static std::atomic<bool>& gone() {
    static std::atomic<bool> flag{false};
    return flag;
  }

 private:
  using Key = std::pair<SteadyTime, uint64_t>;

  DeadlineTimer() = default;

  void run() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be disarmed while this thread waits.
      const SteadyTime when = first->first.first;
      if (SteadyClock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::weak_ptr<Context::State> weak = std::move(first->second);
      entries_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) finish(state, kDeadlineExceeded);
      lock.lock();
    }
  }

  std::mutex mu_;  // guards entries_, nextId_, stopping_, thread_
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context::State>> entries_;
  uint64_t nextId_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

// Runs the callbacks one at a time so that a registration removed while
// another callback runs is really removed, and so that its owner can wait
// for a running one to return.
void runCallbacks(Context::State& s) {
  std::unique_lock lock(s.mu);
  while (!s.callbacks.empty()) {
    auto first = s.callbacks.begin();
    std::function<void()> callback = std::move(first->second);
    s.running = first->first;
    s.runningOn = std::this_thread::get_id();
    s.callbacks.erase(first);
    lock.unlock();
    callback();
    // Destroyed outside the lock: it may hold the last handle of a context
    // whose destructor locks this one.
    callback = nullptr;
    lock.lock();
    s.running = 0;
    s.cv.notify_all();
  }
}

// Ends the context (first error wins), then its children with the same error,
// then runs its callbacks. Safe to call any number of times.
void finish(const std::shared_ptr<Context::State>& s, const Error& cause) {
  std::vector<std::shared_ptr<Context::State>> children;
  Error err = cause;
  {
    std::lock_guard lock(s->mu);
    if (s->finished) return;
    noteDeadlineLocked(*s);
    if (!s->err) s->err = cause;
    err = *s->err;
    s->finished = true;
    s->endingOn = std::this_thread::get_id();
    for (auto& [key, weak] : s->children) {
      if (auto child = weak.lock()) children.push_back(std::move(child));
    }
    s->children.clear();
    s->cv.notify_all();
  }
  for (const auto& child : children) finish(child, err);
  runCallbacks(*s);
}

std::shared_ptr<Context::State> rootState() {
  static const std::shared_ptr<Context::State> root = [] {
    auto s = std::make_shared<Context::State>();
    s->cancelable = false;
    return s;
  }();
  return root;
}

SteadyTime saturatedAdd(SteadyTime t, std::chrono::nanoseconds d) {
  auto step = std::chrono::duration_cast<SteadyClock::duration>(d);
  if (step > SteadyClock::duration::zero() && t > SteadyTime::max() - step) return SteadyTime::max();
  if (step < SteadyClock::duration::zero() && t < SteadyTime::min() - step) return SteadyTime::min();
  return t + step;
}

}  // namespace

Context::State::~State() {
  if (timerId != 0 && deadline && !DeadlineTimer::gone().load()) {
    DeadlineTimer::Get().Disarm(*deadline, timerId);
  }
  if (parent && parent->cancelable) {
    std::lock_guard lock(parent->mu);
    parent->children.erase(this);
  }
}

Context Context::Background() { return Context(rootState()); }

namespace {

std::shared_ptr<Context::State> newChild(const std::shared_ptr<Context::State>& parent,
                                         std::optional<SteadyTime> deadline) {
  auto child = std::make_shared<Context::State>();
  child->parent = parent;
  if (parent->deadline && (!deadline || *parent->deadline < *deadline)) deadline = parent->deadline;
  child->deadline = deadline;
  // The root never ends and need not track its children: no lock, so that
  // contexts made from Background() on many threads do not contend.
  if (!parent->cancelable) return child;
  std::optional<Error> parentErr;
  {
    std::lock_guard lock(parent->mu);
    noteDeadlineLocked(*parent);
    if (parent->finished || parent->err) {
      parentErr = parent->err;
    } else {
      parent->children.emplace(child.get(), child);
    }
  }
  if (parentErr) {
    std::lock_guard lock(child->mu);
    child->err = *parentErr;
    child->finished = true;
  }
  return child;
}

}  // namespace

Context Context::WithCancel(const Context& parent) { return Context(newChild(parent.state_, std::nullopt)); }

Context Context::WithDeadline(const Context& parent, SteadyTime deadline) {
  return Context(newChild(parent.state_, deadline));
}

Context Context::WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, saturatedAdd(SteadyClock::now(), timeout));
}

void Context::Cancel() const {
  if (!state_->cancelable) return;
  finish(state_, kCanceled);
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mu);
  noteDeadlineLocked(*state_);
  return state_->err;
}

std::optional<Context::SteadyTime> Context::Deadline() const { return state_->deadline; }

std::optional<std::chrono::nanoseconds> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto now = SteadyClock::now();
  if (now >= *state_->deadline) return std::chrono::nanoseconds::zero();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(*state_->deadline - now);
}

namespace {

// Counts a thread as blocked on the context for as long as it lives; made
// with the context's lock held.
class WaiterCount {
 public:
  explicit WaiterCount(Context::State& s) : s_(s) { ++s_.waiters; }
  ~WaiterCount() { --s_.waiters; }
  WaiterCount(const WaiterCount&) = delete;
  WaiterCount& operator=(const WaiterCount&) = delete;

 private:
  Context::State& s_;
};

// Waits until the context ends or until `until` (nullopt: no limit). With the
// lock held; returns true when the context ended.
bool waitLocked(Context::State& s, std::unique_lock<std::mutex>& lock, std::optional<SteadyTime> until) {
  const WaiterCount counted(s);
  for (;;) {
    noteDeadlineLocked(s);
    if (s.err) return true;
    std::optional<SteadyTime> wake = until;
    if (s.deadline && (!wake || *s.deadline < *wake)) wake = s.deadline;
    if (!wake) {
      s.cv.wait(lock);
      continue;
    }
    if (SteadyClock::now() >= *wake) {
      noteDeadlineLocked(s);
      return s.err.has_value();
    }
    s.cv.wait_until(lock, *wake);
  }
}

}  // namespace

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  waitLocked(*state_, lock, std::nullopt);
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  auto until = saturatedAdd(SteadyClock::now(), timeout);
  std::unique_lock lock(state_->mu);
  return waitLocked(*state_, lock, until);
}

Status Context::SleepFor(std::chrono::nanoseconds d) const {
  auto until = saturatedAdd(SteadyClock::now(), d);
  std::unique_lock lock(state_->mu);
  if (waitLocked(*state_, lock, until)) return Fail(*state_->err);
  return Ok();
}

Context::Registration Context::OnDone(std::function<void()> callback) const {
  Registration reg;
  if (!callback) return reg;
  std::unique_lock lock(state_->mu);
  noteDeadlineLocked(*state_);
  if (state_->err) {
    lock.unlock();
    callback();
    return reg;
  }
  if (!state_->cancelable) return reg;  // the root never ends
  uint64_t id = state_->nextCallback++;
  state_->callbacks.emplace(id, std::move(callback));
  if (state_->deadline && state_->timerId == 0) {
    state_->timerId = DeadlineTimer::Get().Arm(*state_->deadline, state_);
  }
  lock.unlock();

  std::weak_ptr<State> weak = state_;
  reg.remove_ = [weak, id] {
    auto s = weak.lock();
    if (!s) return;
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(s->mu);
    auto it = s->callbacks.find(id);
    if (it == s->callbacks.end()) {
      // Ran already, or running elsewhere now: wait for it to return so that
      // whatever it touches may be destroyed after this registration. Not
      // when it runs on this thread (the callback removing itself).
      const WaiterCount counted(*s);
      s->cv.wait(lock, [&] { return s->running != id || s->runningOn == me; });
      return;
    }
    noteDeadlineLocked(*s);
    const bool ended = s->err.has_value();
    if (ended && s->finished && s->endingOn != me) {
      // Another thread is ending the context and will run it: let it, and
      // wait until it has.
      const WaiterCount counted(*s);
      s->cv.wait(lock, [&] { return !s->callbacks.contains(id) && s->running != id; });
      return;
    }
    std::function<void()> callback = std::move(it->second);
    s->callbacks.erase(it);
    lock.unlock();
    // Once the context has ended the callback is owed one run; with nobody
    // else to run it now (a deadline the timer has not reached yet, or this
    // very thread busy ending the context) it runs here. Either way it is
    // destroyed unlocked, as in runCallbacks.
    if (ended) callback();
  };
  return reg;
}

size_t Context::ChildrenForTesting() const {
  std::lock_guard lock(state_->mu);
  return state_->children.size();
}

size_t Context::WatchersForTesting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters + state_->callbacks.size();
}

Context::Registration::Registration(Registration&& other) noexcept
    : remove_(std::exchange(other.remove_, nullptr)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    if (remove_) remove_();
    remove_ = std::exchange(other.remove_, nullptr);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (remove_) remove_();
}

}  // namespace base
