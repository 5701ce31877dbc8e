/*
 * Adapts the application core to the interfaces the bridge calls. Each method forwards its
 * arguments to the shared core and converts what comes back: a view state becomes JSON text
 * through toJSON, a state with a possible error goes through toResult, and live map records go
 * through toRecord. Replay, map capability, controller and tile results pass through in their own
 * types. The adapter keeps nothing between calls except its pointer to the core, so search
 * position, session and settings all live there.
 */
#include "localui/core_app.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/auto_start.h"
#include "desktop/state.h"

namespace localui {
namespace {

using Value = base::json::Value;

// Encodes the whole state to text at once, so the answer is a snapshot: later changes in the core
// do not show in it.
ViewStateJSON toJSON(const desktop::ViewState& state) { return ViewStateJSON::FromText(base::json::Encode(state)); }

// Takes the result by value so that the error can be moved out of it. The two outcomes exclude
// each other here: with an error set, the state beside it is not encoded at all.
base::Result<ViewStateJSON> toResult(desktop::StateResult result) {
  // The error must be tested first. The core fills in a state even when it fails, and returning
  // that state would make a failed call look like a successful one.
  if (result.error) return base::Fail(std::move(*result.error));
  return toJSON(result.state);
}

// For results that are not a view state. An error is passed on as it is; a success is turned into
// a generic JSON value, so T must be convertible to Value.
template <typename T>
base::Result<Value> toRecord(base::Result<T> result) {
  if (!result) return base::Fail(std::move(result.error()));
  // The named Value makes the conversion to JSON happen here, before the return wraps it in a
  // Result.
  Value v = *result;
  return v;
}

// Every base after App stands for one operation that an App may or may not offer. Inheriting it is
// what announces the operation, so a new one needs both its base in this list and an override
// below. Taking a base away while its override remains stops the build, unless App declares the
// method too.
class CoreApp final : public App,
                      public SaveSimBriefPilotIDOperation,
                      public CreateBidOperation,
                      public SaveBidAircraftOperation,
                      public SearchLiveFlightsOperation,
                      public BookLiveFlightOperation,
                      public DeclareDiversionOperation,
                      public RetryPendingSyncOperation,
                      public RecoverFlightOperation,
                      public LoadSimBriefOperation,
                      public LoadDispatchWeatherOperation,
                      public GetLiveMapFlightsOperation,
                      public GetLiveMapFlightTrackOperation,
                      public GetVATSIMControllersOperation,
                      public GetFlightReplayOperation,
                      public GetMapCapabilitiesOperation,
                      public SetRemoteSimulatorSettingsOperation,
                      public TestRemoteSimulatorBridgeOperation,
                      public SetPauseAtTODSettingsOperation,
                      public SetCloseToTrayEnabledOperation,
                      public SetNotificationSettingsOperation,
                      public TestNotificationOperation,
                      public GetMapTileOperation {
 public:
  // Shares ownership of the core, so the core lives at least as long as this adapter. The pointer
  // must not be null: the methods dereference it without a check.
  explicit CoreApp(std::shared_ptr<desktop::App> core) : core_(std::move(core)) {}

  ViewStateJSON GetState() override { return toJSON(core_->GetState()); }
  // The interface allows an error, but the core answers with a bare state, so this call succeeds
  // whenever it returns. A session that could not be restored can only show in the state itself.
  base::Result<ViewStateJSON> RestoreSession() override { return toJSON(core_->RestoreSession()); }
  base::Result<ViewStateJSON> Login(const std::string& login, const std::string& password, bool remember) override {
    return toResult(core_->Login(login, password, remember));
  }
  base::Result<ViewStateJSON> Logout() override { return toResult(core_->Logout()); }
  base::Result<ViewStateJSON> RefreshDashboard() override { return toResult(core_->RefreshDashboard()); }
  base::Result<ViewStateJSON> SearchFlights(const api::FlightSearchRequest& request) override {
    return toResult(core_->SearchFlights(request));
  }
  // Takes no arguments because the adapter does not remember the last search; the core has to know
  // where to continue.
  base::Result<ViewStateJSON> LoadMoreFlights() override { return toResult(core_->LoadMoreFlights()); }
  base::Result<ViewStateJSON> RefreshFlights() override { return toResult(core_->RefreshFlights()); }
  base::Result<ViewStateJSON> LoadBids() override { return toResult(core_->LoadBids()); }
  base::Result<ViewStateJSON> RemoveBid(const std::string& bidID) override { return toResult(core_->RemoveBid(bidID)); }
  base::Result<ViewStateJSON> LoadCharterAircraft(const std::string& departure) override {
    return toResult(core_->LoadCharterAircraft(departure));
  }
  base::Result<ViewStateJSON> LoadAircraftOptions(const std::string& flightID) override {
    return toResult(core_->LoadAircraftOptions(flightID));
  }
  // The start and arm calls for flights and charters share one signature, so calling the wrong one
  // of the four on the core would still compile. simMode is passed on as plain text, without being
  // interpreted here.
  base::Result<ViewStateJSON> StartFlight(const api::FlightOption& flight, const std::string& simMode) override {
    return toResult(core_->StartFlight(flight, simMode));
  }
  base::Result<ViewStateJSON> StartCharter(const api::FlightOption& flight, const std::string& simMode) override {
    return toResult(core_->StartCharter(flight, simMode));
  }
  base::Result<ViewStateJSON> ArmFlight(const api::FlightOption& flight, const std::string& simMode) override {
    return toResult(core_->ArmFlight(flight, simMode));
  }
  base::Result<ViewStateJSON> ArmCharter(const api::FlightOption& flight, const std::string& simMode) override {
    return toResult(core_->ArmCharter(flight, simMode));
  }
  base::Result<ViewStateJSON> CancelFlight() override { return toResult(core_->CancelFlight()); }
  base::Result<ViewStateJSON> ForceStart() override { return toResult(core_->ForceStart()); }
  base::Result<ViewStateJSON> ForceFinish() override { return toResult(core_->ForceFinish()); }
  base::Result<ViewStateJSON> SubmitPIREP(const std::string& comments) override {
    return toResult(core_->SubmitPIREP(comments));
  }
  base::Result<ViewStateJSON> LoadLogbook(const api::LogbookRequest& request) override {
    return toResult(core_->LoadLogbook(request));
  }
  base::Result<ViewStateJSON> RefreshRadio() override { return toResult(core_->RefreshRadio()); }
  std::string GetPublicMapURL() override { return core_->GetPublicMapURL(); }
  // A bare ViewStateJSON return type, here and on the simple setters, leaves no room for an error.
  // If the core has something to report, it must be in the state.
  ViewStateJSON RefreshSimulatorStatus() override { return toJSON(core_->RefreshSimulatorStatus()); }
  base::Result<ViewStateJSON> CheckForUpdates() override { return toResult(core_->CheckForUpdates()); }
  base::Result<ViewStateJSON> InstallUpdate() override { return toResult(core_->InstallUpdate()); }
  ViewStateJSON DismissUpdate() override { return toJSON(core_->DismissUpdate()); }
  ViewStateJSON SetAutoStartEnabled(bool enabled) override { return toJSON(core_->SetAutoStartEnabled(enabled)); }
  ViewStateJSON SetAutoTrackStartEnabled(bool enabled) override { return toJSON(core_->SetAutoTrackStartEnabled(enabled)); }
  ViewStateJSON SetDiscordPresenceSettings(const desktop::DiscordPresenceSettings& settings) override {
    return toJSON(core_->SetDiscordPresenceSettings(settings));
  }
  // Answers with the path of the package as text, not with a view state. On failure the macro
  // returns the core's error before path is used.
  base::Result<std::string> GenerateSupportPackage() override {
    TAVIK_ASSIGN_OR_RETURN(auto path, core_->GenerateSupportPackage());
    return path.string();
  }

  // From here on the methods implement the separate operation bases instead of App itself.
  base::Result<ViewStateJSON> SaveSimBriefPilotID(const std::string& pilotID) override {
    return toResult(core_->SaveSimBriefPilotID(pilotID));
  }
  base::Result<ViewStateJSON> CreateBid(const std::string& flightID) override { return toResult(core_->CreateBid(flightID)); }
  // Both parameters are strings, so the compiler would not notice if they were swapped; the bid
  // comes first, then the aircraft.
  base::Result<ViewStateJSON> SaveBidAircraft(const std::string& bidID, const std::string& aircraftID) override {
    return toResult(core_->SaveBidAircraft(bidID, aircraftID));
  }
  base::Result<ViewStateJSON> SearchLiveFlights(const api::LiveFlightSearchRequest& request) override {
    return toResult(core_->SearchLiveFlights(request));
  }
  base::Result<ViewStateJSON> BookLiveFlight(const std::string& liveFlightID) override {
    return toResult(core_->BookLiveFlight(liveFlightID));
  }
  base::Result<ViewStateJSON> DeclareDiversion(const std::string& airport, const std::string& reason) override {
    return toResult(core_->DeclareDiversion(airport, reason));
  }
  base::Result<ViewStateJSON> RetryPendingSync() override { return toResult(core_->RetryPendingSync()); }
  base::Result<ViewStateJSON> RecoverFlight() override { return toResult(core_->RecoverFlight()); }
  base::Result<ViewStateJSON> LoadSimBrief(const std::string& pilotID) override { return toResult(core_->LoadSimBrief(pilotID)); }
  base::Result<ViewStateJSON> LoadDispatchWeather() override { return toResult(core_->LoadDispatchWeather()); }
  // Map records are not part of the view state, so they leave as a JSON value of their own.
  base::Result<Value> GetLiveMapFlights() override { return toRecord(core_->GetLiveMapFlights()); }
  base::Result<Value> GetLiveMapFlightTrack(const std::string& session) override {
    return toRecord(core_->GetLiveMapFlightTrack(session));
  }
  // The typed result is returned untouched, error included; turning it into JSON is left to the
  // caller.
  base::Result<api::VATSIMResponse> GetVATSIMControllers(double latitude, double longitude,
                                                         const std::string& departure,
                                                         const std::string& arrival) override {
    return core_->GetVATSIMControllers(latitude, longitude, departure, arrival);
  }
  base::Result<api::FlightReplay> GetFlightReplay(const std::string& pirepID) override {
    return core_->GetFlightReplay(pirepID);
  }
  base::Result<api::MapCapabilities> GetMapCapabilities() override { return core_->GetMapCapabilities(); }
  // Unlike the simple setters, this one can be refused. Enabling it with an empty pairing key, for
  // instance, gives an error instead of a state.
  base::Result<ViewStateJSON> SetRemoteSimulatorSettings(const desktop::RemoteSimulatorSettings& settings) override {
    return toResult(core_->SetRemoteSimulatorSettings(settings));
  }
  base::Result<ViewStateJSON> TestRemoteSimulatorBridge(const std::string& address, const std::string& pairingKey) override {
    return toResult(core_->TestRemoteSimulatorBridge(address, pairingKey));
  }
  ViewStateJSON SetPauseAtTODSettings(const desktop::PauseAtTODSettings& settings) override {
    return toJSON(core_->SetPauseAtTODSettings(settings));
  }
  ViewStateJSON SetCloseToTrayEnabled(bool enabled) override { return toJSON(core_->SetCloseToTrayEnabled(enabled)); }
  ViewStateJSON SetNotificationSettings(const desktop::NotificationSettings& settings) override {
    return toJSON(core_->SetNotificationSettings(settings));
  }
  base::Result<ViewStateJSON> TestNotification() override { return toResult(core_->TestNotification()); }
  // Zoom, column and row have the same type, so their order has to be kept by hand; a swapped
  // column and row would compile and ask for another tile.
  base::Result<api::MapTile> GetMapTile(const std::string& layer, int64_t zoom, int64_t column,
                                        int64_t row) override {
    return core_->GetMapTile(layer, zoom, column, row);
  }

 private:
  // Set once in the constructor and never reassigned, so concurrent calls can read it without a
  // lock here.
  const std::shared_ptr<desktop::App> core_;
};

}  // namespace

// The caller receives only the App interface, but the object behind it still has the operation
// bases, which a dynamic cast from App can reach.
std::shared_ptr<App> MakeCoreApp(std::shared_ptr<desktop::App> core) {
  return std::make_shared<CoreApp>(std::move(core));
}

}  // namespace localui
