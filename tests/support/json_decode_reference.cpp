#include "support/json_decode_reference.h"

#include <array>
#include <optional>
#include <vector>

#include "base/json_fields.h"
#include "flight/event_builder.h"
#include "flight/state_machine.h"

namespace support::probe {

struct Leg {
  std::string From;
  double Miles = 0;
  int64_t Stops = 0;
  friend bool operator==(const Leg&, const Leg&) = default;
};

// A record with its own reader, read from a Value of its part of the text.
struct Corner {
  int32_t X = 0;
  int32_t Y = 0;
  friend bool operator==(const Corner&, const Corner&) = default;
};

struct Gate {
  bool Open = false;  // required
  std::string Name;
  friend bool operator==(const Gate&, const Gate&) = default;
};

// Far larger than the "{}" it can be read from.
struct Heavy {
  double W = 0;
  std::array<double, 63> Padding{};
  friend bool operator==(const Heavy&, const Heavy&) = default;
};

struct Probe {
  std::string Name;
  bool Done = false;
  int32_t Count = 0;
  int64_t ID = 0;
  uint64_t Serial = 0;
  double Fuel = 0;
  base::Time At;
  std::optional<double> Price;
  std::optional<Leg> First;
  std::vector<Leg> Legs;
  std::vector<std::string> Tags;
  std::vector<std::vector<int64_t>> Grid;
  base::json::Value Extra;
  Leg Home;
  Corner Spot;
  std::vector<Corner> Spots;
  std::optional<Gate> Door;
  std::vector<Heavy> Crates;
  std::string Note;
  friend bool operator==(const Probe& a, const Probe& b) = default;
};

// A record whose keys are all required.
struct Pass {
  std::string Name;
  int64_t Count = 0;
  friend bool operator==(const Pass&, const Pass&) = default;
};

TAVIK_JSON_DECLARE(Leg);
TAVIK_JSON_DECLARE(Gate);
TAVIK_JSON_DECLARE(Heavy);
TAVIK_JSON_DECLARE(Probe);
TAVIK_JSON_DECLARE(Pass);

base::Status FromJSON(const base::json::Value& j, Corner& c) {
  return base::json::ObjectReader(j).Read("x", c.X).Read("y", c.Y).Finish();
}
void to_json(base::json::Value& j, const Corner& c) { j = base::json::Value{{"x", c.X}, {"y", c.Y}}; }

namespace {
TAVIK_JSON_FIELDS(Leg) {
  v("from", r.From);
  v("miles", r.Miles);
  v("stops", r.Stops);
}
TAVIK_JSON_FIELDS(Gate) {
  v.Required("open", r.Open);
  v("name", r.Name);
}
TAVIK_JSON_FIELDS(Heavy) { v("w", r.W); }
TAVIK_JSON_FIELDS(Probe) {
  v("name", r.Name);
  v("done", r.Done);
  v("count", r.Count);
  v("id", r.ID);
  v("serial", r.Serial);
  v("fuel", r.Fuel);
  v("at", r.At);
  v("price", r.Price);
  v("first", r.First);
  v("legs", r.Legs);
  v("tags", r.Tags);
  v("grid", r.Grid);
  v("extra", r.Extra);
  v("home", r.Home);
  v("corner", r.Spot);
  v("corners", r.Spots);
  v("gate", r.Door);
  v("heavy", r.Crates);
  v.OmitEmpty("note", r.Note);
}
TAVIK_JSON_FIELDS(Pass) {
  v.Required("name", r.Name);
  v.Required("count", r.Count);
}
}  // namespace

TAVIK_JSON_RECORD(Leg)
TAVIK_JSON_RECORD(Gate)
TAVIK_JSON_RECORD(Heavy)
TAVIK_JSON_RECORD(Probe)
TAVIK_JSON_RECORD(Pass)

}  // namespace support::probe

namespace support {

std::string ProbeText() {
  probe::Probe p;
  p.Name = "a<b \u00e9";
  p.Done = true;
  p.Count = -3;
  p.ID = 1234567890123;
  p.Serial = 18446744073709551615u;
  p.Fuel = 1234.5;
  p.At = base::Time::ParseRFC3339("2024-06-01T12:00:00.5+02:00").value();
  p.Price = 9.75;
  p.First = probe::Leg{"EDDF", 12.5, 1};
  p.Legs = {probe::Leg{"BIKF", 1036.4, 0}, probe::Leg{"EGLL", 0, 2}};
  p.Tags = {"x", "y"};
  p.Grid = {{1, 2}, {}, {3}};
  p.Extra = base::json::Value{{"k", base::json::Value::array({1, "two", nullptr})}};
  p.Home = probe::Leg{"LOWW", 3, 4};
  p.Spot = probe::Corner{5, -6};
  p.Spots = {probe::Corner{1, 2}};
  p.Door = probe::Gate{true, "B12"};
  p.Crates = {probe::Heavy{}, probe::Heavy{}};
  p.Crates[1].W = 2;
  p.Note = "kept";
  return base::json::Encode(p);
}

std::string CompareDecode(std::string_view text) {
  std::string diff;
  auto check = [&](std::string found) {
    if (diff.empty()) diff = std::move(found);
  };
  check(CompareDecodeOf<probe::Probe>(text, "probe"));
  check(CompareDecodeOf<std::vector<probe::Probe>>(text, "probe list"));
  check(CompareDecodeOf<std::optional<probe::Probe>>(text, "optional probe"));
  check(CompareDecodeOf<probe::Pass>(text, "pass"));
  check(CompareDecodeOf<std::vector<probe::Pass>>(text, "pass list"));
  check(CompareDecodeOf<std::vector<probe::Heavy>>(text, "heavy list"));
  check(CompareDecodeOf<std::vector<std::vector<int64_t>>>(text, "grid"));
  check(CompareDecodeOf<probe::Corner>(text, "corner"));
  check(CompareDecodeOf<flight::Telemetry>(text, "telemetry"));
  check(CompareDecodeOf<std::vector<flight::Event>>(text, "events"));
  check(CompareDecodeOf<flight::Summary>(text, "summary"));
  return diff;
}

}  // namespace support
