// A web service for the core's tests: every upload is answered from a script
// (by default a success) and kept, so tests can check what was sent, in
// which order and how often. The other operations fail with "not scripted".
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "desktop/services.h"

namespace desktop::testing {

// An answer of the web service with the given status.
inline base::Error HTTPStatusError(int status) {
  // Wraps the status in an api::HTTPError as the error's detail, so code under test that looks for
  // that detail finds a status such as 503. The JSON body is the same for every status.
  return base::Error::FromDetail(std::make_shared<api::HTTPError>(status, "{\"message\":\"scripted\"}"));
}

// Derives from APIService alone, so Capability<T> gives nullptr for each optional interface and
// tests with this object take the path for a missing capability.
class ScriptedAPI : public APIService {
 public:
  // Holds its own strings because the uploads receive string views, which need not outlive the
  // call, while the log is read later.
  struct Sent {
    std::string session;
    std::string what;  // the event id, or the sample time in RFC 3339
    std::string phase;
    // Stays default constructed for events; only SendTelemetry fills it.
    flight::Telemetry telemetry;  // the sample as sent
  };
  // Decides the answer to one upload.
  using Script = std::function<base::Status(const Sent&)>;

  // Takes effect from the next upload that enters answer; one already past its copy still uses the
  // old script. An empty Script brings back the default success.
  void ScriptEvents(Script s) {
    std::lock_guard lock(mu_);
    events_ = std::move(s);
  }
  void ScriptTelemetry(Script s) {
    std::lock_guard lock(mu_);
    telemetry_ = std::move(s);
  }
  // Returns a copy made under the lock, so a test can walk it while other threads go on uploading.
  std::vector<Sent> SentEvents() const {
    std::lock_guard lock(mu_);
    return sentEvents_;
  }
  std::vector<Sent> SentTelemetry() const {
    std::lock_guard lock(mu_);
    return sentTelemetry_;
  }

  // Passes events_ and sentEvents_ by reference without reading them here, since mu_ is not yet
  // held; answer touches both under the lock.
  base::Status SendEvent(const base::Context&, std::string_view sessionID, const flight::Event& event) override {
    return answer(Sent{std::string(sessionID), event.ID, std::string(event.Phase.Text()), {}}, events_, sentEvents_);
  }
  base::Status SendTelemetry(const base::Context&, std::string_view sessionID, std::string_view phase,
                             const flight::Telemetry& telemetry) override {
    return answer(Sent{std::string(sessionID), telemetry.Timestamp.FormatRFC3339(), std::string(phase), telemetry},
                  telemetry_, sentTelemetry_);
  }

  base::Status CancelSession(const base::Context&, std::string_view) override { return notScripted(); }
  // Does nothing, as a void operation has no way to report "not scripted".
  void ClearToken() override {}
  base::Status FinishSession(const base::Context&, std::string_view, const flight::Summary&) override {
    return notScripted();
  }
  base::Result<api::DashboardResponse> GetDashboard(const base::Context&) override { return notScripted(); }
  base::Result<api::LogbookResponse> GetLogbook(const base::Context&, const api::LogbookRequest&) override {
    return notScripted();
  }
  base::Result<api::RadioStatus> GetRadio(const base::Context&) override { return notScripted(); }
  base::Result<api::WeatherResponse> GetWeather(const base::Context&, std::string_view, std::string_view,
                                                std::string_view) override {
    return notScripted();
  }
  base::Result<std::vector<api::AircraftOption>> ListAircraft(const base::Context&, std::string_view) override {
    return notScripted();
  }
  base::Result<std::vector<api::FlightOption>> ListBids(const base::Context&) override { return notScripted(); }
  base::Result<std::vector<api::AircraftOption>> ListCharterAircraft(const base::Context&,
                                                                     std::string_view) override {
    return notScripted();
  }
  base::Result<std::vector<api::FlightOption>> ListFlights(const base::Context&) override { return notScripted(); }
  base::Result<api::LoginResponse> Login(const base::Context&, std::string_view, std::string_view, bool) override {
    return notScripted();
  }
  base::Status Logout(const base::Context&) override { return notScripted(); }
  base::Status RemoveBid(const base::Context&, std::string_view) override { return notScripted(); }
  base::Status SaveBidAircraft(const base::Context&, std::string_view, std::string_view) override {
    return notScripted();
  }
  base::Result<api::FlightSearchResponse> SearchFlights(const base::Context&,
                                                        const api::FlightSearchRequest&) override {
    return notScripted();
  }
  void SetToken(std::string_view) override {}
  base::Result<api::SessionResponse> StartSession(const base::Context&, const api::FlightOption&,
                                                  std::string_view) override {
    return notScripted();
  }
  base::Result<api::SubmitResponse> SubmitPirep(const base::Context&, std::string_view, std::string_view) override {
    return notScripted();
  }

 private:
  // Returning std::unexpected instead of a Status lets one helper serve both base::Status and
  // every base::Result<T> above.
  static std::unexpected<base::Error> notScripted() { return base::Fail("not scripted"); }

  // Logs first and answers afterwards, so failed uploads count too: a script that fails twice and
  // then succeeds leaves three entries. Uploads from several threads may run the same script at
  // once, so a script with state of its own must guard it.
  base::Status answer(Sent sent, const Script& script, std::vector<Sent>& log) {
    Script s;
    {
      std::lock_guard lock(mu_);
      // Stores a copy because the script still needs sent after the lock is released.
      log.push_back(sent);
      // The copy lets ScriptEvents or ScriptTelemetry replace the field while this call is still
      // running the old script.
      s = script;
    }
    // Outside the lock: a script may wait for the test.
    return s ? s(sent) : base::Ok();
  }

  // Mutable so the const getters can lock it. It is not recursive: a script that calls SentEvents
  // works only because answer has released it by then.
  mutable std::mutex mu_;  // guards the fields below
  Script events_;
  Script telemetry_;
  // Events and telemetry have separate logs, each in the order its uploads took the lock; the
  // order between the two kinds is not kept.
  std::vector<Sent> sentEvents_;
  std::vector<Sent> sentTelemetry_;
};

}  // namespace desktop::testing
