#include "flight/sample_filters.h"

namespace flight::detail {

bool AirborneRun::update(bool airborne, const base::Moment& at) {
  if (!airborne) {
    active_ = false;
    confirmed_ = false;
    return false;
  }
  // A clock that steps back restarts the measurement rather than leaving a
  // run that could never complete.
  if (!active_ || base::Between(since_, at) < base::Duration::zero()) {
    active_ = true;
    since_ = at;
  }
  if (!confirmed_ && base::SecondsBetween(since_, at) >= kAirborneConfirmSeconds) {
    confirmed_ = true;
    return true;
  }
  return false;
}

void AirborneRun::startConfirmed(const base::Moment& at) {
  active_ = true;
  confirmed_ = true;
  since_ = at;
}

void RecentSamples::push(const Telemetry& t) {
  entries_[next_] = Entry{SampleMoment(t), t.AGLFeet, t.VerticalSpeedFPM, t.IndicatedAirspeedKnots};
  next_ = (next_ + 1) % kCapacity;
  if (size_ < kCapacity) ++size_;
}

const RecentSamples::Entry* RecentSamples::lastAtOrAbove(const base::Moment& at, double windowSeconds,
                                                         double minAGLFeet) const {
  // Newest first. Every entry is looked at (not only up to the first one out
  // of the window) so that a source whose clock stepped back cannot hide a
  // qualifying sample; this runs once per touchdown.
  for (std::size_t i = 0; i < size_; ++i) {
    const Entry& e = entries_[(next_ + kCapacity - 1 - i) % kCapacity];
    const double age = base::SecondsBetween(e.At, at);
    if (age < 0 || age > windowSeconds) continue;
    if (e.AGLFeet >= minAGLFeet) return &e;
  }
  return nullptr;
}

LandingFigures landingFigures(const RecentSamples& recent, const Telemetry& touchdown,
                              const Telemetry& previous) {
  const auto* e = recent.lastAtOrAbove(SampleMoment(touchdown), kLandingRateWindowSeconds,
                                       touchdown.AGLFeet + kLandingRateMinHeightFeet);
  if (e == nullptr) return {previous.VerticalSpeedFPM, previous.IndicatedAirspeedKnots};
  return {e->VerticalSpeedFPM, e->IndicatedAirspeedKnots};
}

}  // namespace flight::detail
