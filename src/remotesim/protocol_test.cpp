#include "remotesim/protocol.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace remotesim {
namespace {

struct AddressCase {
  std::string input;
  std::string want;   // the base address, when it is accepted
  std::string error;  // else the error
};

TEST(NormalizeAddress, AcceptsWhatPilotsTypeAndRefusesTheRest) {
  const std::vector<AddressCase> cases = {
      {"192.168.1.50", "http://192.168.1.50:49777", ""},
      {"  192.168.1.50 \n", "http://192.168.1.50:49777", ""},
      {"[fd00::1]", "http://[fd00::1]:49777", ""},
      {"http://[fe80::1]:8080/x", "http://[fe80::1]:8080", ""},
      {"simpc:5000/", "http://simpc:5000", ""},
      {"simpc///", "http://simpc:49777", ""},
      {"https://simpc:5000/path/x?q=1#frag", "https://simpc:5000", ""},
      {"HTTPS://SimPC", "https://SimPC:49777", ""},
      {"http://simpc:", "http://simpc:49777", ""},
      {"http://user:secret@simpc/", "http://user:secret@simpc:49777", ""},
      {"http://10.0.0.2:49777?x#y", "http://10.0.0.2:49777", ""},
      {"", "", "enter the simulator PC address"},
      {" \t\u3000", "", "enter the simulator PC address"},
      {"ftp://simpc", "", "simulator bridge address must use http or https"},
      {"javascript://simpc", "", "simulator bridge address must use http or https"},
      {"http://", "", "invalid simulator bridge address"},
      {"https:///path", "", "invalid simulator bridge address"},
      {"http://[::1", "", "invalid simulator bridge address"},
      {"http://simpc:99999", "", "invalid simulator bridge address"},
      {"http://sim pc", "", "invalid simulator bridge address"},
      {"fd00::1", "", "invalid simulator bridge address"},
      {"mailto:x", "", "invalid simulator bridge address"},
      {"192.16\xDA.1", "", "invalid simulator bridge address"},
      {"http://sim\xC3\xA9pc", "", "invalid simulator bridge address"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.input);
    base::Result<std::string> got = NormalizeAddress(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      // What it gives is already in normal form.
      EXPECT_EQ(NormalizeAddress(*got).value_or("?"), *got);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

Status fullStatus() {
  Status s;
  s.Protocol = 1;
  s.BridgeVersion = "0.1.0-beta.4.4";
  s.Hostname = "simpc";
  s.Connected = true;
  s.Simulator = "X-Plane";
  s.SimulatorKind = "xplane";
  s.Sequence = 42;
  s.LastTelemetry = base::Time::FromCivilUTC(2026, 6, 1, 9, 30, 1, 250000000);
  s.Message = "Simulator connected";
  return s;
}

TEST(BridgeRecords, WriteEveryKeyInOrder) {
  EXPECT_EQ(base::json::Dump(base::json::Value(fullStatus())),
            R"({"protocol":1,"bridge_version":"0.1.0-beta.4.4","hostname":"simpc","connected":true,)"
            R"("simulator":"X-Plane","simulator_kind":"xplane","sequence":42,)"
            R"("last_telemetry":"2026-06-01T09:30:01.25Z","message":"Simulator connected"})");
  // The zero record still writes every key; the zero time as year 1.
  EXPECT_EQ(base::json::Dump(base::json::Value(Status{})),
            R"({"protocol":0,"bridge_version":"","hostname":"","connected":false,"simulator":"",)"
            R"("simulator_kind":"","sequence":0,"last_telemetry":"0001-01-01T00:00:00Z","message":""})");

  TelemetryEnvelope e;
  e.Protocol = 1;
  e.Sequence = 42;
  e.Telemetry.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 9, 30, 1);
  e.Telemetry.Latitude = 50.0379;
  e.Telemetry.Simulator = "xplane";
  e.Status = fullStatus();
  const nlohmann::ordered_json j = nlohmann::ordered_json::parse(base::json::Dump(base::json::Value(e)));
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "sequence", "telemetry", "status"}));
  EXPECT_EQ(j["telemetry"].size(), 22u);
  EXPECT_EQ(j["telemetry"]["timestamp"], "2026-06-01T09:30:01Z");
  EXPECT_EQ(j["status"]["sequence"], 42);

  EXPECT_EQ(base::json::Dump(base::json::Value(PauseRequest{true})), R"({"paused":true})");
  EXPECT_EQ(base::json::Dump(base::json::Value(PauseAnswer{true, false})), R"({"ok":true,"paused":false})");
}

TEST(BridgeRecords, RoundTripExactly) {
  Status s = fullStatus();
  s.Sequence = std::numeric_limits<uint64_t>::max();
  s.Message = "Detected simulator but connection is not ready: <&> \xC3\xA9";
  auto back = base::json::Decode<Status>(base::json::Dump(base::json::Value(s)));
  ASSERT_TRUE(back.has_value()) << back.error().Text();
  EXPECT_EQ(*back, s);
  EXPECT_NE(base::json::Dump(base::json::Value(s)).find(R"(\u003c\u0026\u003e)"), std::string::npos);

  TelemetryEnvelope e;
  e.Protocol = 1;
  e.Sequence = 7;
  e.Telemetry.Timestamp = base::Time::FromUnix(1780306201, 123456789);
  e.Telemetry.Latitude = 0.1 + 0.2;  // no digit may be lost
  e.Telemetry.VerticalSpeedFPM = -712.3456789012345;
  e.Telemetry.OnGround = true;
  e.Telemetry.AircraftTitle = "Airbus A320neo";
  e.Telemetry.Simulator = "msfs";
  e.Status = s;
  auto eback = base::json::Decode<TelemetryEnvelope>(base::json::Dump(base::json::Value(e)));
  ASSERT_TRUE(eback.has_value()) << eback.error().Text();
  EXPECT_EQ(*eback, e);
}

struct DecodeCase {
  std::string json;
  std::string error;  // empty: reads
};

TEST(BridgeRecords, ReadStrictly) {
  // Unknown keys are ignored, missing keys and nulls leave zero values.
  auto loose = base::json::Decode<Status>(R"({"protocol":1,"extra":[1,2],"hostname":null,"connected":true})");
  ASSERT_TRUE(loose.has_value()) << loose.error().Text();
  Status want;
  want.Protocol = 1;
  want.Connected = true;
  EXPECT_EQ(*loose, want);

  const std::vector<DecodeCase> statusCases = {
      {R"({"protocol":"1"})", R"(json: cannot read "protocol": want integer, got string)"},
      {R"({"protocol":1.5})", "protocol"},
      {R"({"connected":"true"})", R"(json: cannot read "connected": want boolean, got string)"},
      {R"({"sequence":-1})", "sequence"},
      {R"({"sequence":18446744073709551616})", "sequence"},
      {R"({"last_telemetry":"yesterday"})", "last_telemetry"},
      {R"({"message":5})", "message"},
      {"[]", "json: want object, got array"},
      {R"({"protocol":1} {"protocol":2})", "invalid JSON"},
  };
  for (const DecodeCase& c : statusCases) {
    SCOPED_TRACE(c.json);
    auto got = base::json::Decode<Status>(c.json);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
  }

  auto nested = base::json::Decode<TelemetryEnvelope>(R"({"protocol":1,"telemetry":{"latitude":"x"}})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Text(), R"(json: cannot read "telemetry.latitude": want number, got string)");
  nested = base::json::Decode<TelemetryEnvelope>(R"({"protocol":1,"status":{"connected":1}})");
  ASSERT_FALSE(nested.has_value());
  EXPECT_NE(nested.error().Text().find("status.connected"), std::string::npos) << nested.error().Text();
}

TEST(BridgeRecords, PauseRequestMustSayWhatItWants) {
  const std::vector<DecodeCase> cases = {
      {R"({"paused":true})", ""},
      {R"({"paused":false,"other":"x"})", ""},
      {"{}", R"(json: cannot read "paused": missing)"},
      {R"({"paused":null})", R"(json: cannot read "paused": want boolean, got null)"},
      {R"({"paused":"true"})", R"(json: cannot read "paused": want boolean, got string)"},
      {R"({"paused":1})", R"(json: cannot read "paused": want boolean, got number)"},
      {"null", "json: want object, got null"},
      {"true", "json: want object, got boolean"},
      {"", "invalid JSON"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = base::json::Decode<PauseRequest>(c.json);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(got->Paused, c.json.find("true") != std::string::npos);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_NE(got.error().Text().find(c.error), std::string::npos) << got.error().Text();
    }
  }
  auto answer = base::json::Decode<PauseAnswer>(R"({"ok":true,"paused":true})");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, (PauseAnswer{true, true}));
}

}  // namespace
}  // namespace remotesim
