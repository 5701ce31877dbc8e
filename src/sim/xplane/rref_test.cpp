#include "sim/xplane/rref.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>

namespace xplane {
namespace {

std::string pair(int32_t index, float value) {
  std::string out(8, '\0');
  const auto i = static_cast<uint32_t>(index);
  const auto v = std::bit_cast<uint32_t>(value);
  for (int b = 0; b < 4; ++b) {
    out[b] = static_cast<char>(i >> (8 * b));
    out[4 + b] = static_cast<char>(v >> (8 * b));
  }
  return out;
}

int32_t int32At(const Subscription& s, size_t at) {
  return static_cast<int32_t>(s[at] | s[at + 1] << 8 | s[at + 2] << 16 | static_cast<uint32_t>(s[at + 3]) << 24);
}

TEST(BuildSubscription, LayoutAndPadding) {
  const Subscription s = BuildSubscription(5, 14, "sim/flightmodel2/gear/deploy_ratio[0]");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()), 5), std::string("RREF\0", 5));
  EXPECT_EQ(int32At(s, 5), 5);
  EXPECT_EQ(int32At(s, 9), 14);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data() + 13)), "sim/flightmodel2/gear/deploy_ratio[0]");
  for (size_t i = 13 + 37; i < s.size(); ++i) ASSERT_EQ(s[i], 0) << "byte " << i;

  // Negative numbers are written as two's complement, little-endian.
  const Subscription neg = BuildSubscription(-2, 0x01020304, "x");
  EXPECT_EQ(neg[5], 0xfe);
  EXPECT_EQ(neg[8], 0xff);
  EXPECT_EQ(neg[9], 0x04);
  EXPECT_EQ(neg[12], 0x01);
}

TEST(BuildSubscription, LongPathIsCutTo399Bytes) {
  const std::string path(500, 'p');
  const Subscription s = BuildSubscription(0, 1, path);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data() + 13), 399), path.substr(0, 399));
  EXPECT_EQ(s[412], 0);
}

TEST(PauseToggleCommand, IsThe32ByteCommand) {
  ASSERT_EQ(kPauseToggleCommand.size(), 32u);
  EXPECT_EQ(kPauseToggleCommand.substr(0, 5), std::string_view("CMND\0", 5));
  EXPECT_EQ(kPauseToggleCommand.substr(5, 26), "sim/operation/pause_toggle");
  EXPECT_EQ(kPauseToggleCommand[31], '\0');
}

TEST(DecodeRREFOPacket, Errors) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"", "invalid X-Plane RREF packet"},
      {"RREF", "invalid X-Plane RREF packet"},
      {"DATA*" + pair(1, 1), "invalid X-Plane RREF packet header \"DATA*\""},
      {std::string("\x01RREF", 5), "invalid X-Plane RREF packet header \"\\x01RREF\""},
      {"rref,", "invalid X-Plane RREF packet header \"rref,\""},
      {"RREF," + pair(1, 1) + "1234", "invalid X-Plane RREFO payload length"},
      {"RREFO" + std::string(12, '\0'), "invalid X-Plane RREFO payload length"},
      {std::string("RREF,\0", 6), "invalid X-Plane RREFO payload length"},
  };
  for (const Case& c : cases) {
    auto got = DecodeRREFOPacket(c.bytes);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

TEST(DecodeRREFOPacket, PairsInIndexOrderLaterValueWins) {
  auto got = DecodeRREFOPacket("RREFO" + pair(3, 1.5f) + pair(-7, 2) + pair(3, 4.25f) + pair(1, -0.5f) + pair(3, 9));
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  const RREFTable want = {{-7, 2}, {1, -0.5f}, {3, 9}};
  EXPECT_EQ(*got, want);

  auto empty = DecodeRREFOPacket("RREF,");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(MergeSubscribed, KeepsOnlySubscribedIndexes) {
  LatestValues latest{};
  auto table = DecodeRREFOPacket("RREF," + pair(0, 5) + pair(1, 63.5f) + pair(18, 1) + pair(19, 7) +
                                 pair(-1, 3) + pair(1 << 30, 4));
  ASSERT_TRUE(table.has_value());
  MergeSubscribed(latest, *table);
  LatestValues want{};
  want[0] = 63.5f;
  want[17] = 1;
  EXPECT_EQ(latest, want);
}

TEST(Normalize, ConvertsUnitsFromWidenedValues) {
  LatestValues v{};
  v[0] = 63.985f;     // latitude
  v[1] = -22.6f;      // longitude
  v[2] = 1000.0f;     // elevation, m
  v[3] = 1.25f;       // y_agl, m
  v[4] = 120.5f;      // ias, kt
  v[5] = 10.0f;       // groundspeed, m/s
  v[6] = -2.54f;      // vh_ind, m/s
  v[7] = 271.5f;      // mag_psi
  v[11] = 1000.0f;    // fuel, kg
  v[12] = 0.1f;       // flap ratio
  const base::Time now = base::Time::FromUnix(1780000000, 5).WithOffset(3600);
  const flight::Telemetry t = Normalize(v, now);

  EXPECT_EQ(t.Timestamp, now);
  EXPECT_EQ(t.Timestamp.OffsetSeconds(), 0);
  EXPECT_EQ(t.Latitude, static_cast<double>(63.985f));
  EXPECT_EQ(t.Longitude, static_cast<double>(-22.6f));
  EXPECT_DOUBLE_EQ(t.AltitudeFeet, 3280.839895);
  EXPECT_DOUBLE_EQ(t.AGLFeet, 1.25 * 3.280839895);
  EXPECT_EQ(t.IndicatedAirspeedKnots, 120.5);
  EXPECT_DOUBLE_EQ(t.GroundSpeedKnots, 19.43844492);
  // Widened before multiplying: the float's own rounding shows, not a
  // second one from single-precision arithmetic.
  EXPECT_EQ(t.VerticalSpeedFPM, static_cast<double>(-2.54f) * 196.8503937);
  EXPECT_EQ(t.FlapsPercent, static_cast<double>(0.1f) * 100);
  EXPECT_EQ(t.HeadingDegrees, 271.5);
  EXPECT_DOUBLE_EQ(t.FuelPounds, 2204.622622);
  EXPECT_EQ(t.AircraftTitle, "X-Plane Aircraft");
  EXPECT_EQ(t.Simulator, "xplane");
  EXPECT_FALSE(t.Slew);
}

TEST(Normalize, NothingReceivedReadsZeroAndOff) {
  const flight::Telemetry t = Normalize(LatestValues{}, base::Time::FromUnix(1));
  flight::Telemetry want;
  want.Timestamp = base::Time::FromUnix(1);
  want.AircraftTitle = "X-Plane Aircraft";
  want.Simulator = "xplane";
  EXPECT_EQ(t, want);
}

TEST(Normalize, SwitchThresholds) {
  struct Case {
    int32_t index;
    float value;
    bool want;
  };
  const Case cases[] = {
      {14, 0.9f, false}, {14, 0.91f, true}, {14, 1.0f, true},  // gear deploy ratio
      {9, 0.5f, false},  {9, 0.51f, true},  {10, 1.0f, true},  {11, 0.49f, false},
      {15, 1.0f, true},  {16, 0.6f, true},  {17, 0.0f, false}, {18, 2.0f, true},
  };
  for (const Case& c : cases) {
    LatestValues v{};
    v[c.index - 1] = c.value;
    const flight::Telemetry t = Normalize(v, base::Time());
    const bool got = c.index == 9    ? t.OnGround
                     : c.index == 10 ? t.ParkingBrake
                     : c.index == 11 ? t.EngineRunning
                     : c.index == 14 ? t.GearDown
                     : c.index == 15 ? t.Paused
                     : c.index == 16 ? t.BeaconLight
                     : c.index == 17 ? t.StrobeLight
                                     : t.LandingLight;
    EXPECT_EQ(got, c.want) << "index " << c.index << " value " << c.value;
  }
}

}  // namespace
}  // namespace xplane
