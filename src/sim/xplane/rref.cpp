#include "sim/xplane/rref.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/text.h"
#include "sim/sim.h"

namespace xplane {
namespace {

constexpr size_t kHeaderSize = 5;
constexpr size_t kPairSize = 8;
constexpr size_t kPathField = 400;

constexpr double kFeetPerMetre = 3.280839895;
constexpr double kKnotsPerMetrePerSecond = 1.943844492;
constexpr double kFeetPerMinutePerMetrePerSecond = 196.8503937;
constexpr double kPoundsPerKilogram = 2.204622622;

void PutInt32(uint8_t* out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  out[0] = static_cast<uint8_t>(u);
  out[1] = static_cast<uint8_t>(u >> 8);
  out[2] = static_cast<uint8_t>(u >> 16);
  out[3] = static_cast<uint8_t>(u >> 24);
}

uint32_t GetUint32(const char* in) {
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

bool Switch(float v) { return v > 0.5f; }

}  // namespace

Subscription BuildSubscription(int32_t frequency, int32_t index, std::string_view path) {
  Subscription out{};  // zero-filled: the path's padding
  std::memcpy(out.data(), "RREF", 4);
  PutInt32(out.data() + 5, frequency);
  PutInt32(out.data() + 9, index);
  const size_t n = std::min(path.size(), kPathField - 1);
  std::memcpy(out.data() + 13, path.data(), n);
  return out;
}

base::Result<RREFTable> DecodeRREFOPacket(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return base::Fail("invalid X-Plane RREF packet");
  const std::string_view header = bytes.substr(0, kHeaderSize);
  if (header != "RREF," && header != "RREFO") {
    return base::Fail("invalid X-Plane RREF packet header " + base::Quote(header));
  }
  const std::string_view payload = bytes.substr(kHeaderSize);
  if (payload.size() % kPairSize != 0) return base::Fail("invalid X-Plane RREFO payload length");

  RREFTable table;
  table.reserve(payload.size() / kPairSize);
  for (size_t at = 0; at < payload.size(); at += kPairSize) {
    table.push_back({static_cast<int32_t>(GetUint32(payload.data() + at)),
                     std::bit_cast<float>(GetUint32(payload.data() + at + 4))});
  }
  // One entry per index, the later pair winning: a stable sort keeps repeated
  // indexes in arrival order, so the last of each run is the one to keep.
  std::stable_sort(table.begin(), table.end(),
                   [](const DatarefValue& a, const DatarefValue& b) { return a.index < b.index; });
  size_t kept = 0;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i + 1 < table.size() && table[i + 1].index == table[i].index) continue;
    table[kept++] = table[i];
  }
  table.resize(kept);
  return table;
}

void MergeSubscribed(LatestValues& latest, const RREFTable& table) {
  for (const DatarefValue& v : table) {
    if (v.index >= 1 && v.index <= static_cast<int32_t>(latest.size())) latest[v.index - 1] = v.value;
  }
}

flight::Telemetry normalize(const LatestValues& latest, base::Time now) {
  auto at = [&](int32_t index) { return latest[index - 1]; };
  auto wide = [&](int32_t index) { return static_cast<double>(at(index)); };
  flight::Telemetry t;
  t.Timestamp = now.UTC();
  t.Latitude = wide(1);
  t.Longitude = wide(2);
  t.AltitudeFeet = wide(3) * kFeetPerMetre;
  t.AGLFeet = wide(4) * kFeetPerMetre;
  t.IndicatedAirspeedKnots = wide(5);
  t.GroundSpeedKnots = wide(6) * kKnotsPerMetrePerSecond;
  t.VerticalSpeedFPM = wide(7) * kFeetPerMinutePerMetrePerSecond;
  t.HeadingDegrees = wide(8);
  t.OnGround = Switch(at(9));
  t.ParkingBrake = Switch(at(10));
  t.EngineRunning = Switch(at(11));
  t.FuelPounds = wide(12) * kPoundsPerKilogram;
  t.FlapsPercent = wide(13) * 100;
  t.GearDown = at(14) > 0.9f;
  t.Paused = Switch(at(15));
  t.BeaconLight = Switch(at(16));
  t.StrobeLight = Switch(at(17));
  t.LandingLight = Switch(at(18));
  t.Slew = false;
  t.AircraftTitle = std::string(kAircraftTitle);
  t.Simulator = std::string(sim::kXPlane);
  return t;
}

}  // namespace xplane
