#include "support/fake_clock.h"

namespace support {

FakeClock::FakeClock(base::Time start) : now_(start), steady_(base::SteadyTime{}) {}

base::Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

base::SteadyTime FakeClock::SteadyNow() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void FakeClock::Advance(base::Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
  if (d > base::Duration::zero()) steady_ += std::chrono::duration_cast<base::SteadyTime::duration>(d);
}

void FakeClock::Set(base::Time t) {
  std::lock_guard lock(mu_);
  const base::Duration d = t.Sub(now_);
  if (d > base::Duration::zero()) steady_ += std::chrono::duration_cast<base::SteadyTime::duration>(d);
  now_ = t;
}

void FakeClock::StepWall(base::Duration d) {
  std::lock_guard lock(mu_);
  now_ = now_.Add(d);
}

}  // namespace support
