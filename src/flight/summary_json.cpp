// The JSON of the flight summary and the landing records it carries.

#include <nlohmann/json.hpp>

#include "flight/state_machine.h"

namespace flight {

void to_json(base::json::Value& j, const Runway& r) {
  j = base::json::Value::object();
  j["ident"] = r.Ident;
  j["latitude"] = r.Latitude;
  j["longitude"] = r.Longitude;
  j["heading_deg"] = r.HeadingDegrees;
  j["length_ft"] = r.LengthFeet;
  j["width_ft"] = r.WidthFeet;
}

void to_json(base::json::Value& j, const ApproachCheckpoint& c) {
  j = base::json::Value::object();
  j["target_agl_ft"] = c.TargetAGLFeet;
  j["captured_at"] = c.CapturedAt;
  j["agl_ft"] = c.AGLFeet;
  j["ias_kt"] = c.IASKnots;
  j["groundspeed_kt"] = c.GroundSpeedKnots;
  j["vertical_speed_fpm"] = c.VerticalSpeedFPM;
  j["heading_deg"] = c.HeadingDegrees;
  j["flaps_pct"] = c.FlapsPercent;
  j["gear_down"] = c.GearDown;
  j["landing_light"] = c.LandingLight;
  j["status"] = c.Status;
  j["issues"] = c.Issues;  // [] when empty, never null
}

void to_json(base::json::Value& j, const RunwayAnalysis& a) {
  j = base::json::Value::object();
  j["runway_ident"] = a.RunwayIdent;
  if (!a.PlannedRunway.empty()) j["planned_runway"] = a.PlannedRunway;
  j["runway_heading_deg"] = a.RunwayHeadingDegrees;
  j["heading_error_deg"] = a.HeadingErrorDegrees;
  j["threshold_distance_ft"] = a.ThresholdDistanceFeet;
  j["centerline_offset_ft"] = a.CenterlineOffsetFeet;
  j["distance_along_ft"] = a.DistanceAlongFeet;
  j["runway_remaining_ft"] = a.RunwayRemainingFeet;
  j["touchdown_zone"] = a.TouchdownZone;
  j["before_threshold"] = a.BeforeThreshold;
  j["past_runway_end"] = a.PastRunwayEnd;
  j["runway_mismatch"] = a.RunwayMismatch;
  j["status"] = a.Status;
}

void to_json(base::json::Value& j, const Summary& s) {
  j = base::json::Value::object();
  j["started_at"] = s.StartedAt;
  j["block_in_at"] = s.BlockInAt;
  j["airborne_at"] = s.AirborneAt;
  j["landed_at"] = s.LandedAt;
  j["flight_seconds"] = s.FlightSeconds;
  j["airborne_seconds"] = s.AirborneSeconds;
  j["taxi_out_seconds"] = s.TaxiOutSeconds;
  j["taxi_in_seconds"] = s.TaxiInSeconds;
  j["start_fuel_lb"] = s.StartFuelPounds;
  j["landing_fuel_lb"] = s.LandingFuelPounds;
  j["end_fuel_lb"] = s.EndFuelPounds;
  j["fuel_used_lb"] = s.FuelUsedPounds;
  j["landing_rate_fpm"] = s.LandingRateFPM;
  j["touchdown_ias_kt"] = s.TouchdownIASKnots;
  j["touchdown_groundspeed_kt"] = s.TouchdownGroundSpeedKnots;
  j["touchdown_heading_deg"] = s.TouchdownHeadingDegrees;
  j["touchdown_flaps_pct"] = s.TouchdownFlapsPercent;
  j["touchdown_gear_down"] = s.TouchdownGearDown;
  j["touchdown_landing_light"] = s.TouchdownLandingLight;
  j["touchdown_distance_nm"] = s.TouchdownDistanceNM;
  j["max_altitude_ft"] = s.MaxAltitudeFeet;
  j["max_agl_ft"] = s.MaxAGLFeet;
  j["max_ias_kt"] = s.MaxIASKnots;
  j["max_groundspeed_kt"] = s.MaxGroundSpeedKnots;
  j["max_climb_fpm"] = s.MaxClimbFPM;
  j["max_descent_fpm"] = s.MaxDescentFPM;
  j["distance_flown_nm"] = s.DistanceFlownNM;
  j["bounce_count"] = s.BounceCount;
  j["highest_bounce_agl_ft"] = s.HighestBounceAGLFeet;
  j["completion_mode"] = s.CompletionMode;
  j["completion_reason"] = s.CompletionReason;
  j["approach_overall"] = s.ApproachOverall;
  if (s.Approach1000) to_json(j["approach_1000"], *s.Approach1000);
  if (s.Approach500) to_json(j["approach_500"], *s.Approach500);
  if (s.Approach100) to_json(j["approach_100"], *s.Approach100);
  if (s.RunwayAnalysis) to_json(j["runway_analysis"], *s.RunwayAnalysis);
  j["event_count"] = s.EventCount;
  j["warning_count"] = s.WarningCount;
  j["advisory_count"] = s.AdvisoryCount;
}

base::Status FromJSON(const base::json::Value& j, Runway& r) {
  base::json::ObjectReader reader(j);
  reader.Read("ident", r.Ident)
      .Read("latitude", r.Latitude)
      .Read("longitude", r.Longitude)
      .Read("heading_deg", r.HeadingDegrees)
      .Read("length_ft", r.LengthFeet)
      .Read("width_ft", r.WidthFeet);
  return reader.Finish();
}

base::Status FromJSON(const base::json::Value& j, ApproachCheckpoint& c) {
  base::json::ObjectReader reader(j);
  reader.Read("target_agl_ft", c.TargetAGLFeet)
      .Read("captured_at", c.CapturedAt)
      .Read("agl_ft", c.AGLFeet)
      .Read("ias_kt", c.IASKnots)
      .Read("groundspeed_kt", c.GroundSpeedKnots)
      .Read("vertical_speed_fpm", c.VerticalSpeedFPM)
      .Read("heading_deg", c.HeadingDegrees)
      .Read("flaps_pct", c.FlapsPercent)
      .Read("gear_down", c.GearDown)
      .Read("landing_light", c.LandingLight)
      .Read("status", c.Status)
      .Read("issues", c.Issues);
  return reader.Finish();
}

base::Status FromJSON(const base::json::Value& j, RunwayAnalysis& a) {
  base::json::ObjectReader reader(j);
  reader.Read("runway_ident", a.RunwayIdent)
      .Read("planned_runway", a.PlannedRunway)
      .Read("runway_heading_deg", a.RunwayHeadingDegrees)
      .Read("heading_error_deg", a.HeadingErrorDegrees)
      .Read("threshold_distance_ft", a.ThresholdDistanceFeet)
      .Read("centerline_offset_ft", a.CenterlineOffsetFeet)
      .Read("distance_along_ft", a.DistanceAlongFeet)
      .Read("runway_remaining_ft", a.RunwayRemainingFeet)
      .Read("touchdown_zone", a.TouchdownZone)
      .Read("before_threshold", a.BeforeThreshold)
      .Read("past_runway_end", a.PastRunwayEnd)
      .Read("runway_mismatch", a.RunwayMismatch)
      .Read("status", a.Status);
  return reader.Finish();
}

base::Status FromJSON(const base::json::Value& j, Summary& s) {
  base::json::ObjectReader reader(j);
  reader.Read("started_at", s.StartedAt)
      .Read("block_in_at", s.BlockInAt)
      .Read("airborne_at", s.AirborneAt)
      .Read("landed_at", s.LandedAt)
      .Read("flight_seconds", s.FlightSeconds)
      .Read("airborne_seconds", s.AirborneSeconds)
      .Read("taxi_out_seconds", s.TaxiOutSeconds)
      .Read("taxi_in_seconds", s.TaxiInSeconds)
      .Read("start_fuel_lb", s.StartFuelPounds)
      .Read("landing_fuel_lb", s.LandingFuelPounds)
      .Read("end_fuel_lb", s.EndFuelPounds)
      .Read("fuel_used_lb", s.FuelUsedPounds)
      .Read("landing_rate_fpm", s.LandingRateFPM)
      .Read("touchdown_ias_kt", s.TouchdownIASKnots)
      .Read("touchdown_groundspeed_kt", s.TouchdownGroundSpeedKnots)
      .Read("touchdown_heading_deg", s.TouchdownHeadingDegrees)
      .Read("touchdown_flaps_pct", s.TouchdownFlapsPercent)
      .Read("touchdown_gear_down", s.TouchdownGearDown)
      .Read("touchdown_landing_light", s.TouchdownLandingLight)
      .Read("touchdown_distance_nm", s.TouchdownDistanceNM)
      .Read("max_altitude_ft", s.MaxAltitudeFeet)
      .Read("max_agl_ft", s.MaxAGLFeet)
      .Read("max_ias_kt", s.MaxIASKnots)
      .Read("max_groundspeed_kt", s.MaxGroundSpeedKnots)
      .Read("max_climb_fpm", s.MaxClimbFPM)
      .Read("max_descent_fpm", s.MaxDescentFPM)
      .Read("distance_flown_nm", s.DistanceFlownNM)
      .Read("bounce_count", s.BounceCount)
      .Read("highest_bounce_agl_ft", s.HighestBounceAGLFeet)
      .Read("completion_mode", s.CompletionMode)
      .Read("completion_reason", s.CompletionReason)
      .Read("approach_overall", s.ApproachOverall)
      .Read("approach_1000", s.Approach1000)
      .Read("approach_500", s.Approach500)
      .Read("approach_100", s.Approach100)
      .Read("runway_analysis", s.RunwayAnalysis)
      .Read("event_count", s.EventCount)
      .Read("warning_count", s.WarningCount)
      .Read("advisory_count", s.AdvisoryCount);
  return reader.Finish();
}

}  // namespace flight
