// The JSON of the flight summary and the landing records it carries.

#include <nlohmann/json.hpp>

#include "flight/json_object.h"
#include "flight/state_machine.h"

namespace flight {

void to_json(base::json::Value& j, const Runway& r) {
  detail::JSONObject& o = detail::newJSONObject(j, 6);
  o.emplace_back("ident", r.Ident);
  o.emplace_back("latitude", r.Latitude);
  o.emplace_back("longitude", r.Longitude);
  o.emplace_back("heading_deg", r.HeadingDegrees);
  o.emplace_back("length_ft", r.LengthFeet);
  o.emplace_back("width_ft", r.WidthFeet);
}

void to_json(base::json::Value& j, const ApproachCheckpoint& c) {
  detail::JSONObject& o = detail::newJSONObject(j, 12);
  o.emplace_back("target_agl_ft", c.TargetAGLFeet);
  o.emplace_back("captured_at", c.CapturedAt);
  o.emplace_back("agl_ft", c.AGLFeet);
  o.emplace_back("ias_kt", c.IASKnots);
  o.emplace_back("groundspeed_kt", c.GroundSpeedKnots);
  o.emplace_back("vertical_speed_fpm", c.VerticalSpeedFPM);
  o.emplace_back("heading_deg", c.HeadingDegrees);
  o.emplace_back("flaps_pct", c.FlapsPercent);
  o.emplace_back("gear_down", c.GearDown);
  o.emplace_back("landing_light", c.LandingLight);
  o.emplace_back("status", c.Status);
  o.emplace_back("issues", c.Issues);  // [] when empty, never null
}

void to_json(base::json::Value& j, const RunwayAnalysis& a) {
  detail::JSONObject& o = detail::newJSONObject(j, 13);
  o.emplace_back("runway_ident", a.RunwayIdent);
  if (!a.PlannedRunway.empty()) o.emplace_back("planned_runway", a.PlannedRunway);
  o.emplace_back("runway_heading_deg", a.RunwayHeadingDegrees);
  o.emplace_back("heading_error_deg", a.HeadingErrorDegrees);
  o.emplace_back("threshold_distance_ft", a.ThresholdDistanceFeet);
  o.emplace_back("centerline_offset_ft", a.CenterlineOffsetFeet);
  o.emplace_back("distance_along_ft", a.DistanceAlongFeet);
  o.emplace_back("runway_remaining_ft", a.RunwayRemainingFeet);
  o.emplace_back("touchdown_zone", a.TouchdownZone);
  o.emplace_back("before_threshold", a.BeforeThreshold);
  o.emplace_back("past_runway_end", a.PastRunwayEnd);
  o.emplace_back("runway_mismatch", a.RunwayMismatch);
  o.emplace_back("status", a.Status);
}

void to_json(base::json::Value& j, const Summary& s) {
  detail::JSONObject& o = detail::newJSONObject(j, 39);
  o.emplace_back("started_at", s.StartedAt);
  o.emplace_back("block_in_at", s.BlockInAt);
  o.emplace_back("airborne_at", s.AirborneAt);
  o.emplace_back("landed_at", s.LandedAt);
  o.emplace_back("flight_seconds", s.FlightSeconds);
  o.emplace_back("airborne_seconds", s.AirborneSeconds);
  o.emplace_back("taxi_out_seconds", s.TaxiOutSeconds);
  o.emplace_back("taxi_in_seconds", s.TaxiInSeconds);
  o.emplace_back("start_fuel_lb", s.StartFuelPounds);
  o.emplace_back("landing_fuel_lb", s.LandingFuelPounds);
  o.emplace_back("end_fuel_lb", s.EndFuelPounds);
  o.emplace_back("fuel_used_lb", s.FuelUsedPounds);
  o.emplace_back("landing_rate_fpm", s.LandingRateFPM);
  o.emplace_back("touchdown_ias_kt", s.TouchdownIASKnots);
  o.emplace_back("touchdown_groundspeed_kt", s.TouchdownGroundSpeedKnots);
  o.emplace_back("touchdown_heading_deg", s.TouchdownHeadingDegrees);
  o.emplace_back("touchdown_flaps_pct", s.TouchdownFlapsPercent);
  o.emplace_back("touchdown_gear_down", s.TouchdownGearDown);
  o.emplace_back("touchdown_landing_light", s.TouchdownLandingLight);
  o.emplace_back("touchdown_distance_nm", s.TouchdownDistanceNM);
  o.emplace_back("max_altitude_ft", s.MaxAltitudeFeet);
  o.emplace_back("max_agl_ft", s.MaxAGLFeet);
  o.emplace_back("max_ias_kt", s.MaxIASKnots);
  o.emplace_back("max_groundspeed_kt", s.MaxGroundSpeedKnots);
  o.emplace_back("max_climb_fpm", s.MaxClimbFPM);
  o.emplace_back("max_descent_fpm", s.MaxDescentFPM);
  o.emplace_back("distance_flown_nm", s.DistanceFlownNM);
  o.emplace_back("bounce_count", s.BounceCount);
  o.emplace_back("highest_bounce_agl_ft", s.HighestBounceAGLFeet);
  o.emplace_back("completion_mode", s.CompletionMode);
  o.emplace_back("completion_reason", s.CompletionReason);
  o.emplace_back("approach_overall", s.ApproachOverall);
  if (s.Approach1000) o.emplace_back("approach_1000", *s.Approach1000);
  if (s.Approach500) o.emplace_back("approach_500", *s.Approach500);
  if (s.Approach100) o.emplace_back("approach_100", *s.Approach100);
  if (s.RunwayAnalysis) o.emplace_back("runway_analysis", *s.RunwayAnalysis);
  o.emplace_back("event_count", s.EventCount);
  o.emplace_back("warning_count", s.WarningCount);
  o.emplace_back("advisory_count", s.AdvisoryCount);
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
