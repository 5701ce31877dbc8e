// The JSON of the flight summary and the landing records it carries.

#include "base/json_fields.h"
#include "flight/state_machine.h"

namespace flight {
namespace {

// Each call pairs a JSON key with a member of the record, and the order of the calls is the order
// of the keys in the written text. The tests compare that text exactly, so moving a line changes
// the output even though reading goes by key.
TAVIK_JSON_FIELDS(Runway) {
  v("ident", r.Ident);
  v("latitude", r.Latitude);
  v("longitude", r.Longitude);
  v("heading_deg", r.HeadingDegrees);
  v("length_ft", r.LengthFeet);
  v("width_ft", r.WidthFeet);
}

TAVIK_JSON_FIELDS(ApproachCheckpoint) {
  v("target_agl_ft", r.TargetAGLFeet);
  v("captured_at", r.CapturedAt);
  v("agl_ft", r.AGLFeet);
  v("ias_kt", r.IASKnots);
  v("groundspeed_kt", r.GroundSpeedKnots);
  v("vertical_speed_fpm", r.VerticalSpeedFPM);
  v("heading_deg", r.HeadingDegrees);
  v("flaps_pct", r.FlapsPercent);
  v("gear_down", r.GearDown);
  v("landing_light", r.LandingLight);
  v("status", r.Status);
  v("issues", r.Issues);  // [] when empty, never null
}

// A plain call writes its key even for an empty or zero value, while OmitEmpty drops the key. With
// PlannedRunway empty, runway_heading_deg directly follows runway_ident; with "10" the planned
// runway stands between them.
TAVIK_JSON_FIELDS(RunwayAnalysis) {
  v("runway_ident", r.RunwayIdent);
  v.OmitEmpty("planned_runway", r.PlannedRunway);
  v("runway_heading_deg", r.RunwayHeadingDegrees);
  v("heading_error_deg", r.HeadingErrorDegrees);
  v("threshold_distance_ft", r.ThresholdDistanceFeet);
  v("centerline_offset_ft", r.CenterlineOffsetFeet);
  v("distance_along_ft", r.DistanceAlongFeet);
  v("runway_remaining_ft", r.RunwayRemainingFeet);
  v("touchdown_zone", r.TouchdownZone);
  v("before_threshold", r.BeforeThreshold);
  v("past_runway_end", r.PastRunwayEnd);
  v("runway_mismatch", r.RunwayMismatch);
  v("status", r.Status);
}

TAVIK_JSON_FIELDS(Summary) {
  v("started_at", r.StartedAt);
  v("block_in_at", r.BlockInAt);
  v("airborne_at", r.AirborneAt);
  v("landed_at", r.LandedAt);
  v("flight_seconds", r.FlightSeconds);
  v("airborne_seconds", r.AirborneSeconds);
  v("taxi_out_seconds", r.TaxiOutSeconds);
  v("taxi_in_seconds", r.TaxiInSeconds);
  v("start_fuel_lb", r.StartFuelPounds);
  v("landing_fuel_lb", r.LandingFuelPounds);
  v("end_fuel_lb", r.EndFuelPounds);
  v("fuel_used_lb", r.FuelUsedPounds);
  v("landing_rate_fpm", r.LandingRateFPM);
  v("touchdown_ias_kt", r.TouchdownIASKnots);
  v("touchdown_groundspeed_kt", r.TouchdownGroundSpeedKnots);
  v("touchdown_heading_deg", r.TouchdownHeadingDegrees);
  v("touchdown_flaps_pct", r.TouchdownFlapsPercent);
  v("touchdown_gear_down", r.TouchdownGearDown);
  v("touchdown_landing_light", r.TouchdownLandingLight);
  v("touchdown_distance_nm", r.TouchdownDistanceNM);
  v("max_altitude_ft", r.MaxAltitudeFeet);
  v("max_agl_ft", r.MaxAGLFeet);
  v("max_ias_kt", r.MaxIASKnots);
  v("max_groundspeed_kt", r.MaxGroundSpeedKnots);
  v("max_climb_fpm", r.MaxClimbFPM);
  v("max_descent_fpm", r.MaxDescentFPM);
  v("distance_flown_nm", r.DistanceFlownNM);
  v("bounce_count", r.BounceCount);
  v("highest_bounce_agl_ft", r.HighestBounceAGLFeet);
  v("completion_mode", r.CompletionMode);
  v("completion_reason", r.CompletionReason);
  v("approach_overall", r.ApproachOverall);
  // These four hold records that may be unset, and an unset one leaves no key at all rather than a
  // null. With all four unset, event_count comes straight after approach_overall.
  v.OmitEmpty("approach_1000", r.Approach1000);
  v.OmitEmpty("approach_500", r.Approach500);
  v.OmitEmpty("approach_100", r.Approach100);
  v.OmitEmpty("runway_analysis", r.RunwayAnalysis);
  v("event_count", r.EventCount);
  v("warning_count", r.WarningCount);
  v("advisory_count", r.AdvisoryCount);
}

// Every age is dropped on its own when empty, so a reader has to cope with any subset of the three
// keys.
TAVIK_JSON_FIELDS(MarkAges) {
  v.OmitEmpty("started_ms", r.StartedMS);
  v.OmitEmpty("airborne_ms", r.AirborneMS);
  v.OmitEmpty("landed_ms", r.LandedMS);
}

}  // namespace

// These lines stand outside the unnamed namespace because other source files convert these records
// too. A new record needs both a field list above and a line here.
TAVIK_JSON_RECORD(Runway)
TAVIK_JSON_RECORD(ApproachCheckpoint)
TAVIK_JSON_RECORD(RunwayAnalysis)
TAVIK_JSON_RECORD(Summary)
TAVIK_JSON_RECORD(MarkAges)

}  // namespace flight
