// The per-flight event detector: turns consecutive samples into flight events.
//
// Thread safety: none inside; the owner calls it with its own lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "flight/event_builder.h"

namespace flight {

class EventDetector {
 public:
  EventDetector() = default;

  // The new events for one sample, in rule order; phase is only copied into
  // the events.
  std::vector<Event> Update(std::string_view phase, const Telemetry& t);

 private:
  // Implementation state; see events.cpp. May grow as needed.
  std::optional<Telemetry> previous_;
  bool pauseSeen_ = false;
  bool slewSeen_ = false;
  bool overspeedSeen_ = false;
  bool beaconSeen_ = false;
  bool strobeSeen_ = false;
  bool landingLightSeen_ = false;
  bool flapSeen_ = false;
  int64_t stableFlaps_ = 0;
  int64_t pendingFlaps_ = 0;
  int64_t pendingFlapCount_ = 0;
};

inline EventDetector NewEventDetector() { return EventDetector(); }

}  // namespace flight
