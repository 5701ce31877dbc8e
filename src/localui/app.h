// What the loopback bridge needs from the application core.
//
// App holds the operations every application object offers. The optional
// ones are small interfaces of their own; the bridge asks for one with
// Find<Op>() at each call, after the arguments were decoded, and answers the
// operation's own text when the object lacks it.
//
// Operations that return the view state hand back its JSON form: the bridge
// only writes it to the page, and the core keeps the record's one field list.
//
// Thread safety: the bridge calls from several HTTP worker threads at once;
// implementations serialise as they need (the core under its own lock).
#pragma once

#include <cstdint>
#include <string>
#include <typeinfo>

#include <nlohmann/json_fwd.hpp>

#include "api/map_tiles.h"
#include "api/records.h"
#include "base/error.h"
#include "base/json.h"

namespace desktop {
struct DiscordPresenceSettings;
struct NotificationSettings;
struct PauseAtTODSettings;
struct RemoteSimulatorSettings;
}  // namespace desktop

namespace localui {

// The view state's JSON form (one object), as the text the page receives:
// the core writes it straight from its records, since the state is the
// largest answer and the page asks for it several times a second.
class ViewStateJSON {
 public:
  ViewStateJSON() : text_("{}") {}
  // The text of a value (test doubles build their states as values).
  ViewStateJSON(const base::json::Value& v) : text_(base::json::Dump(v)) {}  // NOLINT: implicit by design
  static ViewStateJSON FromText(std::string text) {
    ViewStateJSON j;
    j.text_ = std::move(text);
    return j;
  }
  const std::string& Text() const { return text_; }
  // The text, moved out.
  std::string TakeText() && { return std::move(text_); }

 private:
  std::string text_;
};

class App {
 public:
  virtual ~App() = default;

  // The optional operation Op, when this object offers it; else nullptr.
  template <typename Op>
  Op* Find() {
    if (!Offers(typeid(Op))) return nullptr;
    return dynamic_cast<Op*>(this);
  }

  virtual ViewStateJSON GetState() = 0;
  virtual base::Result<ViewStateJSON> RestoreSession() = 0;
  virtual base::Result<ViewStateJSON> Login(const std::string& login, const std::string& password,
                                            bool remember) = 0;
  virtual base::Result<ViewStateJSON> Logout() = 0;
  virtual base::Result<ViewStateJSON> RefreshDashboard() = 0;
  virtual base::Result<ViewStateJSON> SearchFlights(const api::FlightSearchRequest& request) = 0;
  virtual base::Result<ViewStateJSON> LoadMoreFlights() = 0;
  virtual base::Result<ViewStateJSON> RefreshFlights() = 0;
  virtual base::Result<ViewStateJSON> LoadBids() = 0;
  virtual base::Result<ViewStateJSON> RemoveBid(const std::string& bidID) = 0;
  virtual base::Result<ViewStateJSON> LoadCharterAircraft(const std::string& departure) = 0;
  virtual base::Result<ViewStateJSON> LoadAircraftOptions(const std::string& flightID) = 0;
  virtual base::Result<ViewStateJSON> StartFlight(const api::FlightOption& flight, const std::string& simMode) = 0;
  virtual base::Result<ViewStateJSON> StartCharter(const api::FlightOption& flight, const std::string& simMode) = 0;
  virtual base::Result<ViewStateJSON> ArmFlight(const api::FlightOption& flight, const std::string& simMode) = 0;
  virtual base::Result<ViewStateJSON> ArmCharter(const api::FlightOption& flight, const std::string& simMode) = 0;
  virtual base::Result<ViewStateJSON> CancelFlight() = 0;
  virtual base::Result<ViewStateJSON> ForceStart() = 0;
  virtual base::Result<ViewStateJSON> ForceFinish() = 0;
  virtual base::Result<ViewStateJSON> SubmitPIREP(const std::string& comments) = 0;
  virtual base::Result<ViewStateJSON> LoadLogbook(const api::LogbookRequest& request) = 0;
  virtual base::Result<ViewStateJSON> RefreshRadio() = 0;
  virtual std::string GetPublicMapURL() = 0;
  virtual ViewStateJSON RefreshSimulatorStatus() = 0;
  virtual base::Result<ViewStateJSON> CheckForUpdates() = 0;
  virtual base::Result<ViewStateJSON> InstallUpdate() = 0;
  virtual ViewStateJSON DismissUpdate() = 0;
  virtual ViewStateJSON SetAutoStartEnabled(bool enabled) = 0;
  virtual ViewStateJSON SetAutoTrackStartEnabled(bool enabled) = 0;
  virtual ViewStateJSON SetDiscordPresenceSettings(const desktop::DiscordPresenceSettings& settings) = 0;
  // The full path of the written package.
  virtual base::Result<std::string> GenerateSupportPackage() = 0;

 protected:
  // Whether the object offers the optional operation of that interface type;
  // by default every interface it implements. Test doubles narrow it.
  virtual bool Offers(const std::type_info&) const { return true; }
};

// The optional operations, one interface each.
struct SaveSimBriefPilotIDOperation {
  virtual ~SaveSimBriefPilotIDOperation() = default;
  virtual base::Result<ViewStateJSON> SaveSimBriefPilotID(const std::string& pilotID) = 0;
};
struct CreateBidOperation {
  virtual ~CreateBidOperation() = default;
  virtual base::Result<ViewStateJSON> CreateBid(const std::string& flightID) = 0;
};
struct SaveBidAircraftOperation {
  virtual ~SaveBidAircraftOperation() = default;
  virtual base::Result<ViewStateJSON> SaveBidAircraft(const std::string& bidID, const std::string& aircraftID) = 0;
};
struct SearchLiveFlightsOperation {
  virtual ~SearchLiveFlightsOperation() = default;
  virtual base::Result<ViewStateJSON> SearchLiveFlights(const api::LiveFlightSearchRequest& request) = 0;
};
struct BookLiveFlightOperation {
  virtual ~BookLiveFlightOperation() = default;
  virtual base::Result<ViewStateJSON> BookLiveFlight(const std::string& liveFlightID) = 0;
};
struct DeclareDiversionOperation {
  virtual ~DeclareDiversionOperation() = default;
  virtual base::Result<ViewStateJSON> DeclareDiversion(const std::string& airport, const std::string& reason) = 0;
};
struct RetryPendingSyncOperation {
  virtual ~RetryPendingSyncOperation() = default;
  virtual base::Result<ViewStateJSON> RetryPendingSync() = 0;
};
struct RecoverFlightOperation {
  virtual ~RecoverFlightOperation() = default;
  virtual base::Result<ViewStateJSON> RecoverFlight() = 0;
};
struct LoadSimBriefOperation {
  virtual ~LoadSimBriefOperation() = default;
  virtual base::Result<ViewStateJSON> LoadSimBrief(const std::string& pilotID) = 0;
};
struct LoadDispatchWeatherOperation {
  virtual ~LoadDispatchWeatherOperation() = default;
  virtual base::Result<ViewStateJSON> LoadDispatchWeather() = 0;
};
struct GetLiveMapFlightsOperation {
  virtual ~GetLiveMapFlightsOperation() = default;
  // The live map response's JSON form.
  virtual base::Result<base::json::Value> GetLiveMapFlights() = 0;
};
struct GetLiveMapFlightTrackOperation {
  virtual ~GetLiveMapFlightTrackOperation() = default;
  // The track response's JSON form.
  virtual base::Result<base::json::Value> GetLiveMapFlightTrack(const std::string& session) = 0;
};
struct GetVATSIMControllersOperation {
  virtual ~GetVATSIMControllersOperation() = default;
  virtual base::Result<api::VATSIMResponse> GetVATSIMControllers(double latitude, double longitude,
                                                                 const std::string& departure,
                                                                 const std::string& arrival) = 0;
};
struct GetFlightReplayOperation {
  virtual ~GetFlightReplayOperation() = default;
  virtual base::Result<api::FlightReplay> GetFlightReplay(const std::string& pirepID) = 0;
};
struct GetMapCapabilitiesOperation {
  virtual ~GetMapCapabilitiesOperation() = default;
  virtual base::Result<api::MapCapabilities> GetMapCapabilities() = 0;
};
struct TestRemoteSimulatorBridgeOperation {
  virtual ~TestRemoteSimulatorBridgeOperation() = default;
  virtual base::Result<ViewStateJSON> TestRemoteSimulatorBridge(const std::string& address,
                                                                const std::string& pairingKey) = 0;
};
struct SetRemoteSimulatorSettingsOperation {
  virtual ~SetRemoteSimulatorSettingsOperation() = default;
  virtual base::Result<ViewStateJSON> SetRemoteSimulatorSettings(const desktop::RemoteSimulatorSettings& settings) = 0;
};
struct SetPauseAtTODSettingsOperation {
  virtual ~SetPauseAtTODSettingsOperation() = default;
  virtual ViewStateJSON SetPauseAtTODSettings(const desktop::PauseAtTODSettings& settings) = 0;
};
struct SetNotificationSettingsOperation {
  virtual ~SetNotificationSettingsOperation() = default;
  virtual ViewStateJSON SetNotificationSettings(const desktop::NotificationSettings& settings) = 0;
};
struct SetCloseToTrayEnabledOperation {
  virtual ~SetCloseToTrayEnabledOperation() = default;
  virtual ViewStateJSON SetCloseToTrayEnabled(bool enabled) = 0;
};
struct TestNotificationOperation {
  virtual ~TestNotificationOperation() = default;
  virtual base::Result<ViewStateJSON> TestNotification() = 0;
};
struct GetMapTileOperation {
  virtual ~GetMapTileOperation() = default;
  virtual base::Result<api::MapTile> GetMapTile(const std::string& layer, int64_t zoom, int64_t column,
                                                int64_t row) = 0;
};

}  // namespace localui
