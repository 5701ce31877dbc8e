// Tracking a replayed flight as the core does, and comparing the outcome of
// a source's path with tracking the samples directly. Shared by the replay
// tests of every source.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "flight/event_builder.h"
#include "flight/events.h"
#include "flight/state_machine.h"

namespace replay {

struct Tracked {
  std::vector<flight::Phase> phases;  // each phase once, in order
  std::vector<flight::Event> events;
  flight::Summary summary;
};

// Where the flight goes, as the core hands it to the state machine.
struct Destination {
  double latitude = 0;
  double longitude = 0;
  std::vector<flight::Runway> runways;
  std::string plannedRunway;
};

// What the core's flight loop does with each sample: phase first, then the
// events of that sample in that phase.
class Tracker {
 public:
  explicit Tracker(const Destination& d);
  void Feed(const flight::Telemetry& t);
  Tracked Result();

 private:
  flight::StateMachine machine_;
  flight::EventDetector detector_;
  Tracked out_;
};

Tracked TrackDirectly(const std::vector<flight::Telemetry>& samples, const Destination& destination);

// How far a fractional number under the given JSON key may move on a path.
using Tolerance = std::function<double(const std::string& key, double want)>;
// No movement at all: the path carries numbers unchanged.
double Exact(const std::string& key, double want);
// How far a number may move through X-Plane's 32-bit floats. Positions lose
// up to half a unit in the last place (about 0.2 m at these latitudes), which
// shows in the runway geometry and, summed over thousands of slow taxi steps,
// in the distance flown; everything else keeps better than five significant
// digits.
double XPlaneTolerance(const std::string& key, double want);

// Compares two JSON documents: texts, switches and whole numbers exactly,
// fractional numbers within the tolerance of their key.
void ExpectNear(const base::json::Value& got, const base::json::Value& want, const std::string& path,
                const Tolerance& tolerance, const std::string& key = "");

// Same phases, same events (kind, message, severity, phase, time, snapshot)
// and the same summary.
void ExpectSameTracking(const Tracked& got, const Tracked& want, const Tolerance& tolerance);

}  // namespace replay
