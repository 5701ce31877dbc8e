// For the fake's tests: the fake airline served in-process and spoken to
// over loopback HTTP, as the tracker's web service client would, through the
// fixture FakeAirlineTest (a signed-in pilot, a session for the first bid,
// samples to upload).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "base/json.h"
#include "fake-airline/fake_airline.h"
#include "flight/state_machine.h"
#include "support/fake_clock.h"

namespace fakeairline::testing {

using base::json::Value;

// What send() makes of a response. Status 0 means that no response arrived at all.
struct Answer {
  int status = 0;
  std::string body;
  base::HttpHeaders headers;
  Value json;  // null when the body is not JSON
};

// Each test gets a fresh fixture with its own airline, client and token. token_ is empty until
// signIn() has run, and raw() then leaves out the Authorization header, so get() and post() before
// it go out unauthenticated.
class FakeAirlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.clock = &clock_;
    o.liveMapTraffic = 6;
    o.staticTokens = {"static-dev-token"};
    airline_ = std::make_unique<FakeAirline>(o);
    auto st = airline_->Start();
    ASSERT_TRUE(st) << st.error().Text();
  }

  // Takes a full URL as it is, puts the control endpoints and the public feed behind the origin,
  // and everything else behind the base path: "/radio" becomes BaseURL() + "/radio".
  std::string url(std::string_view path) const {
    if (path.starts_with("http")) return std::string(path);
    if (path.starts_with("/__fake/") || path.starts_with("/api/nvacars/v1/public")) {
      return airline_->Origin() + std::string(path);
    }
    return airline_->BaseURL() + std::string(path);
  }

  // Hands transport errors back to the caller, for tests that expect a broken or timed-out
  // request. Default headers are added only where the caller has not set them.
  base::Result<base::HttpClientResponse> raw(std::string method, std::string_view path, std::string body = "",
                                             std::string token = "", base::HttpHeaders headers = {},
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    base::HttpClientRequest req;
    req.method = std::move(method);
    req.url = url(path);
    req.headers = std::move(headers);
    if (!req.headers.Has("Accept")) req.headers.Add("Accept", "application/json");
    if (!body.empty() && !req.headers.Has("Content-Type"))
      req.headers.Add("Content-Type", "application/json");
    if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
    req.body = std::move(body);
    base::HttpCallOptions call;
    call.timeout = timeout;
    // A redirect is returned as the answer it is and not followed, so tests see the status the
    // service sent.
    call.redirects = base::RedirectPolicy::None();
    return http_.Do(base::Context::Background(), req, call);
  }

  // For requests that must get a response: a transport error fails the test and yields an empty
  // Answer. An HTTP error such as 401 is an ordinary result.
  Answer send(std::string method, std::string_view path, std::string body = "", std::string token = "",
              base::HttpHeaders headers = {}) {
    auto r = raw(std::move(method), path, std::move(body), std::move(token), std::move(headers));
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().Text());
    Answer a;
    if (!r) return a;
    a.status = r->status;
    a.body = r->body;
    a.headers = r->headers;
    if (auto v = base::json::Parse(r->body)) a.json = std::move(*v);
    return a;
  }

  Answer get(std::string_view path) { return send("GET", path, "", token_); }
  Answer post(std::string_view path, const Value& body) {
    return send("POST", path, base::json::Dump(body), token_);
  }

  // A failed ASSERT leaves just this function, not the calling test, and token_ keeps its old
  // value.
  void signIn() {
    Value login = {
        {"email", "pilot@marvessa.example"}, {"password", "tavik-dev-password"}, {"remember_me", false}};
    Answer a = send("POST", "/auth/login", base::json::Dump(login));
    ASSERT_EQ(a.status, 200) << a.body;
    token_ = a.json["token"].get<std::string>();
  }

  // A session for the bid with its aircraft (the synthetic flight's).
  std::string openSession() {
    Answer bids = get("/flights/bids");
    EXPECT_EQ(bids.status, 200);
    Value body = {{"flight", bids.json["flights"][0]}, {"simulator", "msfs"}};
    Answer a = post("/sessions", body);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json.value("uuid", "");
  }

  static Value telemetryUpload(const flight::Telemetry& t, std::string_view phase) {
    // Goes through the JSON conversion of flight::Telemetry, so the upload carries that type's own
    // field names.
    Value sample = t;
    return Value{{"phase", phase}, {"telemetry", sample}};
  }

  // Everything but the position is fixed, so two samples differ only in latitude and longitude.
  static flight::Telemetry sampleAt(double lat, double lon) {
    flight::Telemetry t;
    t.Timestamp = base::Time::FromCivilUTC(2026, 6, 1, 10, 0, 0);
    t.Latitude = lat;
    t.Longitude = lon;
    t.AltitudeFeet = 15000;
    t.GroundSpeedKnots = 420;
    t.HeadingDegrees = 120;
    t.EngineRunning = true;
    t.FuelPounds = 9000;
    t.AircraftTitle = "Airbus A320neo";
    t.Simulator = "msfs";
    return t;
  }

  // Declared before airline_, which is given its address: members are destroyed in reverse order,
  // so the clock outlives the airline.
  support::FakeClock clock_{base::Time::FromCivilUTC(2026, 6, 15, 9, 0, 0)};
  base::HttpClient http_;
  std::unique_ptr<FakeAirline> airline_;
  std::string token_;
};

}  // namespace fakeairline::testing
