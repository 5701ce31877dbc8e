// Planning and map data: the SimBrief plan, arrival runways, radio, logbook,
// dispatch weather, the live map, map settings and tiles, flight replays and
// VATSIM controllers. Each reads its inputs under the read lock, calls with
// a deadline of its own and stores the result under the write lock.

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "desktop/app.h"
#include "desktop/tod_pause.h"

namespace desktop {
namespace {

// Makes a new context for each call, so the time runs from the moment this is called. Its parent
// is Background and not stopCtx_, so cancelling stopCtx_ does not end it.
base::Context deadline(std::chrono::nanoseconds d) {
  return base::Context::WithTimeout(base::Context::Background(), d);
}

}  // namespace

// The fetch runs without mu_, since it may last up to simBriefTimeout. The write lock is then held
// once for the plan, what is derived from it, the status and the returned copy, so nobody sees
// them half changed. After a failed fetch the plan already in state_ is not replaced.
StateResult App::LoadSimBrief(std::string_view pilotID) {
  const std::string id(base::TrimSpace(pilotID));
  if (id.empty()) {
    return fail("Enter your SimBrief Pilot ID or username.", base::Error::New("SimBrief Pilot ID is required"));
  }
  // SimBrief is an optional capability of the service; null means this one lacks it.
  auto* loader = Capability<SimBriefLoader>(api_.get());
  if (loader == nullptr) {
    return fail("This Norvane ACARS backend does not support SimBrief yet.",
                base::Error::New("SimBrief API unavailable"));
  }
  auto plan = loader->GetSimBrief(deadline(timings_.simBriefTimeout), id);
  if (!plan) return fail("Unable to load SimBrief OFP: " + plan.error().Text(), plan.error());
  base::UniqueLock lock(mu_);
  state_.SimBrief = std::move(*plan);
  // Has to come after the store above, because it works from the plan in state_.
  RefreshTODFromPlan(state_);
  flight::StateMachine* machine = flightRun_.MachineLocked();
  // The plan may belong to another flight, and its runway must not reach this flight's machine.
  // Case is ignored, so a selected EGLL matches a plan for egll. The machine may be null.
  if (machine && base::EqualFoldASCII(state_.Selected.Arrival, state_.SimBrief.Destination)) {
    machine->SetPlannedRunway(state_.SimBrief.ArrivalRunway);
  }
  state_.Status = fmt::format("SimBrief OFP loaded: {} → {}", state_.SimBrief.Origin, state_.SimBrief.Destination);
  state_.StatusLevel = StatusLevel::kSuccess;
  publishLocked();
  return {copyStateLocked(), std::nullopt};
}

// Each exit before the write lock is silent: no error, no status, and the runways already in
// state_ stay. An airport given as " egll " is asked for as EGLL, while "kef" has three letters
// and asks for nothing.
void App::loadRunways(std::string_view airport) {
  const std::string code = base::ToUpperASCII(base::TrimSpace(airport));
  if (code.size() != 4) return;
  auto* loader = Capability<RunwayLoader>(api_.get());
  if (loader == nullptr) return;
  auto runways = loader->GetRunways(deadline(timings_.runwaysTimeout), code);
  if (!runways) return;
  base::UniqueLock lock(mu_);
  // Copied rather than moved, because the phase machine may need the same list below.
  state_.Runways = runways->Runways;
  // Holds the airport the runways belong to, not the answer's Source field.
  state_.RunwaySource = runways->ICAO;
  // A late answer must not reach another flight's phase machine.
  flight::StateMachine* machine = flightRun_.MachineLocked();
  if (machine && base::EqualFoldASCII(state_.Selected.Arrival, runways->ICAO)) machine->SetRunways(runways->Runways);
  publishLocked();
}

// Signed out, it returns before any request. Otherwise the new state is published whether the
// request worked or not, and a failure is returned together with that state.
StateResult App::RefreshRadio() {
  {
    base::SharedLock lock(mu_);
    if (!state_.Authenticated) return {copyStateLocked(), kNotAuthenticated};
  }
  auto radio = api_->GetRadio(deadline(timings_.radioTimeout));
  base::UniqueLock lock(mu_);
  if (radio) {
    state_.Radio = std::move(*radio);
  } else {
    // Only these two fields change, so the rest of the last radio status is kept through an
    // outage.
    state_.Radio.Online = false;
    state_.Radio.Error = "Norvane Virtual Radio metadata is temporarily unavailable.";
  }
  publishLocked();
  if (!radio) return {copyStateLocked(), radio.error()};
  return {copyStateLocked(), std::nullopt};
}

StateResult App::LoadLogbook(const api::LogbookRequest& request) {
  bool signedIn = false;
  {
    base::SharedLock lock(mu_);
    signedIn = state_.Authenticated;
  }
  if (!signedIn) return fail("Sign in before opening your logbook.", kNotAuthenticated);
  api::LogbookRequest asked = request;
  // A page size under 10 becomes 25, not 10. So page 0 with 5 per page is asked as page 1 with 25,
  // and 500 per page is asked as 100.
  if (asked.PerPage < 10) asked.PerPage = 25;
  if (asked.PerPage > 100) asked.PerPage = 100;
  if (asked.Page < 1) asked.Page = 1;
  // Comes after the sign-in check, so a refused request never shows as busy. On success Busy is
  // cleared below, in the same locked section that stores the logbook.
  setBusy("Loading your phpVMS logbook…");
  auto logbook = api_->GetLogbook(deadline(timings_.logbookTimeout), asked);
  if (!logbook) return fail("Unable to load your logbook: " + logbook.error().Text(), logbook.error());
  base::UniqueLock lock(mu_);
  // Formatted before the logbook is moved into state_, since the move may leave Entries empty.
  state_.Status = fmt::format("Loaded {} of {} logbook record(s).", logbook->Entries.size(), logbook->Total);
  state_.Logbook = std::move(*logbook);
  state_.Busy = false;
  state_.StatusLevel = StatusLevel::kSuccess;
  publishLocked();
  return {copyStateLocked(), std::nullopt};
}

StateResult App::LoadDispatchWeather() {
  api::FlightOption flight;
  bool signedIn = false;
  {
    base::SharedLock lock(mu_);
    signedIn = state_.Authenticated;
    flight = state_.Selected;
    // The next flight replaces the whole copy, alternate included, so airports of two flights are
    // never mixed. It is used only when the selected departure is blank; a selected flight that
    // lacks just its arrival fails the check below.
    if (base::TrimSpace(flight.Departure).empty() && state_.NextFlight) flight = *state_.NextFlight;
  }
  if (!signedIn || base::TrimSpace(flight.Departure).empty() || base::TrimSpace(flight.Arrival).empty()) {
    return {GetState(), base::Error::New("select a flight before refreshing dispatch weather")};
  }
  auto weather =
      api_->GetWeather(deadline(timings_.dispatchWeatherTimeout), flight.Departure, flight.Arrival, flight.Alternate);
  // The service's own error gives way to a fixed text, and the weather already in state_ stays.
  if (!weather) return {GetState(), base::Error::New("dispatch weather temporarily unavailable")};
  base::UniqueLock lock(mu_);
  state_.Weather = std::move(*weather);
  publishLocked();
  return {copyStateLocked(), std::nullopt};
}

// Needs no sign-in. The address is copied so that the lock is free again before the request
// starts.
base::Result<LiveMapResponse> App::GetLiveMapFlights() {
  std::string apiURL;
  {
    base::SharedLock lock(mu_);
    apiURL = state_.APIURL;
  }
  return mapData_.LiveFlights(deadline(timings_.liveMapTimeout), apiURL);
}

// The session is passed on unchecked; an unusable one comes back as an error from LiveTrack.
base::Result<LiveMapTrackResponse> App::GetLiveMapFlightTrack(std::string_view session) {
  std::string apiURL;
  {
    base::SharedLock lock(mu_);
    apiURL = state_.APIURL;
  }
  return mapData_.LiveTrack(deadline(timings_.liveMapTimeout), apiURL, session);
}

namespace {

// The signed-in check and the capability every map read starts with.
template <typename Capability>
base::Result<Capability*> mapReader(bool signedIn, APIService* service, const char* signedOutText,
                                    const char* missingText) {
  // Sign-in is checked before the capability, so a signed-out user gets that message even when the
  // service lacks the feature.
  if (!signedIn) return base::Fail(signedOutText);
  // Qualified because the template parameter hides the function of the same name.
  auto* capability = desktop::Capability<Capability>(service);
  if (capability == nullptr) return base::Fail(missingText);
  return capability;
}

}  // namespace

// Takes mu_ itself, so a caller must not hold it already. The answer can be out of date once the
// lock is released.
bool App::signedIn() const {
  base::SharedLock lock(mu_);
  return state_.Authenticated;
}

base::Result<api::MapCapabilities> App::GetMapCapabilities() {
  TAVIK_ASSIGN_OR_RETURN(auto* loader, mapReader<MapCapabilitiesLoader>(signedIn(), api_.get(), "not authenticated",
                                                                  "map capabilities unavailable"));
  return loader->GetMapCapabilities(deadline(timings_.mapCapabilitiesTimeout));
}

base::Result<api::MapTile> App::GetMapTile(std::string_view style, int64_t zoom, int64_t x, int64_t y) {
  // Bad coordinates are refused first, before the sign-in check and before a slot is taken.
  if (!api::ValidMapTile(style, zoom, x, y)) return base::Fail("invalid map tile coordinates");
  TAVIK_ASSIGN_OR_RETURN(auto* fetcher,
                   mapReader<MapTileFetcher>(signedIn(), api_.get(), "not authenticated", "map tiles unavailable"));
  // Shutdown ends the wait for a slot: the program is going away.
  return mapData_.FetchTile(stopCtx_, timings_.mapTileSlotWait, [&] {
    // The deadline is made inside the callback, so time spent waiting for a slot does not use up
    // the tile's own timeout.
    return fetcher->GetMapTile(deadline(timings_.mapTileTimeout), style, zoom, x, y);
  });
}

// The report id goes to the loader as given, with no check here.
base::Result<api::FlightReplay> App::GetFlightReplay(std::string_view reportID) {
  TAVIK_ASSIGN_OR_RETURN(auto* loader, mapReader<FlightReplayLoader>(signedIn(), api_.get(), "sign in to replay a flight",
                                                               "flight replay unavailable"));
  return loader->GetFlightReplay(deadline(timings_.flightReplayTimeout), reportID);
}

// Position and airports are handed on unchanged, and nothing from the answer is stored in state_.
base::Result<api::VATSIMResponse> App::GetVATSIMControllers(double latitude, double longitude,
                                                            std::string_view departure, std::string_view arrival) {
  TAVIK_ASSIGN_OR_RETURN(auto* loader, mapReader<VATSIMControllerLoader>(signedIn(), api_.get(),
                                                                   "sign in before loading VATSIM controllers",
                                                                   "VATSIM controller feed unavailable"));
  return loader->GetVATSIMControllers(deadline(timings_.vatsimControllersTimeout), latitude, longitude, departure,
                                      arrival);
}

}  // namespace desktop
