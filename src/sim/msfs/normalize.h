// Turning one SimConnect sample (the 33 values of the data definition, in
// table order) into the shared telemetry record, with the fallbacks that
// aircraft which leave some variables at zero need.
//
// Thread safety: pure functions.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "base/time.h"
#include "flight/event_builder.h"

namespace msfs {

struct Variable {
  std::string_view name;
  std::string_view unit;
};

// The data definition, in the order the values arrive.
inline constexpr std::array<Variable, 33> kVariables = {{
    {"PLANE LATITUDE", "degrees"},
    {"PLANE LONGITUDE", "degrees"},
    {"PLANE ALTITUDE", "feet"},
    {"PLANE ALT ABOVE GROUND", "feet"},
    {"AIRSPEED INDICATED", "knots"},
    {"GROUND VELOCITY", "knots"},
    {"VERTICAL SPEED", "feet per minute"},
    {"PLANE HEADING DEGREES MAGNETIC", "degrees"},
    {"SIM ON GROUND", "bool"},
    {"BRAKE PARKING POSITION", "percent"},
    {"GENERAL ENG COMBUSTION:1", "bool"},
    {"FUEL TOTAL QUANTITY WEIGHT", "pounds"},
    {"FLAPS HANDLE PERCENT", "percent"},
    {"GEAR TOTAL PCT EXTENDED", "percent"},
    {"GEAR CENTER POSITION", "percent"},
    {"GEAR LEFT POSITION", "percent"},
    {"GEAR RIGHT POSITION", "percent"},
    {"GEAR HANDLE POSITION", "bool"},
    {"LIGHT BEACON", "bool"},
    {"LIGHT STROBE", "bool"},
    {"LIGHT LANDING", "bool"},
    {"IS SLEW ACTIVE", "bool"},
    {"RADIO HEIGHT", "feet"},
    {"GROUND ALTITUDE", "feet"},
    {"GEAR IS ON GROUND:0", "bool"},
    {"GEAR IS ON GROUND:1", "bool"},
    {"GEAR IS ON GROUND:2", "bool"},
    {"VELOCITY WORLD X", "feet per second"},
    {"VELOCITY WORLD Y", "feet per second"},
    {"VELOCITY WORLD Z", "feet per second"},
    {"GPS GROUND SPEED", "meters per second"},
    {"AIRSPEED TRUE", "knots"},
    {"GENERAL ENG COMBUSTION:2", "bool"},
}};

// The sample: stamped now (in UTC), titled "MSFS Aircraft", simulator
// "msfs", paused as the source last knew. A value missing from a shorter
// list reads as 0; "non-zero" switches count a value that is not a number
// as on.
namespace detail {
flight::Telemetry normalizeValues(std::span<const double> values, bool paused, base::Time now);
}  // namespace detail

}  // namespace msfs
