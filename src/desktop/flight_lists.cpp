// Flight lists, bids and charters: the operations behind the flight
// selection views. Each checks its preconditions, shows a busy sentence,
// calls the web service with its own deadline (never under mu), stores the
// answer and shows the result. Operations may overlap: the last one to store
// wins, and a page load merges into whatever list is held when it stores.

#include <fmt/format.h>

#include <chrono>
#include <unordered_set>
#include <utility>

#include "base/text.h"
#include "desktop/app.h"

namespace desktop {
namespace {

using std::chrono::seconds;

constexpr seconds kSearchTimeout{20};
constexpr seconds kFlightListTimeout{20};
constexpr seconds kBidListTimeout{15};
constexpr seconds kLiveFlightTimeout{25};
constexpr seconds kBidChangeTimeout{20};
constexpr seconds kAircraftTimeout{15};
// The reloads after a change of the bids.
constexpr seconds kBidReloadTimeout{15};
constexpr seconds kDashboardReloadTimeout{12};
constexpr seconds kBookingBidReloadTimeout{20};

// What the preconditions read, taken under one read lock.
struct gate {
  bool authenticated = false;
  bool flightActive = false;
};

gate readGate(const App& app) {
  std::shared_lock lock(app.mu);
  return {app.state.Authenticated, app.flightRun_.ActiveLocked(app.state)};
}

base::Error errFlightActive() { return base::Error::New("flight active"); }

StateResult failCall(App& app, std::string_view prefix, const base::Error& err) {
  return app.fail(std::string(prefix) + err.Text(), err);
}

// The reloads after the bids changed on the server; a failure of either is
// not the operation's failure.
struct bidReload {
  std::optional<std::vector<api::FlightOption>> bids;
  std::optional<api::DashboardResponse> dashboard;
  bool complete() const { return bids.has_value() && dashboard.has_value(); }
};

bidReload reloadAfterBidChange(App& app) {
  bidReload out;
  if (auto bids = app.api->ListBids(app.callDeadline(kBidReloadTimeout))) out.bids = std::move(*bids);
  if (auto dash = app.api->GetDashboard(app.callDeadline(kDashboardReloadTimeout))) out.dashboard = std::move(*dash);
  return out;
}

// The reloaded bids as the list, for CreateBid and SaveBidAircraft: the
// page numbers and the more-pages flag stay. mu held for writing.
void storeReloadLocked(App& app, const bidReload& reload) {
  ViewState& s = app.state;
  if (reload.bids) {
    s.Flights = *reload.bids;
    s.FlightListMode = "bids";
    s.FlightSearchLoaded = false;
    s.FlightSearchTotal = static_cast<int64_t>(reload.bids->size());
  }
  if (reload.dashboard) s.NextFlight = reload.dashboard->NextFlight;
}

StateResult finishLocked(App& app, std::string sentence, StatusLevel level) {
  app.state.Busy = false;
  app.state.Status = std::move(sentence);
  app.state.StatusLevel = level;
  app.publishLocked();
  return {app.copyStateLocked(), std::nullopt};
}

}  // namespace

void mergeFlightPage(std::vector<api::FlightOption>& listed, const std::vector<api::FlightOption>& page) {
  // Reserved first: the set holds views of the listed ids, which must not
  // move while flights are appended.
  listed.reserve(listed.size() + page.size());
  std::unordered_set<std::string_view> ids;
  ids.reserve(listed.size() + page.size());
  for (const api::FlightOption& f : listed) {
    if (!f.ID.empty()) ids.insert(f.ID);
  }
  for (const api::FlightOption& f : page) {
    if (!f.ID.empty() && !ids.insert(f.ID).second) continue;
    listed.push_back(f);
  }
}

StateResult App::SearchFlights(const api::FlightSearchRequest& request) {
  if (!readGate(*this).authenticated) return fail("Sign in before searching flights.", errNotAuthenticated());
  api::FlightSearchRequest sent = request;
  sent.Page = 1;
  if (sent.PerPage < 1) sent.PerPage = kFlightListPageSize;

  setBusy("Searching the full Norvane schedule…");
  auto answer = api->SearchFlights(callDeadline(kSearchTimeout), sent);
  if (!answer) return failCall(*this, "Unable to search flights: ", answer.error());

  std::unique_lock lock(mu);
  api::FlightSearchRequest searched = sent;
  searched.Page = answer->Page;
  searched.PerPage = answer->PerPage;
  session_.SetLastSearchLocked(searched);
  state.Flights = answer->Flights;
  state.FlightListMode = "search";
  state.FlightSearchLoaded = true;
  state.FlightSearchTotal = answer->Total;
  state.FlightSearchPage = answer->Page;
  state.FlightSearchPerPage = answer->PerPage;
  state.FlightSearchHasMore = answer->HasMore;
  return finishLocked(*this,
                      fmt::format("Found {} matching route(s). Showing {}.", answer->Total, state.Flights.size()),
                      StatusLevel::kSuccess);
}

StateResult App::LoadMoreFlights() {
  api::FlightSearchRequest sent;
  {
    std::shared_lock lock(mu);
    if (!state.Authenticated) {
      lock.unlock();
      return fail("Sign in before loading more flights.", errNotAuthenticated());
    }
    if (state.FlightListMode != "search" || !state.FlightSearchLoaded || !state.FlightSearchHasMore) {
      return {copyStateLocked(), std::nullopt};
    }
    sent = session_.LastSearchLocked();
    sent.Page = state.FlightSearchPage + 1;
    if (sent.PerPage < 1) sent.PerPage = kFlightListPageSize;
  }

  setBusy("Loading more matching routes…");
  auto answer = api->SearchFlights(callDeadline(kSearchTimeout), sent);
  if (!answer) return failCall(*this, "Unable to load more flights: ", answer.error());

  std::unique_lock lock(mu);
  mergeFlightPage(state.Flights, answer->Flights);
  session_.SetLastSearchLocked(sent);
  state.FlightSearchTotal = answer->Total;
  state.FlightSearchPage = answer->Page;
  state.FlightSearchPerPage = answer->PerPage;
  state.FlightSearchHasMore = answer->HasMore;
  return finishLocked(*this,
                      fmt::format("Showing {} of {} matching route(s).", state.Flights.size(), answer->Total),
                      StatusLevel::kSuccess);
}

StateResult App::RefreshFlights() {
  if (!readGate(*this).authenticated) return fail("Sign in before refreshing flights.", errNotAuthenticated());
  setBusy("Refreshing bids and schedules…");
  auto flights = api->ListFlights(callDeadline(kFlightListTimeout));
  if (!flights) return failCall(*this, "Unable to load flights: ", flights.error());

  std::unique_lock lock(mu);
  state.Flights = *flights;
  return finishLocked(*this, fmt::format("Loaded {} flight option(s).", flights->size()), StatusLevel::kSuccess);
}

StateResult App::LoadBids() {
  if (!readGate(*this).authenticated) return fail("Sign in before loading your flights.", errNotAuthenticated());
  setBusy("Loading your current bids…");
  auto bids = api->ListBids(callDeadline(kBidListTimeout));
  if (!bids) return failCall(*this, "Unable to load your bids: ", bids.error());

  std::unique_lock lock(mu);
  const auto count = static_cast<int64_t>(bids->size());
  state.Flights = *bids;
  state.FlightListMode = "bids";
  state.FlightSearchLoaded = false;
  state.FlightSearchTotal = count;
  state.FlightSearchPage = 1;
  state.FlightSearchPerPage = count;
  state.FlightSearchHasMore = false;
  return finishLocked(*this, fmt::format("Loaded {} current bid(s).", count), StatusLevel::kSuccess);
}

StateResult App::SearchLiveFlights(const api::LiveFlightSearchRequest& request) {
  if (!readGate(*this).authenticated) {
    return fail("Sign in before searching SimVector Live Flights.", errNotAuthenticated());
  }
  auto* searcher = Capability<LiveFlightSearcher>(api.get());
  if (searcher == nullptr) {
    return fail("This Norvane ACARS backend does not support SimVector Live Flights yet.",
                base::Error::New("SimVector integration unavailable"));
  }
  setBusy("Searching SimVector Live Flights…");
  auto answer = searcher->SearchLiveFlights(callDeadline(kLiveFlightTimeout), request);
  if (!answer) return failCall(*this, "Unable to search SimVector Live Flights: ", answer.error());

  std::unique_lock lock(mu);
  state.LiveFlights = answer->Flights;
  state.LiveFlightsLoaded = true;
  state.LiveFlightsSource = answer->Source;
  state.LiveFlightsTotal = answer->Total;
  return finishLocked(*this, fmt::format("Found {} SimVector live flight(s).", answer->Total), StatusLevel::kSuccess);
}

StateResult App::BookLiveFlight(std::string_view liveFlightID) {
  if (!readGate(*this).authenticated) {
    return fail("Sign in before selecting a SimVector live flight.", errNotAuthenticated());
  }
  auto* booker = Capability<LiveFlightBooker>(api.get());
  if (booker == nullptr) {
    return fail("This Norvane ACARS backend does not support SimVector booking yet.",
                base::Error::New("SimVector booking unavailable"));
  }
  setBusy("Adding SimVector flight to My Flights…");
  auto booked = booker->BookLiveFlight(callDeadline(kLiveFlightTimeout), liveFlightID);
  if (!booked) return failCall(*this, "Unable to add SimVector flight: ", booked.error());
  auto bids = api->ListBids(callDeadline(kBookingBidReloadTimeout));

  std::unique_lock lock(mu);
  if (bids) {
    state.Flights = *bids;
    state.FlightListMode = "bids";
    state.FlightSearchLoaded = false;
  }
  std::string sentence = base::TrimSpace(booked->Message).empty()
                             ? std::string("SimVector live flight added to My Flights.")
                             : booked->Message;
  return finishLocked(*this, std::move(sentence), StatusLevel::kSuccess);
}

StateResult App::CreateBid(std::string_view flightID) {
  const gate g = readGate(*this);
  if (!g.authenticated) return fail("Sign in before booking a flight.", errNotAuthenticated());
  if (g.flightActive) return fail("Finish your current flight before creating a new bid.", errFlightActive());
  auto* creator = Capability<BidCreator>(api.get());
  if (creator == nullptr) {
    return fail("Your ACARS backend does not support creating bids.", base::Error::New("create bid unavailable"));
  }
  setBusy("Saving flight to phpVMS My Bids…");
  auto created = creator->CreateBid(callDeadline(kBidChangeTimeout), flightID);
  if (!created) return failCall(*this, "Unable to create phpVMS bid: ", created.error());
  const bidReload reload = reloadAfterBidChange(*this);

  std::unique_lock lock(mu);
  storeReloadLocked(*this, reload);
  std::string sentence(base::TrimSpace(created->Message));
  if (sentence.empty()) sentence = "Flight saved to phpVMS My Bids. Tracking has not started.";
  if (!reload.complete()) {
    sentence += " Booking succeeded, but one view could not refresh. Use Refresh Bids.";
    return finishLocked(*this, std::move(sentence), StatusLevel::kWarning);
  }
  return finishLocked(*this, std::move(sentence), StatusLevel::kSuccess);
}

StateResult App::SaveBidAircraft(std::string_view bidID, std::string_view aircraftID) {
  if (base::TrimSpace(bidID).empty() || base::TrimSpace(aircraftID).empty()) {
    return fail("A bid and aircraft must be selected.", base::Error::New("missing id"));
  }
  const gate g = readGate(*this);
  if (!g.authenticated) return fail("Sign in before choosing a bid aircraft.", errNotAuthenticated());
  if (g.flightActive) return fail("Finish the current flight before changing an aircraft.", errFlightActive());

  setBusy("Saving aircraft to your bid...");
  if (auto saved = api->SaveBidAircraft(callDeadline(kBidChangeTimeout), bidID, aircraftID); !saved) {
    return failCall(*this, "Unable to save your aircraft: ", saved.error());
  }
  const bidReload reload = reloadAfterBidChange(*this);

  std::unique_lock lock(mu);
  storeReloadLocked(*this, reload);
  if (!reload.complete()) {
    return finishLocked(*this, "Aircraft saved to phpVMS bid. Refresh My Bids to display the latest assignment.",
                        StatusLevel::kWarning);
  }
  return finishLocked(*this, "Aircraft saved to phpVMS bid.", StatusLevel::kSuccess);
}

StateResult App::RemoveBid(std::string_view bidID) {
  const std::string id(base::TrimSpace(bidID));
  if (id.empty()) {
    return fail("Cannot remove bid: bid ID is missing. Refresh My Bids.", base::Error::New("bid ID missing"));
  }
  const gate g = readGate(*this);
  if (!g.authenticated) return fail("Sign in before removing a bid.", errNotAuthenticated());
  if (g.flightActive) {
    return fail("Finish or cancel your current flight before removing bids.", errFlightActive());
  }

  setBusy("Removing your selected bid…");
  if (auto removed = api->RemoveBid(callDeadline(kBidChangeTimeout), id); !removed) {
    return failCall(*this, "Unable to remove bid: ", removed.error());
  }
  const bidReload reload = reloadAfterBidChange(*this);

  std::unique_lock lock(mu);
  if (reload.bids) {
    state.Flights = *reload.bids;
  } else {
    // The server no longer has the bid: do not go on showing it.
    std::erase_if(state.Flights, [&id](const api::FlightOption& f) { return f.BidID == id; });
  }
  const auto count = static_cast<int64_t>(state.Flights.size());
  state.FlightListMode = "bids";
  state.FlightSearchLoaded = false;
  state.FlightSearchTotal = count;
  state.FlightSearchPerPage = count;
  state.FlightSearchPage = 1;
  state.FlightSearchHasMore = false;
  if (reload.dashboard) {
    state.NextFlight = reload.dashboard->NextFlight;
  } else if (state.NextFlight && state.NextFlight->BidID == id) {
    state.NextFlight.reset();
  }
  std::string sentence = "Bid removed from My Bids. The flight schedule and PIREP history were not changed.";
  if (!reload.complete()) {
    sentence += " One or more views could not refresh; use Refresh Bids if needed.";
    return finishLocked(*this, std::move(sentence), StatusLevel::kWarning);
  }
  return finishLocked(*this, std::move(sentence), StatusLevel::kSuccess);
}

StateResult App::LoadAircraftOptions(std::string_view flightID) {
  if (!readGate(*this).authenticated) return fail("Sign in before selecting an aircraft.", errNotAuthenticated());
  const std::string id(base::TrimSpace(flightID));
  if (id.empty()) {
    return fail("Cannot load aircraft: flight id is missing.", base::Error::New("flight id is required"));
  }
  setBusy("Loading compatible aircraft…");
  auto aircraft = api->ListAircraft(callDeadline(kAircraftTimeout), id);
  if (!aircraft) return failCall(*this, "Unable to load compatible aircraft: ", aircraft.error());

  std::unique_lock lock(mu);
  state.AircraftOptions = *aircraft;
  state.AircraftOptionsFlightID = id;
  if (aircraft->empty()) {
    return finishLocked(*this, "No compatible parked aircraft are currently available for this flight.",
                        StatusLevel::kWarning);
  }
  return finishLocked(*this, fmt::format("Select one of {} compatible aircraft.", aircraft->size()),
                      StatusLevel::kInfo);
}

StateResult App::LoadCharterAircraft(std::string_view departure) {
  if (!readGate(*this).authenticated) {
    return fail("Sign in before selecting charter aircraft.", errNotAuthenticated());
  }
  const std::string code = base::ToUpperASCII(base::TrimSpace(departure));
  if (code.size() != 4) {
    return fail("Enter a valid 4-letter departure ICAO before selecting a charter aircraft.",
                base::Error::New("departure must be a 4-letter ICAO"));
  }
  setBusy("Loading parked Norvane fleet aircraft…");
  auto aircraft = api->ListCharterAircraft(callDeadline(kAircraftTimeout), code);
  if (!aircraft) return failCall(*this, "Unable to load charter aircraft: ", aircraft.error());

  std::unique_lock lock(mu);
  state.AircraftOptions = *aircraft;
  state.AircraftOptionsFlightID = "charter:" + code;
  if (aircraft->empty()) {
    return finishLocked(*this, "No parked Norvane aircraft are currently available for this charter.",
                        StatusLevel::kWarning);
  }
  return finishLocked(*this, fmt::format("Select one of {} parked Norvane aircraft for your charter.", aircraft->size()),
                      StatusLevel::kInfo);
}

}  // namespace desktop
