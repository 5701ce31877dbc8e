#include "fake-airline/input_check.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/time.h"

namespace fakeairline::input {

enum class Type { kString, kBool, kInt, kFloat, kTime, kObject, kList };

enum class Presence {
  kAlways,       // written always, never null
  kNullable,     // written always, null when absent
  kOmitIfEmpty,  // left out when empty or absent, never written empty or null
};

struct Field {
  std::string_view key;
  Type type = Type::kString;
  Presence presence = Presence::kAlways;
  const Record* record = nullptr;            // kObject, and kList of objects
  Type element = Type::kString;              // kList
  bool listMayBeNull = true;                 // an empty list may be written as null
  std::optional<double> min = std::nullopt;  // numbers
  std::optional<double> max = std::nullopt;
  std::vector<std::string_view> allowed = {};  // strings; empty allows any
  bool notEmpty = false;                       // strings
};

struct Record {
  std::vector<Field> fields;
};

namespace {

Field str(std::string_view key) { return Field{.key = key}; }
Field boolean(std::string_view key) { return Field{.key = key, .type = Type::kBool}; }
Field integer(std::string_view key) { return Field{.key = key, .type = Type::kInt}; }
Field number(std::string_view key) { return Field{.key = key, .type = Type::kFloat}; }
Field time(std::string_view key) { return Field{.key = key, .type = Type::kTime}; }
Field nullable(Field f) {
  f.presence = Presence::kNullable;
  return f;
}
Field omitIfEmpty(Field f) {
  f.presence = Presence::kOmitIfEmpty;
  return f;
}
Field ranged(std::string_view key, double min, double max) {
  return Field{.key = key, .type = Type::kFloat, .min = min, .max = max};
}
Field oneOf(std::string_view key, std::vector<std::string_view> allowed) {
  return Field{.key = key, .allowed = std::move(allowed)};
}
Field object(std::string_view key, const Record& r) {
  return Field{.key = key, .type = Type::kObject, .record = &r};
}
Field listOf(std::string_view key, const Record& r) {
  return Field{.key = key, .type = Type::kList, .record = &r, .element = Type::kObject};
}

const std::vector<std::string_view> kPhases = {"idle",    "armed",    "pushback", "taxi_out", "takeoff",
                                               "climb",   "cruise",   "descent",  "approach", "landing",
                                               "taxi_in", "block_in", "review",   "canceled"};
const std::vector<std::string_view> kEventKinds = {
    "parking_brake", "engine",          "gear",     "airborne", "touchdown",       "hard_landing",
    "flaps",         "overspeed",       "pause",    "slew",     "airborne_refuel", "lighting_advisory",
    "flap_advisory", "manual_override", "diversion"};

// The ten numbers a sample and an event snapshot carry, with the ranges the
// client clamps them into before an upload.
Field latitude() { return ranged("latitude", -90, 90); }
Field longitude() { return ranged("longitude", -180, 180); }
Field altitude() { return ranged("altitude_ft", -2500, 100000); }
Field agl() { return ranged("agl_ft", -2500, 100000); }
Field ias() { return ranged("ias_kt", 0, 1500); }
Field groundspeed() { return ranged("groundspeed_kt", 0, 1500); }
Field verticalSpeed() { return ranged("vertical_speed_fpm", -20000, 20000); }
Field heading() { return ranged("heading_deg", 0, 360); }
Field fuel() { return ranged("fuel_lb", 0, 10000000); }
Field flaps() { return ranged("flaps_pct", 0, 100); }

const Record kFareItem{{
    integer("fare_id"),
    str("code"),
    str("name"),
    str("type"),
    integer("type_id"),
    integer("count"),
    integer("capacity"),
    nullable(number("price")),
    nullable(number("cost")),
    nullable(number("revenue")),
    nullable(number("operating_cost")),
    nullable(number("net")),
    number("load_factor"),
    str("pricing_status"),
}};

const Record kFareSnapshot{{
    boolean("available"),
    str("source"),
    str("currency"),
    number("target_load_factor"),
    number("base_load_factor"),
    number("load_factor_variance"),
    integer("passenger_count"),
    integer("passenger_capacity"),
    number("passenger_load_factor"),
    integer("cargo_count"),
    integer("cargo_capacity"),
    number("cargo_load_factor"),
    nullable(number("projected_revenue")),
    nullable(number("projected_fare_cost")),
    nullable(number("projected_net")),
    listOf("fares", kFareItem),
    str("message"),
}};

const Record kFlightOption{{
    str("id"),
    str("bid_id"),
    str("source"),
    str("callsign"),
    str("flight_number"),
    str("airline_icao"),
    str("departure"),
    str("departure_name"),
    number("departure_latitude"),
    number("departure_longitude"),
    str("arrival"),
    str("arrival_name"),
    number("arrival_latitude"),
    number("arrival_longitude"),
    str("alternate"),
    str("alternate_name"),
    str("aircraft"),
    str("aircraft_id"),
    str("website_aircraft_id"),
    str("website_aircraft_registration"),
    str("website_aircraft_type"),
    nullable(boolean("website_aircraft_valid")),
    str("website_aircraft_warning"),
    str("aircraft_type"),
    str("aircraft_name"),
    str("route"),
    integer("flight_time_minutes"),
    number("distance_nm"),
    object("fare_snapshot", kFareSnapshot),
}};

const Record kTelemetry{{
    time("timestamp"),
    latitude(),
    longitude(),
    altitude(),
    agl(),
    ias(),
    groundspeed(),
    verticalSpeed(),
    heading(),
    boolean("on_ground"),
    boolean("parking_brake"),
    boolean("engine_running"),
    fuel(),
    flaps(),
    boolean("gear_down"),
    boolean("beacon_light"),
    boolean("strobe_light"),
    boolean("landing_light"),
    boolean("paused"),
    boolean("slew"),
    str("aircraft_title"),
    str("simulator"),
}};

const Record kEventSnapshot{{
    latitude(),
    longitude(),
    heading(),
    altitude(),
    agl(),
    ias(),
    groundspeed(),
    verticalSpeed(),
    fuel(),
    flaps(),
    boolean("gear_down"),
    boolean("on_ground"),
    boolean("parking_brake"),
    boolean("engine_running"),
}};

const Record kEvent{{
    Field{.key = "id", .notEmpty = true},
    oneOf("kind", kEventKinds),
    str("message"),
    oneOf("severity", {"info", "warning", "advisory"}),
    time("timestamp"),
    omitIfEmpty(oneOf("phase", kPhases)),
    omitIfEmpty(object("snapshot", kEventSnapshot)),
    omitIfEmpty(str("diversion_airport")),
    omitIfEmpty(str("diversion_reason")),
}};

const Record kApproachCheckpoint{{
    integer("target_agl_ft"),
    time("captured_at"),
    number("agl_ft"),
    number("ias_kt"),
    number("groundspeed_kt"),
    number("vertical_speed_fpm"),
    number("heading_deg"),
    number("flaps_pct"),
    boolean("gear_down"),
    boolean("landing_light"),
    oneOf("status", {"stable", "attention"}),
    Field{.key = "issues", .type = Type::kList, .element = Type::kString, .listMayBeNull = false},
}};

const Record kRunwayAnalysis{{
    str("runway_ident"),
    omitIfEmpty(str("planned_runway")),
    number("runway_heading_deg"),
    number("heading_error_deg"),
    number("threshold_distance_ft"),
    number("centerline_offset_ft"),
    number("distance_along_ft"),
    number("runway_remaining_ft"),
    boolean("touchdown_zone"),
    boolean("before_threshold"),
    boolean("past_runway_end"),
    boolean("runway_mismatch"),
    oneOf("status", {"before_threshold", "past_runway_end", "off_centerline", "on_runway"}),
}};

const Record kSummary{{
    time("started_at"),
    time("block_in_at"),
    time("airborne_at"),
    time("landed_at"),
    integer("flight_seconds"),
    integer("airborne_seconds"),
    integer("taxi_out_seconds"),
    integer("taxi_in_seconds"),
    number("start_fuel_lb"),
    number("landing_fuel_lb"),
    number("end_fuel_lb"),
    number("fuel_used_lb"),
    number("landing_rate_fpm"),
    number("touchdown_ias_kt"),
    number("touchdown_groundspeed_kt"),
    number("touchdown_heading_deg"),
    number("touchdown_flaps_pct"),
    boolean("touchdown_gear_down"),
    boolean("touchdown_landing_light"),
    number("touchdown_distance_nm"),
    number("max_altitude_ft"),
    number("max_agl_ft"),
    number("max_ias_kt"),
    number("max_groundspeed_kt"),
    number("max_climb_fpm"),
    number("max_descent_fpm"),
    number("distance_flown_nm"),
    integer("bounce_count"),
    number("highest_bounce_agl_ft"),
    oneOf("completion_mode", {"", "automatic", "manual"}),
    str("completion_reason"),
    oneOf("approach_overall", {"", "not_recorded", "stable", "attention"}),
    omitIfEmpty(object("approach_1000", kApproachCheckpoint)),
    omitIfEmpty(object("approach_500", kApproachCheckpoint)),
    omitIfEmpty(object("approach_100", kApproachCheckpoint)),
    omitIfEmpty(object("runway_analysis", kRunwayAnalysis)),
    integer("event_count"),
    integer("warning_count"),
    integer("advisory_count"),
}};

constexpr size_t kMaxProblems = 50;

const char* typeName(const base::json::Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "an integer";
    case nlohmann::json::value_t::number_float:
      return "a number with a fraction";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "an unknown value";
  }
}

class Checker {
 public:
  std::vector<Problem> problems;

  void add(const std::string& path, std::string text) {
    if (problems.size() < kMaxProblems) problems.push_back({path.empty() ? "(body)" : path, std::move(text)});
  }

  static std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  void record(const base::json::Value& v, const Record& r, const std::string& path) {
    if (!v.is_object()) {
      add(path, fmt::format("must be an object, not {}", typeName(v)));
      return;
    }
    // The record's own keys first, in its order, then the keys it lacks.
    for (const Field& f : r.fields) {
      const std::string at = join(path, f.key);
      auto it = v.find(std::string(f.key));
      if (it == v.end()) {
        if (f.presence != Presence::kOmitIfEmpty) add(at, "is required");
        continue;
      }
      field(*it, f, at);
    }
    for (const auto& [key, value] : v.items()) {
      const bool known =
          std::any_of(r.fields.begin(), r.fields.end(), [&](const Field& f) { return f.key == key; });
      if (!known) add(join(path, key), "is not a key of this record");
    }
  }

  void field(const base::json::Value& v, const Field& f, const std::string& at) {
    if (v.is_null()) {
      if (f.presence == Presence::kNullable) return;
      if (f.type == Type::kList && f.listMayBeNull && f.presence == Presence::kAlways) return;
      add(at, f.presence == Presence::kOmitIfEmpty ? "must be left out instead of written as null"
                                                   : "must not be null");
      return;
    }
    if (f.presence == Presence::kOmitIfEmpty && v.is_string() && v.get_ref<const std::string&>().empty()) {
      add(at, "must be left out when empty");
      return;
    }
    value(v, f, f.type, at);
  }

  void value(const base::json::Value& v, const Field& f, Type type, const std::string& at) {
    switch (type) {
      case Type::kString:
        if (!v.is_string()) return add(at, fmt::format("must be a string, not {}", typeName(v)));
        if (f.notEmpty && v.get_ref<const std::string&>().empty()) return add(at, "must not be empty");
        if (!f.allowed.empty() && std::find(f.allowed.begin(), f.allowed.end(),
                                            v.get_ref<const std::string&>()) == f.allowed.end()) {
          return add(at, fmt::format("has the unknown value \"{}\"", v.get_ref<const std::string&>()));
        }
        return;
      case Type::kBool:
        if (!v.is_boolean()) add(at, fmt::format("must be a boolean, not {}", typeName(v)));
        return;
      case Type::kInt:
        if (!v.is_number_integer()) add(at, fmt::format("must be an integer, not {}", typeName(v)));
        return;
      case Type::kFloat: {
        if (!v.is_number()) return add(at, fmt::format("must be a number, not {}", typeName(v)));
        const double d = v.get<double>();
        if ((f.min && d < *f.min) || (f.max && d > *f.max)) {
          add(at,
              fmt::format("is out of range ({} to {})", f.min.value_or(-INFINITY), f.max.value_or(INFINITY)));
        }
        return;
      }
      case Type::kTime: {
        if (!v.is_string()) return add(at, fmt::format("must be an RFC 3339 time, not {}", typeName(v)));
        auto t = base::Time::ParseRFC3339(v.get_ref<const std::string&>());
        if (!t) add(at, fmt::format("is not an RFC 3339 time: {}", t.error().Text()));
        return;
      }
      case Type::kObject:
        record(v, *f.record, at);
        return;
      case Type::kList: {
        if (!v.is_array()) return add(at, fmt::format("must be an array, not {}", typeName(v)));
        Field element = f;
        element.min.reset();
        element.max.reset();
        for (size_t i = 0; i < v.size(); ++i) {
          const std::string itemPath = fmt::format("{}[{}]", at, i);
          if (f.element == Type::kObject) {
            record(v[i], *f.record, itemPath);
          } else {
            value(v[i], element, f.element, itemPath);
          }
        }
        return;
      }
    }
  }
};

}  // namespace

const Record kLoginRequest{{Field{.key = "email", .notEmpty = true},
                            Field{.key = "password", .notEmpty = true}, boolean("remember_me")}};
const Record kEmptyBody{{}};
const Record kFlightIDBody{{Field{.key = "flight_id", .notEmpty = true}}};
const Record kAircraftIDBody{{Field{.key = "aircraft_id", .notEmpty = true}}};
const Record kSimBriefIDBody{{str("simbrief_pilot_id")}};
const Record kPresenceReport{{
    str("client_version"),
    str("simulator"),
    str("discord_status"),
    integer("pending_telemetry"),
    integer("pending_events"),
    integer("api_latency_ms"),
}};
const Record kStartSessionRequest{{
    object("flight", kFlightOption),
    Field{.key = "simulator", .allowed = {"msfs", "xplane"}},
}};
const Record kTelemetryUpload{{oneOf("phase", kPhases), object("telemetry", kTelemetry)}};
const Record kEventUpload{{object("event", kEvent)}};
const Record kFinishRequest{{object("summary", kSummary)}};
const Record kSubmitRequest{{str("comments")}};

std::vector<Problem> Check(const base::json::Value& value, const Record& record) {
  Checker c;
  c.record(value, record, "");
  return std::move(c.problems);
}

bool KnownPhase(std::string_view phase) {
  return std::find(kPhases.begin(), kPhases.end(), phase) != kPhases.end();
}

bool AirportCode(std::string_view text) {
  return text.size() == 4 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

}  // namespace fakeairline::input
