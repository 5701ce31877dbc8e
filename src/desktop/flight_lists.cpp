// Flight lists, bids and charters: the operations behind the flight
// selection views. Each checks its preconditions, shows a busy sentence,
// calls the web service with its own deadline (never under mu_), stores the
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

// Covers both a first search and each further page, because SearchFlights and LoadMoreFlights make
// the same service call.
constexpr seconds kSearchTimeout{20};
constexpr seconds kFlightListTimeout{20};
constexpr seconds kBidListTimeout{15};
// Limits the live search and the booking call itself. The bid reload after a booking has its own,
// kBookingBidReloadTimeout.
constexpr seconds kLiveFlightTimeout{25};
constexpr seconds kBidChangeTimeout{20};
constexpr seconds kAircraftTimeout{15};
// The reloads after a change of the bids.
constexpr seconds kBidReloadTimeout{15};
// The limits of a bid change add up, since its calls run one after another: 20 s for the change,
// 15 s for the bids and 12 s for the dashboard, so the view may stay busy for about 47 s.
constexpr seconds kDashboardReloadTimeout{12};
constexpr seconds kBookingBidReloadTimeout{20};

// One shared value for the refusals of CreateBid, SaveBidAircraft and RemoveBid. Their sentences
// differ, so a caller that must recognise the case should test for this error and not for the
// text.
const base::Error kFlightActive = base::Error::Sentinel("flight active");

// The reloads after the bids changed on the server; a failure of either is
// not the operation's failure.
struct BidReload {
  // No value means the call failed; an empty vector means the server holds no bids. storeReload
  // relies on the difference: the first keeps the list shown, the second clears it.
  std::optional<std::vector<api::FlightOption>> bids;
  std::optional<api::DashboardResponse> dashboard;
  bool complete() const { return bids.has_value() && dashboard.has_value(); }
};

// deadline gives each call its own time limit.
BidReload reloadAfterBidChange(APIService& api,
                               const std::function<base::Context(std::chrono::nanoseconds)>& deadline) {
  // The two calls are independent: a failed bid list does not skip the dashboard. The errors
  // themselves are dropped, and callers learn of a failure through complete(). deadline is invoked
  // in the argument of each call, so the time spent on the bids is not taken from the dashboard's
  // limit.
  BidReload out;
  if (auto bids = api.ListBids(deadline(kBidReloadTimeout))) out.bids = std::move(*bids);
  if (auto dash = api.GetDashboard(deadline(kDashboardReloadTimeout))) out.dashboard = std::move(*dash);
  return out;
}

// The reloaded bids as the list, for CreateBid and SaveBidAircraft: the
// page numbers and the more-pages flag stay.
void storeReload(ViewState& s, const BidReload& reload) {
  // The caller must hold mu_ for writing. When the bids could not be reloaded, the list, its mode
  // and its total stay together as they were, so a search on screen remains a usable search.
  if (reload.bids) {
    s.Flights = *reload.bids;
    s.FlightListMode = "bids";
    s.FlightSearchLoaded = false;
    s.FlightSearchTotal = static_cast<int64_t>(reload.bids->size());
  }
  if (reload.dashboard) s.NextFlight = reload.dashboard->NextFlight;
}

}  // namespace

// Reads both flags under one shared lock, so they describe the same moment. The lock is gone on
// return: the answer is good for deciding whether to start, not for what holds when the service
// has answered.
App::CallGate App::callGate() const {
  base::SharedLock lock(mu_);
  return {state_.Authenticated, flightRun_.ActiveLocked(state_)};
}

// The error is handed on unchanged beside the sentence, so callers can still test its identity.
// The prefix must bring its own colon and space: "Unable to load flights: " plus the error's text.
StateResult App::failCall(std::string_view prefix, const base::Error& err) {
  return fail(std::string(prefix) + err.Text(), err);
}

// Needs mu_ held for writing, and must come last in an operation: the published state and the
// returned copy are both taken here, so a field stored afterwards would be in neither. Busy and
// the status change in the same locked section as the results. A warning is still a success to the
// caller, since the error is empty for every level.
StateResult App::finishLocked(std::string sentence, StatusLevel level) {
  state_.Busy = false;
  state_.Status = std::move(sentence);
  state_.StatusLevel = level;
  publishLocked();
  return {copyStateLocked(), std::nullopt};
}

// Appends the flights of page that are not listed yet, in page order; a listed flight wins over
// its repeat. With 1, 2 listed, a page of 2, 3 gives 1, 2, 3. Flights without an id cannot be
// compared and are appended each time. page must not be the same vector as listed, which grows
// during the loop.
void MergeFlightPage(std::vector<api::FlightOption>& listed, const std::vector<api::FlightOption>& page) {
  // Reserved first: the set holds views of the listed ids, which must not
  // move while flights are appended.
  listed.reserve(listed.size() + page.size());
  std::unordered_set<std::string_view> ids;
  ids.reserve(listed.size() + page.size());
  for (const api::FlightOption& f : listed) {
    if (!f.ID.empty()) ids.insert(f.ID);
  }
  for (const api::FlightOption& f : page) {
    // insert both tests and records the id, so a repeat within the page is dropped too. The test
    // for an empty id comes first, which keeps empty ids out of the set.
    if (!f.ID.empty() && !ids.insert(f.ID).second) continue;
    listed.push_back(f);
  }
}

// Starts a new search: whatever page the caller asked for, page 1 is sent. The filters pass
// unchanged, and a page size below 1 becomes kFlightListPageSize.
StateResult App::SearchFlights(const api::FlightSearchRequest& request) {
  if (!callGate().authenticated) return fail("Sign in before searching flights.", kNotAuthenticated);
  api::FlightSearchRequest sent = request;
  sent.Page = 1;
  if (sent.PerPage < 1) sent.PerPage = kFlightListPageSize;

  setBusy("Searching the full Norvane schedule…");
  auto answer = api_->SearchFlights(callDeadline(kSearchTimeout), sent);
  if (!answer) return failCall("Unable to search flights: ", answer.error());

  base::UniqueLock lock(mu_);
  // Kept for LoadMoreFlights with the numbers of the answer, not those asked for. If 50 per page
  // were asked and the server gave 2, page 2 must again be asked with 2; with 50 it would begin
  // far beyond the third flight.
  api::FlightSearchRequest searched = sent;
  searched.Page = answer->Page;
  searched.PerPage = answer->PerPage;
  session_.SetLastSearchLocked(searched);
  state_.Flights = answer->Flights;
  state_.FlightListMode = "search";
  state_.FlightSearchLoaded = true;
  state_.FlightSearchTotal = answer->Total;
  state_.FlightSearchPage = answer->Page;
  state_.FlightSearchPerPage = answer->PerPage;
  state_.FlightSearchHasMore = answer->HasMore;
  return finishLocked(fmt::format("Found {} matching route(s). Showing {}.", answer->Total, state_.Flights.size()),
                      StatusLevel::kSuccess);
}

// Continues the search last stored. It reads more than callGate offers, so it takes the lock
// itself and collects the sign-in flag, the list's mode and the next request from one consistent
// state.
StateResult App::LoadMoreFlights() {
  api::FlightSearchRequest sent;
  {
    base::SharedLock lock(mu_);
    if (!state_.Authenticated) {
      // The lock is released first because fail is called without mu_; functions that expect it
      // held say so with Locked in their names.
      lock.unlock();
      return fail("Sign in before loading more flights.", kNotAuthenticated);
    }
    if (state_.FlightListMode != "search" || !state_.FlightSearchLoaded || !state_.FlightSearchHasMore) {
      // Not an error: with bids on show, or the last page reached, the current state goes back
      // with its status untouched and no request made.
      return {copyStateLocked(), std::nullopt};
    }
    sent = session_.LastSearchLocked();
    sent.Page = state_.FlightSearchPage + 1;
    if (sent.PerPage < 1) sent.PerPage = kFlightListPageSize;
  }

  setBusy("Loading more matching routes…");
  auto answer = api_->SearchFlights(callDeadline(kSearchTimeout), sent);
  if (!answer) return failCall("Unable to load more flights: ", answer.error());

  base::UniqueLock lock(mu_);
  MergeFlightPage(state_.Flights, answer->Flights);
  // Carries the filters and the page size to the next call. The page number in it is not used
  // again here, as the next one is counted from FlightSearchPage, which comes from the answer.
  session_.SetLastSearchLocked(sent);
  state_.FlightSearchTotal = answer->Total;
  state_.FlightSearchPage = answer->Page;
  state_.FlightSearchPerPage = answer->PerPage;
  state_.FlightSearchHasMore = answer->HasMore;
  // The size is read after the merge, so dropped repeats do not count: two flights plus a page of
  // two with one repeat shows 3.
  return finishLocked(fmt::format("Showing {} of {} matching route(s).", state_.Flights.size(), answer->Total),
                      StatusLevel::kSuccess);
}

// Replaces the flights alone. The list's mode, page numbers and more-pages flag keep their values,
// unlike in LoadBids.
StateResult App::RefreshFlights() {
  if (!callGate().authenticated) return fail("Sign in before refreshing flights.", kNotAuthenticated);
  setBusy("Refreshing bids and schedules…");
  auto flights = api_->ListFlights(callDeadline(kFlightListTimeout));
  if (!flights) return failCall("Unable to load flights: ", flights.error());

  base::UniqueLock lock(mu_);
  state_.Flights = *flights;
  return finishLocked(fmt::format("Loaded {} flight option(s).", flights->size()), StatusLevel::kSuccess);
}

StateResult App::LoadBids() {
  if (!callGate().authenticated) return fail("Sign in before loading your flights.", kNotAuthenticated);
  setBusy("Loading your current bids…");
  auto bids = api_->ListBids(callDeadline(kBidListTimeout));
  if (!bids) return failCall("Unable to load your bids: ", bids.error());

  base::UniqueLock lock(mu_);
  // The bids are described as one full page: two bids give total 2, page 1 and page size 2. With
  // the mode and the cleared flags this makes LoadMoreFlights return without a request.
  const auto count = static_cast<int64_t>(bids->size());
  state_.Flights = *bids;
  state_.FlightListMode = "bids";
  state_.FlightSearchLoaded = false;
  state_.FlightSearchTotal = count;
  state_.FlightSearchPage = 1;
  state_.FlightSearchPerPage = count;
  state_.FlightSearchHasMore = false;
  return finishLocked(fmt::format("Loaded {} current bid(s).", count), StatusLevel::kSuccess);
}

StateResult App::SearchLiveFlights(const api::LiveFlightSearchRequest& request) {
  if (!callGate().authenticated) {
    return fail("Sign in before searching SimVector Live Flights.", kNotAuthenticated);
  }
  // Null when the service does not implement the interface. It is tested before setBusy, so the
  // refusal needs no request.
  auto* searcher = Capability<LiveFlightSearcher>(api_.get());
  if (searcher == nullptr) {
    return fail("This Norvane ACARS backend does not support SimVector Live Flights yet.",
                base::Error::New("SimVector integration unavailable"));
  }
  setBusy("Searching SimVector Live Flights…");
  auto answer = searcher->SearchLiveFlights(callDeadline(kLiveFlightTimeout), request);
  if (!answer) return failCall("Unable to search SimVector Live Flights: ", answer.error());

  base::UniqueLock lock(mu_);
  state_.LiveFlights = answer->Flights;
  state_.LiveFlightsLoaded = true;
  state_.LiveFlightsSource = answer->Source;
  // The service's own count, which may be larger than the number of flights it sent.
  state_.LiveFlightsTotal = answer->Total;
  return finishLocked(fmt::format("Found {} SimVector live flight(s).", answer->Total), StatusLevel::kSuccess);
}

// A running flight does not stop this booking, unlike CreateBid. The id is sent as given, the
// dashboard is not reloaded, and a failed reload of the bids neither changes the list nor turns
// the success into a warning.
StateResult App::BookLiveFlight(std::string_view liveFlightID) {
  if (!callGate().authenticated) {
    return fail("Sign in before selecting a SimVector live flight.", kNotAuthenticated);
  }
  auto* booker = Capability<LiveFlightBooker>(api_.get());
  if (booker == nullptr) {
    return fail("This Norvane ACARS backend does not support SimVector booking yet.",
                base::Error::New("SimVector booking unavailable"));
  }
  setBusy("Adding SimVector flight to My Flights…");
  auto booked = booker->BookLiveFlight(callDeadline(kLiveFlightTimeout), liveFlightID);
  if (!booked) return failCall("Unable to add SimVector flight: ", booked.error());
  auto bids = api_->ListBids(callDeadline(kBookingBidReloadTimeout));

  base::UniqueLock lock(mu_);
  if (bids) {
    state_.Flights = *bids;
    state_.FlightListMode = "bids";
    state_.FlightSearchLoaded = false;
  }
  // Trimming serves just to detect a blank message; a message with text is shown with its spaces.
  std::string sentence = base::TrimSpace(booked->Message).empty()
                             ? std::string("SimVector live flight added to My Flights.")
                             : booked->Message;
  return finishLocked(std::move(sentence), StatusLevel::kSuccess);
}

// The checks run in the order signed in, no active flight, service able to create bids, and the
// first that fails decides the sentence.
StateResult App::CreateBid(std::string_view flightID) {
  const CallGate g = callGate();
  if (!g.authenticated) return fail("Sign in before booking a flight.", kNotAuthenticated);
  if (g.flightActive) return fail("Finish your current flight before creating a new bid.", kFlightActive);
  auto* creator = Capability<BidCreator>(api_.get());
  if (creator == nullptr) {
    return fail("Your ACARS backend does not support creating bids.", base::Error::New("create bid unavailable"));
  }
  setBusy("Saving flight to phpVMS My Bids…");
  auto created = creator->CreateBid(callDeadline(kBidChangeTimeout), flightID);
  if (!created) return failCall("Unable to create phpVMS bid: ", created.error());
  const BidReload reload =
      reloadAfterBidChange(*api_, [this](std::chrono::nanoseconds limit) { return callDeadline(limit); });

  base::UniqueLock lock(mu_);
  storeReload(state_, reload);
  // Shown trimmed, because the reload warning may be appended to it.
  std::string sentence(base::TrimSpace(created->Message));
  if (sentence.empty()) sentence = "Flight saved to phpVMS My Bids. Tracking has not started.";
  if (!reload.complete()) {
    sentence += " Booking succeeded, but one view could not refresh. Use Refresh Bids.";
    return finishLocked(std::move(sentence), StatusLevel::kWarning);
  }
  return finishLocked(std::move(sentence), StatusLevel::kSuccess);
}

// The ids are checked before the sign-in, so a blank one is reported even when signed out. They
// are trimmed for that check alone and sent as given.
StateResult App::SaveBidAircraft(std::string_view bidID, std::string_view aircraftID) {
  if (base::TrimSpace(bidID).empty() || base::TrimSpace(aircraftID).empty()) {
    return fail("A bid and aircraft must be selected.", base::Error::New("missing id"));
  }
  const CallGate g = callGate();
  if (!g.authenticated) return fail("Sign in before choosing a bid aircraft.", kNotAuthenticated);
  if (g.flightActive) return fail("Finish the current flight before changing an aircraft.", kFlightActive);

  setBusy("Saving aircraft to your bid...");
  if (auto saved = api_->SaveBidAircraft(callDeadline(kBidChangeTimeout), bidID, aircraftID); !saved) {
    return failCall("Unable to save your aircraft: ", saved.error());
  }
  const BidReload reload =
      reloadAfterBidChange(*api_, [this](std::chrono::nanoseconds limit) { return callDeadline(limit); });

  base::UniqueLock lock(mu_);
  storeReload(state_, reload);
  if (!reload.complete()) {
    return finishLocked("Aircraft saved to phpVMS bid. Refresh My Bids to display the latest assignment.",
                        StatusLevel::kWarning);
  }
  return finishLocked("Aircraft saved to phpVMS bid.", StatusLevel::kSuccess);
}

// Works with the trimmed id throughout, since it is also compared with the BidID of the flights
// held: " 42 " must match "42".
StateResult App::RemoveBid(std::string_view bidID) {
  const std::string id(base::TrimSpace(bidID));
  if (id.empty()) {
    return fail("Cannot remove bid: bid ID is missing. Refresh My Bids.", base::Error::New("bid ID missing"));
  }
  const CallGate g = callGate();
  if (!g.authenticated) return fail("Sign in before removing a bid.", kNotAuthenticated);
  if (g.flightActive) {
    return fail("Finish or cancel your current flight before removing bids.", kFlightActive);
  }

  setBusy("Removing your selected bid…");
  if (auto removed = api_->RemoveBid(callDeadline(kBidChangeTimeout), id); !removed) {
    return failCall("Unable to remove bid: ", removed.error());
  }
  const BidReload reload =
      reloadAfterBidChange(*api_, [this](std::chrono::nanoseconds limit) { return callDeadline(limit); });

  base::UniqueLock lock(mu_);
  // storeReload does not fit here: a removal has to change the list even when the reload failed,
  // and it also resets the page numbers.
  if (reload.bids) {
    state_.Flights = *reload.bids;
  } else {
    // The server no longer has the bid: do not go on showing it.
    std::erase_if(state_.Flights, [&id](const api::FlightOption& f) { return f.BidID == id; });
  }
  // Counted after either branch, so it fits the list as it now stands: of four flights, two of
  // them with the removed bid, 2 remain.
  const auto count = static_cast<int64_t>(state_.Flights.size());
  state_.FlightListMode = "bids";
  state_.FlightSearchLoaded = false;
  state_.FlightSearchTotal = count;
  state_.FlightSearchPerPage = count;
  state_.FlightSearchPage = 1;
  state_.FlightSearchHasMore = false;
  if (reload.dashboard) {
    state_.NextFlight = reload.dashboard->NextFlight;
  } else if (state_.NextFlight && state_.NextFlight->BidID == id) {
    state_.NextFlight.reset();
  }
  std::string sentence = "Bid removed from My Bids. The flight schedule and PIREP history were not changed.";
  if (!reload.complete()) {
    sentence += " One or more views could not refresh; use Refresh Bids if needed.";
    return finishLocked(std::move(sentence), StatusLevel::kWarning);
  }
  return finishLocked(std::move(sentence), StatusLevel::kSuccess);
}

StateResult App::LoadAircraftOptions(std::string_view flightID) {
  if (!callGate().authenticated) return fail("Sign in before selecting an aircraft.", kNotAuthenticated);
  const std::string id(base::TrimSpace(flightID));
  if (id.empty()) {
    return fail("Cannot load aircraft: flight id is missing.", base::Error::New("flight id is required"));
  }
  setBusy("Loading compatible aircraft…");
  auto aircraft = api_->ListAircraft(callDeadline(kAircraftTimeout), id);
  if (!aircraft) return failCall("Unable to load compatible aircraft: ", aircraft.error());

  base::UniqueLock lock(mu_);
  state_.AircraftOptions = *aircraft;
  state_.AircraftOptionsFlightID = id;
  // An empty answer has already replaced the earlier options, so aircraft of another flight cannot
  // remain on offer. It is a warning, not an error.
  if (aircraft->empty()) {
    return finishLocked("No compatible parked aircraft are currently available for this flight.",
                        StatusLevel::kWarning);
  }
  return finishLocked(fmt::format("Select one of {} compatible aircraft.", aircraft->size()), StatusLevel::kInfo);
}

StateResult App::LoadCharterAircraft(std::string_view departure) {
  if (!callGate().authenticated) {
    return fail("Sign in before selecting charter aircraft.", kNotAuthenticated);
  }
  const std::string code = base::ToUpperASCII(base::TrimSpace(departure));
  // The length counts after trimming: " edd " leaves three characters and is refused, " eddf "
  // becomes EDDF and passes.
  if (code.size() != 4) {
    return fail("Enter a valid 4-letter departure ICAO before selecting a charter aircraft.",
                base::Error::New("departure must be a 4-letter ICAO"));
  }
  setBusy("Loading parked Norvane fleet aircraft…");
  auto aircraft = api_->ListCharterAircraft(callDeadline(kAircraftTimeout), code);
  if (!aircraft) return failCall("Unable to load charter aircraft: ", aircraft.error());

  base::UniqueLock lock(mu_);
  state_.AircraftOptions = *aircraft;
  // Charters share this field with the flight ids of LoadAircraftOptions; the prefix, as in
  // "charter:EDDF", tells the two apart.
  state_.AircraftOptionsFlightID = "charter:" + code;
  if (aircraft->empty()) {
    return finishLocked("No parked Norvane aircraft are currently available for this charter.", StatusLevel::kWarning);
  }
  return finishLocked(fmt::format("Select one of {} parked Norvane aircraft for your charter.", aircraft->size()),
                      StatusLevel::kInfo);
}

}  // namespace desktop
