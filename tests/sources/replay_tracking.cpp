/*
 * Feeds samples through the state machine and then the event detector, gathers phases, events and
 * the summary, and compares two such outcomes. The samples taken directly give the wanted outcome;
 * a source's path gives the other. Snapshots and summaries are compared as JSON trees, where the
 * tolerance function is asked for each fractional number by its key.
 */
#include "replay_tracking.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>

namespace replay {

// The starting phase is recorded here, so Feed can compare with the last entry without checking
// for an empty list.
Tracker::Tracker(const Destination& d) {
  machine_.SetDestination(d.latitude, d.longitude);
  machine_.SetRunways(d.runways);
  machine_.SetPlannedRunway(d.plannedRunway);
  machine_.Arm();
  out_.phases.push_back(machine_.Phase());
}

void Tracker::Feed(const flight::Telemetry& t) {
  const flight::Phase phase = machine_.Update(t);
  if (phase != out_.phases.back()) out_.phases.push_back(phase);
  for (flight::Event& e : detector_.Update(phase, t)) out_.events.push_back(std::move(e));
}

Tracked Tracker::Result() {
  // The summary is taken from the machine at this moment, so samples fed later need another call
  // to show in it.
  out_.summary = machine_.Summary();
  return out_;
}

Tracked TrackDirectly(const std::vector<flight::Telemetry>& samples, const Destination& destination) {
  Tracker tracker(destination);
  for (const flight::Telemetry& t : samples) tracker.Feed(t);
  return tracker.Result();
}

double Exact(const std::string&, double) { return 0; }

double XPlaneTolerance(const std::string& key, double want) {
  static const std::map<std::string, double> absolute = {
      {"distance_flown_nm", 0.05},      {"touchdown_distance_nm", 0.001},
      {"threshold_distance_ft", 3},     {"centerline_offset_ft", 3},
      {"distance_along_ft", 3},         {"runway_remaining_ft", 3},
      {"heading_error_deg", 0.05},      {"latitude", 1e-5},
      {"longitude", 1e-5},
  };
  if (auto it = absolute.find(key); it != absolute.end()) return it->second;
  // The allowance is relative but never below 1e-5: a wanted 1400 may be off by 0.014, a wanted
  // 0.2 by 0.00001.
  return 1e-5 * std::max(1.0, std::fabs(want));
}

void ExpectNear(const base::json::Value& got, const base::json::Value& want, const std::string& path,
                const Tolerance& tolerance, const std::string& key) {
  if (want.is_object()) {
    ASSERT_TRUE(got.is_object()) << path;
    EXPECT_EQ(got.size(), want.size()) << path << ": " << got.dump() << " vs " << want.dump();
    // With equal sizes, finding every wanted key also rules out extra ones.
    for (const auto& [k, v] : want.items()) {
      ASSERT_TRUE(got.contains(k)) << path << "." << k << " missing";
      ExpectNear(got.at(k), v, path + "." + k, tolerance, k);
    }
  } else if (want.is_array()) {
    ASSERT_TRUE(got.is_array()) << path;
    ASSERT_EQ(got.size(), want.size()) << path;
    for (size_t i = 0; i < want.size(); ++i) {
      // Elements keep the array's own key, so numbers in a list get the tolerance of the field
      // that holds it.
      ExpectNear(got[i], want[i], path + "[" + std::to_string(i) + "]", tolerance, key);
    }
  } else if (want.is_number_float() || got.is_number_float()) {
    ASSERT_TRUE(got.is_number()) << path;
    const double w = want.get<double>();
    EXPECT_NEAR(got.get<double>(), w, tolerance(key, w)) << path;
  } else {
    EXPECT_EQ(got, want) << path;
  }
}

void ExpectSameTracking(const Tracked& got, const Tracked& want, const Tolerance& tolerance) {
  EXPECT_EQ(got.phases, want.phases);
  // The loop below indexes both lists, so a differing count ends the comparison here.
  ASSERT_EQ(got.events.size(), want.events.size());
  for (size_t i = 0; i < want.events.size(); ++i) {
    const flight::Event& g = got.events[i];
    const flight::Event& w = want.events[i];
    SCOPED_TRACE("event " + std::to_string(i) + " " + w.Kind + ": " + w.Message);
    EXPECT_EQ(g.Kind, w.Kind);
    EXPECT_EQ(g.Message, w.Message);
    EXPECT_EQ(g.Severity, w.Severity);
    EXPECT_EQ(g.Phase, w.Phase);
    EXPECT_EQ(g.Timestamp, w.Timestamp);
    ASSERT_EQ(g.Snapshot.has_value(), w.Snapshot.has_value());
    if (w.Snapshot) {
      base::json::Value gj, wj;
      to_json(gj, *g.Snapshot);
      to_json(wj, *w.Snapshot);
      ExpectNear(gj, wj, "snapshot", tolerance);
    }
  }
  base::json::Value gs, ws;
  to_json(gs, got.summary);
  to_json(ws, want.summary);
  ExpectNear(gs, ws, "summary", tolerance);
}

}  // namespace replay
