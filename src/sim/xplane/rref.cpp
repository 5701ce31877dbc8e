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

void putInt32(uint8_t* out, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  out[0] = static_cast<uint8_t>(u);
  out[1] = static_cast<uint8_t>(u >> 8);
  out[2] = static_cast<uint8_t>(u >> 16);
  out[3] = static_cast<uint8_t>(u >> 24);
}

uint32_t getUint32(const char* in) {
  const auto* b = reinterpret_cast<const unsigned char*>(in);
  return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
         static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
}

bool switchedOn(float v) { return v > 0.5f; }

}  // namespace

Subscription BuildSubscription(int32_t frequency, int32_t index, std::string_view path) {
  Subscription out{};  // zero-filled: the path's padding
  std::memcpy(out.data(), "RREF", 4);
  putInt32(out.data() + 5, frequency);
  putInt32(out.data() + 9, index);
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

  // One entry per index, in index order, the later of repeated pairs
  // winning: sort on (index, position in the datagram), then let each pair
  // overwrite an equal index before it.
  const size_t count = payload.size() / kPairSize;
  std::vector<uint64_t> order(count);
  for (size_t i = 0; i < count; ++i) {
    const uint32_t biased = getUint32(payload.data() + i * kPairSize) ^ 0x80000000u;  // signed order
    order[i] = static_cast<uint64_t>(biased) << 32 | i;
  }
  std::sort(order.begin(), order.end());
  RREFTable table;
  table.reserve(count);
  for (const uint64_t key : order) {
    const char* pair = payload.data() + (key & 0xffffffffu) * kPairSize;
    const DatarefValue v{static_cast<int32_t>(getUint32(pair)), std::bit_cast<float>(getUint32(pair + 4))};
    if (!table.empty() && table.back().index == v.index) {
      table.back().value = v.value;
    } else {
      table.push_back(v);
    }
  }
  return table;
}

void MergeSubscribed(LatestValues& latest, const RREFTable& table) {
  for (const DatarefValue& v : table) {
    if (v.index >= 1 && v.index <= static_cast<int32_t>(latest.size())) latest[v.index - 1] = v.value;
  }
}

flight::Telemetry Normalize(const LatestValues& latest, base::Time now) {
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
  t.OnGround = switchedOn(at(9));
  t.ParkingBrake = switchedOn(at(10));
  t.EngineRunning = switchedOn(at(11));
  t.FuelPounds = wide(12) * kPoundsPerKilogram;
  t.FlapsPercent = wide(13) * 100;
  t.GearDown = at(14) > 0.9f;
  t.Paused = switchedOn(at(15));
  t.BeaconLight = switchedOn(at(16));
  t.StrobeLight = switchedOn(at(17));
  t.LandingLight = switchedOn(at(18));
  t.Slew = false;
  t.AircraftTitle = std::string(kAircraftTitle);
  t.Simulator = std::string(sim::kXPlane);
  return t;
}

}  // namespace xplane
