// The services the application core reaches through small interfaces: the
// web service (APIService and its optional one-operation capabilities), the
// update client (UpdateService) and the credential store (CredentialStore).
// Tests hand in fakes; production wires the real clients through the
// adapters below.
//
// Optional capabilities are asked for at each use with dynamic_cast on the
// APIService object (Capability<T>); an object that lacks one makes the
// operation that needs it answer with its own sentence or skip the step.
//
// Thread safety: implementations must allow calls from any thread at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/map_tiles.h"
#include "api/records.h"
#include "base/context.h"
#include "base/error.h"
#include "credentials/store.h"
#include "flight/event_builder.h"
#include "flight/state_machine.h"
#include "update/client.h"
#include "update/manifest.h"

namespace desktop {

// The web service as the core sees it, in slot order.
class APIService {
 public:
  virtual ~APIService() = default;
  virtual base::Status CancelSession(const base::Context& ctx, std::string_view sessionID) = 0;
  virtual void ClearToken() = 0;
  virtual base::Status FinishSession(const base::Context& ctx, std::string_view sessionID,
                                     const flight::Summary& summary) = 0;
  virtual base::Result<api::DashboardResponse> GetDashboard(const base::Context& ctx) = 0;
  virtual base::Result<api::LogbookResponse> GetLogbook(const base::Context& ctx,
                                                        const api::LogbookRequest& request) = 0;
  virtual base::Result<api::RadioStatus> GetRadio(const base::Context& ctx) = 0;
  virtual base::Result<api::WeatherResponse> GetWeather(const base::Context& ctx, std::string_view departure,
                                                        std::string_view arrival, std::string_view alternate) = 0;
  virtual base::Result<std::vector<api::AircraftOption>> ListAircraft(const base::Context& ctx,
                                                                      std::string_view flightID) = 0;
  virtual base::Result<std::vector<api::FlightOption>> ListBids(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<api::AircraftOption>> ListCharterAircraft(const base::Context& ctx,
                                                                             std::string_view departure) = 0;
  virtual base::Result<std::vector<api::FlightOption>> ListFlights(const base::Context& ctx) = 0;
  virtual base::Result<api::LoginResponse> Login(const base::Context& ctx, std::string_view login,
                                                 std::string_view password, bool remember) = 0;
  virtual base::Status Logout(const base::Context& ctx) = 0;
  virtual base::Status RemoveBid(const base::Context& ctx, std::string_view bidID) = 0;
  virtual base::Status SaveBidAircraft(const base::Context& ctx, std::string_view bidID,
                                       std::string_view aircraftID) = 0;
  virtual base::Result<api::FlightSearchResponse> SearchFlights(const base::Context& ctx,
                                                                const api::FlightSearchRequest& request) = 0;
  virtual base::Status SendEvent(const base::Context& ctx, std::string_view sessionID,
                                 const flight::Event& event) = 0;
  virtual base::Status SendTelemetry(const base::Context& ctx, std::string_view sessionID, std::string_view phase,
                                     const flight::Telemetry& telemetry) = 0;
  virtual void SetToken(std::string_view token) = 0;
  virtual base::Result<api::SessionResponse> StartSession(const base::Context& ctx, const api::FlightOption& flight,
                                                          std::string_view simulator) = 0;
  virtual base::Result<api::SubmitResponse> SubmitPirep(const base::Context& ctx, std::string_view sessionID,
                                                        std::string_view comments) = 0;
};

// The optional capabilities, one operation each.
class PresenceReporter {
 public:
  virtual ~PresenceReporter() = default;
  virtual base::Status ReportPresence(const base::Context& ctx, const api::PresenceReport& report) = 0;
};
class SimBriefLoader {
 public:
  virtual ~SimBriefLoader() = default;
  virtual base::Result<api::SimBriefOFP> GetSimBrief(const base::Context& ctx, std::string_view pilotID) = 0;
};
class RunwayLoader {
 public:
  virtual ~RunwayLoader() = default;
  virtual base::Result<api::RunwayListResponse> GetRunways(const base::Context& ctx, std::string_view airport) = 0;
};
class LiveFlightSearcher {
 public:
  virtual ~LiveFlightSearcher() = default;
  virtual base::Result<api::LiveFlightSearchResponse> SearchLiveFlights(
      const base::Context& ctx, const api::LiveFlightSearchRequest& request) = 0;
};
class LiveFlightBooker {
 public:
  virtual ~LiveFlightBooker() = default;
  virtual base::Result<api::LiveFlightBookResponse> BookLiveFlight(const base::Context& ctx,
                                                                   std::string_view liveFlightID) = 0;
};
class BidCreator {
 public:
  virtual ~BidCreator() = default;
  virtual base::Result<api::CreateBidResponse> CreateBid(const base::Context& ctx, std::string_view flightID) = 0;
};
class MapCapabilitiesLoader {
 public:
  virtual ~MapCapabilitiesLoader() = default;
  virtual base::Result<api::MapCapabilities> GetMapCapabilities(const base::Context& ctx) = 0;
};
class MapTileFetcher {
 public:
  virtual ~MapTileFetcher() = default;
  virtual base::Result<api::MapTile> GetMapTile(const base::Context& ctx, std::string_view style, int64_t zoom,
                                                int64_t x, int64_t y) = 0;
};
class FlightReplayLoader {
 public:
  virtual ~FlightReplayLoader() = default;
  virtual base::Result<api::FlightReplay> GetFlightReplay(const base::Context& ctx, std::string_view reportID) = 0;
};
class SimBriefPilotIDSaver {
 public:
  virtual ~SimBriefPilotIDSaver() = default;
  virtual base::Result<api::PilotPreferences> SaveSimBriefPilotID(const base::Context& ctx,
                                                                  std::string_view pilotID) = 0;
};
class PilotPreferencesLoader {
 public:
  virtual ~PilotPreferencesLoader() = default;
  virtual base::Result<api::PilotPreferences> GetPilotPreferences(const base::Context& ctx) = 0;
};
class VATSIMControllerLoader {
 public:
  virtual ~VATSIMControllerLoader() = default;
  virtual base::Result<api::VATSIMResponse> GetVATSIMControllers(const base::Context& ctx, double latitude,
                                                                 double longitude, std::string_view departure,
                                                                 std::string_view arrival) = 0;
};

// The capability T of service, or nullptr when the object does not offer it.
template <typename T>
T* Capability(APIService* service) {
  return dynamic_cast<T*>(service);
}

// The web service client, with every capability.
std::shared_ptr<APIService> MakeAPIService(std::shared_ptr<api::Client> client);

// The update client as the core sees it.
class UpdateService {
 public:
  virtual ~UpdateService() = default;
  virtual base::Result<update::CheckResult> Check(const base::Context& ctx, std::string_view currentVersion) = 0;
  virtual base::Status Download(const base::Context& ctx, const update::Manifest& manifest,
                                const std::filesystem::path& destination) = 0;
};

std::shared_ptr<UpdateService> MakeUpdateService(update::Client client);

// The credential store (Delete, Load, Save); the core tells apart
// credentials::kNotFound and credentials::kUnsupported.
using CredentialStore = credentials::Store;

}  // namespace desktop
