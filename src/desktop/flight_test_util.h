// Test peers for the flight's lifecycle and loop: a web service that also
// answers the session calls from scripts and keeps one timeline of every
// call, and a simulator source whose reads the test hands in one by one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/error.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "desktop/scripted_api_test_util.h"
#include "sim/sim.h"
#include "support/fake_clock.h"

namespace desktop::testing {

// The flight tests' wall-clock times: second s after noon on 1 June 2026.
inline base::Time At(int second) {
  return base::Time::FromCivilUTC(2026, 6, 1, 12, 0, 0).Add(std::chrono::seconds(second));
}

// Waits, in real time, up to limit for pred; a loaded machine gets seconds.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A gate a scripted answer waits at until the test opens it (or the call's
// context ends).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened; false when ctx ended first.
  bool Wait(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    while (!open_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(2));
    return open_;
  }
  int Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class FlightAPI : public ScriptedAPI {
 public:
  using StartScript = std::function<base::Result<api::SessionResponse>(const base::Context&, int n)>;
  using FinishScript = std::function<base::Status(const base::Context&, const flight::Summary&)>;
  using SubmitScript = std::function<base::Result<api::SubmitResponse>(const base::Context&)>;
  using CancelScript = std::function<base::Status(const base::Context&)>;

  void ScriptStart(StartScript s) { set(start_, std::move(s)); }
  void ScriptFinish(FinishScript s) { set(finish_, std::move(s)); }
  void ScriptSubmit(SubmitScript s) { set(submit_, std::move(s)); }
  void ScriptCancel(CancelScript s) { set(cancel_, std::move(s)); }

  // Every call in order: "start:<simulator>", "finish:<session>",
  // "pirep:<session>", "cancel:<session>", "event:<id>", "telemetry:<time>".
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(std::string_view prefix) const {
    size_t n = 0;
    for (const std::string& c : Calls()) n += c.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::vector<flight::Summary> Finished() const {
    std::lock_guard lock(mu_);
    return finished_;
  }
  std::vector<std::string> Comments() const {
    std::lock_guard lock(mu_);
    return comments_;
  }

  base::Result<api::SessionResponse> StartSession(const base::Context& ctx, const api::FlightOption&,
                                                  std::string_view simulator) override {
    int n = 0;
    StartScript s;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("start:" + std::string(simulator));
      n = ++starts_;
      s = start_;
    }
    if (s) return s(ctx, n);
    api::SessionResponse r;
    r.UUID = "session-" + std::to_string(n);
    return r;
  }
  base::Status FinishSession(const base::Context& ctx, std::string_view session,
                             const flight::Summary& summary) override {
    FinishScript s;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("finish:" + std::string(session));
      s = finish_;
    }
    base::Status r = s ? s(ctx, summary) : base::Ok();
    if (r) {
      std::lock_guard lock(mu_);
      finished_.push_back(summary);
    }
    return r;
  }
  base::Result<api::SubmitResponse> SubmitPirep(const base::Context& ctx, std::string_view session,
                                                std::string_view comments) override {
    SubmitScript s;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("pirep:" + std::string(session));
      comments_.emplace_back(comments);
      s = submit_;
    }
    if (s) return s(ctx);
    return api::SubmitResponse{.Status = "submitted", .PirepID = "", .Message = ""};
  }
  base::Status CancelSession(const base::Context& ctx, std::string_view session) override {
    CancelScript s;
    {
      std::lock_guard lock(mu_);
      calls_.push_back("cancel:" + std::string(session));
      s = cancel_;
    }
    return s ? s(ctx) : base::Ok();
  }
  // A sign-in that always works, as pilot MVA042 unless told another.
  base::Result<api::LoginResponse> Login(const base::Context&, std::string_view, std::string_view, bool) override {
    note("login");
    api::LoginResponse r;
    r.Token = "token";
    std::lock_guard lock(mu_);
    r.Pilot.Callsign = callsign_;
    return r;
  }
  void SignInAs(std::string callsign) { set(callsign_, std::move(callsign)); }
  base::Status SendEvent(const base::Context& ctx, std::string_view session, const flight::Event& e) override {
    note("event:" + e.ID);
    return ScriptedAPI::SendEvent(ctx, session, e);
  }
  base::Status SendTelemetry(const base::Context& ctx, std::string_view session, std::string_view phase,
                             const flight::Telemetry& t) override {
    note("telemetry:" + t.Timestamp.FormatRFC3339());
    return ScriptedAPI::SendTelemetry(ctx, session, phase, t);
  }

 private:
  template <typename T>
  void set(T& field, T value) {
    std::lock_guard lock(mu_);
    field = std::move(value);
  }
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;  // guards the fields below
  StartScript start_;
  FinishScript finish_;
  SubmitScript submit_;
  CancelScript cancel_;
  int starts_ = 0;
  std::vector<std::string> calls_;
  std::string callsign_ = "MVA042";
  std::vector<flight::Summary> finished_;
  std::vector<std::string> comments_;
};

// What a scripted source does; shared between the test and every source the
// factory makes from it.
class SimScript {
 public:
  // Answers for Read, in order; Read waits for the next one (or its
  // context's end).
  void Push(base::Result<flight::Telemetry> answer) {
    std::lock_guard lock(mu_);
    reads_.push_back(std::move(answer));
    cv_.notify_all();
  }
  // Answers for Connect, in order; Ok once they run out.
  void PushConnect(base::Status answer) {
    std::lock_guard lock(mu_);
    connects_.push_back(std::move(answer));
  }
  // Every Read first advances this clock by step (the simulator's rate).
  void AdvanceOnRead(support::FakeClock* clock, base::Duration step) {
    std::lock_guard lock(mu_);
    clock_ = clock;
    step_ = step;
  }

  int Reads() const {
    std::lock_guard lock(mu_);
    return readCalls_;
  }
  int Connects() const {
    std::lock_guard lock(mu_);
    return connectCalls_;
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closeCalls_;
  }
  // How the last Read that found no answer ended (its context's error).
  std::optional<base::Error> LastReadEnd() const {
    std::lock_guard lock(mu_);
    return lastEnd_;
  }
  // Answers taken so far; and whether a Read waits with none left (the
  // reader is done with everything it took).
  int Consumed() const {
    std::lock_guard lock(mu_);
    return consumed_;
  }
  bool Idle() const {
    std::lock_guard lock(mu_);
    return blocked_ > 0 && reads_.empty();
  }
  void ClearConnects() {
    std::lock_guard lock(mu_);
    connects_.clear();
  }

  std::string name_ = "Scripted Simulator";

  base::Status Connect() {
    std::lock_guard lock(mu_);
    ++connectCalls_;
    if (connects_.empty()) return base::Ok();
    base::Status r = connects_.front();
    connects_.pop_front();
    return r;
  }
  base::Result<flight::Telemetry> Read(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    ++readCalls_;
    if (clock_ != nullptr) clock_->Advance(step_);
    cv_.notify_all();
    ++blocked_;
    while (reads_.empty()) {
      if (auto err = ctx.Err()) {
        --blocked_;
        lastEnd_ = *err;
        return base::Fail(*err);
      }
      cv_.wait_for(lock, std::chrono::milliseconds(2));
    }
    --blocked_;
    ++consumed_;
    base::Result<flight::Telemetry> r = std::move(reads_.front());
    reads_.pop_front();
    return r;
  }
  void Close() {
    std::lock_guard lock(mu_);
    ++closeCalls_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::deque<base::Result<flight::Telemetry>> reads_;
  std::deque<base::Status> connects_;
  support::FakeClock* clock_ = nullptr;
  base::Duration step_{};
  int readCalls_ = 0;
  int connectCalls_ = 0;
  int closeCalls_ = 0;
  int consumed_ = 0;
  int blocked_ = 0;
  std::optional<base::Error> lastEnd_;
};

class ScriptedConnector final : public sim::Connector {
 public:
  explicit ScriptedConnector(std::shared_ptr<SimScript> script) : script_(std::move(script)) {}
  base::Status Close() override {
    script_->Close();
    return base::Ok();
  }
  base::Status Connect(const base::Context&) override { return script_->Connect(); }
  std::string Name() const override { return script_->name_; }
  base::Result<flight::Telemetry> Read(const base::Context& ctx) override { return script_->Read(ctx); }

 private:
  std::shared_ptr<SimScript> script_;
};

// A factory that makes scripted sources for every kind.
inline ConnectorFactory ScriptedFactory(std::shared_ptr<SimScript> script) {
  return [script](const sim::Kind&) -> std::unique_ptr<sim::Connector> {
    return std::make_unique<ScriptedConnector>(script);
  };
}

// A parked aircraft at the departure, stamped at.
inline flight::Telemetry ParkedSample(base::Time at) {
  flight::Telemetry t;
  t.Timestamp = at;
  t.Latitude = 50.0333;
  t.Longitude = 8.5706;
  t.AltitudeFeet = 364;
  t.OnGround = true;
  t.ParkingBrake = true;
  t.GearDown = true;
  t.FuelPounds = 12000;
  t.AircraftTitle = "Airbus A320neo";
  t.Simulator = "msfs";
  return t;
}

// A bid flight that passes the flight check.
inline api::FlightOption TestFlight(std::string callsign = "MVA100") {
  api::FlightOption f;
  f.ID = "42";
  f.BidID = "7";
  f.Callsign = std::move(callsign);
  f.Departure = "EDDF";
  f.DepartureLatitude = 50.0333;
  f.DepartureLongitude = 8.5706;
  f.Arrival = "EDDM";
  f.ArrivalLatitude = 48.3538;
  f.ArrivalLongitude = 11.7861;
  f.Aircraft = "A320";
  f.AircraftID = "9";
  return f;
}

// An App wired to a FlightAPI, a scripted simulator (detected as `detected`)
// and a recording notifier, with the loop's waits shrunk.
struct FlightWorld {
  World world;
  std::shared_ptr<FlightAPI> api = std::make_shared<FlightAPI>();
  std::shared_ptr<SimScript> sim = std::make_shared<SimScript>();
  // Each notification but the flight start (shown on the caller's thread)
  // waits here when set; the test opens it.
  std::shared_ptr<Gate> notifyGate;
  std::unique_ptr<App> app;

  explicit FlightWorld(std::string detected = "msfs", std::shared_ptr<Gate> gate = nullptr)
      : notifyGate(std::move(gate)) {
    *world.detected = std::move(detected);
    Dependencies d = world.Deps();
    d.api = api;
    d.connector = ScriptedFactory(sim);
    d.timings.flightLoop = {.simulatorRetry = std::chrono::milliseconds(1),
                            .firstSampleRetry = std::chrono::milliseconds(1),
                            .readFailureRetry = std::chrono::milliseconds(1),
                            .bridgeTelemetryWait = std::chrono::milliseconds(20)};
    d.notify = [this](std::string_view title, std::string_view text) -> base::Status {
      if (notifyGate && title != "Flight started") notifyGate->Wait(base::Context::Background());
      std::lock_guard lock(mu);
      notes.push_back(std::string(title) + ": " + std::string(text));
      return base::Ok();
    };
    app = desktop::NewApp(std::move(d));
  }
  ~FlightWorld() {
    if (notifyGate) notifyGate->Open();
    app.reset();
  }

  std::vector<std::string> Notes() const {
    std::lock_guard lock(mu);
    return notes;
  }
  // Starts the flight and waits until its loop records (session open, first
  // read under way).
  void StartRecording(const api::FlightOption& f = TestFlight()) {
    StateResult r = app->StartFlight(f, "auto");
    ASSERT_FALSE(r.error) << r.error->Text();
    ASSERT_TRUE(Eventually([&] { return !app->GetState().SessionUUID.empty() && sim->Idle(); }));
  }
  // Hands the loop one answer and waits until it asks for the next.
  void Feed(base::Result<flight::Telemetry> answer) {
    const int taken = sim->Consumed();
    sim->Push(std::move(answer));
    ASSERT_TRUE(Eventually([&] { return sim->Consumed() > taken && sim->Idle(); }));
  }
  ViewState State() const { return app->GetState(); }

  mutable std::mutex mu;  // guards notes
  std::vector<std::string> notes;
};

}  // namespace desktop::testing
