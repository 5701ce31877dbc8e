#include "localui/core_app.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/auto_start.h"
#include "desktop/state.h"

namespace localui {
namespace {

using Value = base::json::Value;

Value toJSON(const desktop::ViewState& state) {
  Value v = state;
  return v;
}

base::Result<Value> toResult(desktop::StateResult result) {
  if (result.error) return base::Fail(std::move(*result.error));
  return toJSON(result.state);
}

template <typename T>
base::Result<Value> toRecord(base::Result<T> result) {
  if (!result) return base::Fail(std::move(result.error()));
  Value v = *result;
  return v;
}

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
  explicit CoreApp(std::shared_ptr<desktop::App> core) : core_(std::move(core)) {}

  Value GetState() override { return toJSON(core_->GetState()); }
  base::Result<Value> RestoreSession() override { return toJSON(core_->RestoreSession()); }
  base::Result<Value> Login(const std::string& login, const std::string& password, bool remember) override {
    return toResult(core_->Login(login, password, remember));
  }
  base::Result<Value> Logout() override { return toResult(core_->Logout()); }
  base::Result<Value> RefreshDashboard() override { return toResult(core_->RefreshDashboard()); }
  base::Result<Value> SearchFlights(const api::FlightSearchRequest& request) override {
    return toResult(core_->SearchFlights(request));
  }
  base::Result<Value> LoadMoreFlights() override { return toResult(core_->LoadMoreFlights()); }
  base::Result<Value> RefreshFlights() override { return toResult(core_->RefreshFlights()); }
  base::Result<Value> LoadBids() override { return toResult(core_->LoadBids()); }
  base::Result<Value> RemoveBid(const std::string& bidID) override { return toResult(core_->RemoveBid(bidID)); }
  base::Result<Value> LoadCharterAircraft(const std::string& departure) override {
    return toResult(core_->LoadCharterAircraft(departure));
  }
  base::Result<Value> LoadAircraftOptions(const std::string& flightID) override {
    return toResult(core_->LoadAircraftOptions(flightID));
  }
  base::Result<Value> StartFlight(const api::FlightOption& flight, const std::string& simMode) override {
    return toResult(core_->StartFlight(flight, simMode));
  }
  base::Result<Value> StartCharter(const api::FlightOption& flight, const std::string& simMode) override {
    return toResult(core_->StartCharter(flight, simMode));
  }
  base::Result<Value> ArmFlight(const api::FlightOption& flight, const std::string& simMode) override {
    return toResult(core_->ArmFlight(flight, simMode));
  }
  base::Result<Value> ArmCharter(const api::FlightOption& flight, const std::string& simMode) override {
    return toResult(core_->ArmCharter(flight, simMode));
  }
  base::Result<Value> CancelFlight() override { return toResult(core_->CancelFlight()); }
  base::Result<Value> ForceStart() override { return toResult(core_->ForceStart()); }
  base::Result<Value> ForceFinish() override { return toResult(core_->ForceFinish()); }
  base::Result<Value> SubmitPIREP(const std::string& comments) override {
    return toResult(core_->SubmitPIREP(comments));
  }
  base::Result<Value> LoadLogbook(const api::LogbookRequest& request) override {
    return toResult(core_->LoadLogbook(request));
  }
  base::Result<Value> RefreshRadio() override { return toResult(core_->RefreshRadio()); }
  std::string GetPublicMapURL() override { return core_->GetPublicMapURL(); }
  Value RefreshSimulatorStatus() override { return toJSON(core_->RefreshSimulatorStatus()); }
  base::Result<Value> CheckForUpdates() override { return toResult(core_->CheckForUpdates()); }
  base::Result<Value> InstallUpdate() override { return toResult(core_->InstallUpdate()); }
  Value DismissUpdate() override { return toJSON(core_->DismissUpdate()); }
  Value SetAutoStartEnabled(bool enabled) override { return toJSON(core_->SetAutoStartEnabled(enabled)); }
  Value SetAutoTrackStartEnabled(bool enabled) override { return toJSON(core_->SetAutoTrackStartEnabled(enabled)); }
  Value SetDiscordPresenceSettings(const desktop::DiscordPresenceSettings& settings) override {
    return toJSON(core_->SetDiscordPresenceSettings(settings));
  }
  base::Result<std::string> GenerateSupportPackage() override {
    ASSIGN_OR_RETURN(auto path, core_->GenerateSupportPackage());
    return path.string();
  }

  base::Result<Value> SaveSimBriefPilotID(const std::string& pilotID) override {
    return toResult(core_->SaveSimBriefPilotID(pilotID));
  }
  base::Result<Value> CreateBid(const std::string& flightID) override { return toResult(core_->CreateBid(flightID)); }
  base::Result<Value> SaveBidAircraft(const std::string& bidID, const std::string& aircraftID) override {
    return toResult(core_->SaveBidAircraft(bidID, aircraftID));
  }
  base::Result<Value> SearchLiveFlights(const api::LiveFlightSearchRequest& request) override {
    return toResult(core_->SearchLiveFlights(request));
  }
  base::Result<Value> BookLiveFlight(const std::string& liveFlightID) override {
    return toResult(core_->BookLiveFlight(liveFlightID));
  }
  base::Result<Value> DeclareDiversion(const std::string& airport, const std::string& reason) override {
    return toResult(core_->DeclareDiversion(airport, reason));
  }
  base::Result<Value> RetryPendingSync() override { return toResult(core_->RetryPendingSync()); }
  base::Result<Value> RecoverFlight() override { return toResult(core_->RecoverFlight()); }
  base::Result<Value> LoadSimBrief(const std::string& pilotID) override { return toResult(core_->LoadSimBrief(pilotID)); }
  base::Result<Value> LoadDispatchWeather() override { return toResult(core_->LoadDispatchWeather()); }
  base::Result<Value> GetLiveMapFlights() override { return toRecord(core_->GetLiveMapFlights()); }
  base::Result<Value> GetLiveMapFlightTrack(const std::string& session) override {
    return toRecord(core_->GetLiveMapFlightTrack(session));
  }
  base::Result<api::VATSIMResponse> GetVATSIMControllers(double latitude, double longitude,
                                                         const std::string& departure,
                                                         const std::string& arrival) override {
    return core_->GetVATSIMControllers(latitude, longitude, departure, arrival);
  }
  base::Result<api::FlightReplay> GetFlightReplay(const std::string& pirepID) override {
    return core_->GetFlightReplay(pirepID);
  }
  base::Result<api::MapCapabilities> GetMapCapabilities() override { return core_->GetMapCapabilities(); }
  base::Result<Value> SetRemoteSimulatorSettings(const desktop::RemoteSimulatorSettings& settings) override {
    return toResult(core_->SetRemoteSimulatorSettings(settings));
  }
  base::Result<Value> TestRemoteSimulatorBridge(const std::string& address, const std::string& pairingKey) override {
    return toResult(core_->TestRemoteSimulatorBridge(address, pairingKey));
  }
  Value SetPauseAtTODSettings(const desktop::PauseAtTODSettings& settings) override {
    return toJSON(core_->SetPauseAtTODSettings(settings));
  }
  Value SetCloseToTrayEnabled(bool enabled) override { return toJSON(core_->SetCloseToTrayEnabled(enabled)); }
  Value SetNotificationSettings(const desktop::NotificationSettings& settings) override {
    return toJSON(core_->SetNotificationSettings(settings));
  }
  base::Result<Value> TestNotification() override { return toResult(core_->TestNotification()); }
  base::Result<api::MapTile> GetMapTile(const std::string& layer, int64_t zoom, int64_t column,
                                        int64_t row) override {
    return core_->GetMapTile(layer, zoom, column, row);
  }

 private:
  const std::shared_ptr<desktop::App> core_;
};

}  // namespace

std::shared_ptr<App> NewCoreApp(std::shared_ptr<desktop::App> core) {
  return std::make_shared<CoreApp>(std::move(core));
}

}  // namespace localui
