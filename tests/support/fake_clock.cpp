#include "support/fake_clock.h"

namespace support {

FakeClock::FakeClock(base::Time start) : now_(start), steady_(std::chrono::steady_clock::time_point{}) {}

base::Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::steady_clock::time_point FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::Advance(base::Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

void FakeClock::Set(base::Time t) {
  std::lock_guard lock(mu_);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(t.Sub(now_));
  now_ = t;
}

}  // namespace support
