// The airline behind the fake web service: its state (the pilot, tokens,
// bids, flight sessions and what they received, the logbook, the release)
// and one handler per endpoint. HTTP concerns that are not the airline's
// (fault scripts, the request log, the control endpoints) live in
// FakeAirline. service.cpp holds the router; the handlers live in one file
// per family of endpoints, service_*.cpp, as service.cpp lists them.
//
// Thread safety: every member may be called from any thread; one lock guards
// the state and is never held while waiting.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http_server.h"
#include "fake-airline/airline_data.h"
#include "fake-airline/fake_airline.h"
#include "fake-airline/records.h"

namespace fakeairline {

class Service {
 public:
  Service(const Options& options, const base::Clock& clock);

  // Fails when the release cannot be built.
  base::Status Init();
  // The address the service's own links begin with ("http://host:port"), known
  // once it listens; set before the first request arrives.
  void SetOrigin(std::string origin);

  // Answers one request. rel is the path below the base path (or below the
  // public feed's root when publicFeed is set).
  base::HttpResponse Handle(const base::HttpRequest& request, std::string_view rel, bool publicFeed);

  std::vector<SessionRecord> Sessions() const;
  std::optional<SessionRecord> FindSession(std::string_view uuid) const;
  std::vector<std::string> PresenceReports() const;
  // The received state as a JSON value text (sessions, presence reports,
  // bids, filed reports, the SimBrief id, the token count).
  std::string StateJSON() const;

  std::string IssueToken();
  void RevokeTokens();
  base::Status SetRelease(ReleaseOptions release);
  ReleaseInfo Release() const;
  void Reset();

 private:
  struct Token {
    base::Time expiresAt;
    bool remembered = false;
  };
  struct Call;
  // What a session was opened for, kept beside its record.
  struct SessionInfo {
    std::string callsign;
    std::string aircraft;
    std::string aircraftID;
    std::string scheduleID;
    std::string bidID;
    std::string departure;
    std::string arrival;
    double departureLatitude = 0;
    double departureLongitude = 0;
    double arrivalLatitude = 0;
    double arrivalLongitude = 0;
  };
  using Handler = base::HttpResponse (Service::*)(const Call&);
  struct Route {
    std::string_view method;
    std::string_view pattern;
    bool authenticated;
    Handler handler;
  };

  static const std::vector<Route>& apiRoutes();
  static const std::vector<Route>& publicRoutes();

  void resetLocked();
  // The state file (service_state_file.cpp): what it keeps read into the
  // state after a reset (a missing file keeps nothing; an unreadable one
  // fails), and the state written to it.
  base::Status loadStateLocked();
  void saveStateLocked() const;
  base::Status buildReleaseLocked(const ReleaseOptions& release);
  std::string newTokenLocked(bool remembered);
  bool tokenValidLocked(std::string_view token) const;
  records::PilotView pilotViewLocked(const Call& call) const;
  const Schedule* findScheduleLocked(std::string_view id) const;
  const Aircraft* findAircraftLocked(std::string_view id) const;
  Bid* findBidLocked(std::string_view id);
  SessionRecord* findSessionLocked(std::string_view uuid);
  base::json::Value flightListLocked(const std::vector<const Schedule*>& schedules) const;
  base::json::Value bidsLocked() const;
  base::json::Value liveMapLocked(base::Time now) const;

  // Endpoints.
  base::HttpResponse login(const Call& call);
  base::HttpResponse logout(const Call& call);
  base::HttpResponse dashboard(const Call& call);
  base::HttpResponse listFlights(const Call& call);
  base::HttpResponse searchFlights(const Call& call);
  base::HttpResponse listBids(const Call& call);
  base::HttpResponse createBid(const Call& call);
  base::HttpResponse saveBidAircraft(const Call& call);
  base::HttpResponse removeBid(const Call& call);
  base::HttpResponse flightAircraft(const Call& call);
  base::HttpResponse charterAircraft(const Call& call);
  base::HttpResponse searchLiveFlights(const Call& call);
  base::HttpResponse bookLiveFlight(const Call& call);
  base::HttpResponse logbook(const Call& call);
  base::HttpResponse replay(const Call& call);
  base::HttpResponse weather(const Call& call);
  base::HttpResponse radio(const Call& call);
  base::HttpResponse getPreferences(const Call& call);
  base::HttpResponse savePreferences(const Call& call);
  base::HttpResponse simbrief(const Call& call);
  base::HttpResponse runways(const Call& call);
  base::HttpResponse presence(const Call& call);
  base::HttpResponse controllers(const Call& call);
  base::HttpResponse mapCapabilities(const Call& call);
  base::HttpResponse mapTile(const Call& call);
  base::HttpResponse startSession(const Call& call);
  base::HttpResponse sessionTelemetry(const Call& call);
  base::HttpResponse sessionEvent(const Call& call);
  base::HttpResponse finishSession(const Call& call);
  base::HttpResponse submitSession(const Call& call);
  base::HttpResponse cancelSession(const Call& call);
  base::HttpResponse manifest(const Call& call);
  base::HttpResponse package(const Call& call);
  base::HttpResponse avatar(const Call& call);
  base::HttpResponse liveMap(const Call& call);
  base::HttpResponse liveMapTrack(const Call& call);

  const Options options_;
  const base::Clock& clock_;

  mutable std::mutex originMu_;  // guards origin_
  std::string origin_;           // guarded by originMu_

  mutable std::mutex mu_;  // guards everything below
  AirlineData data_;
  std::string currentAirport_;
  int64_t totalFlights_ = 0;
  int64_t flightTimeMinutes_ = 0;
  std::map<std::string, Token, std::less<>> tokens_;
  std::vector<SessionRecord> sessions_;
  std::map<std::string, SessionInfo, std::less<>> sessionInfo_;  // by uuid
  std::vector<std::string> filedPIREPs_;                         // PIREP ids filed through sessions
  std::vector<std::string> presence_;
  std::string simbriefPilotID_;
  int nextBidID_ = 0;
  int nextScheduleID_ = 0;
  std::map<std::string, std::string, std::less<>> bookedLiveFlights_;  // live flight id -> schedule id
  ReleaseOptions releaseOptions_;
  ReleaseInfo release_;
  base::Time releasePublishedAt_;
};

}  // namespace fakeairline
