// The adapters from the real clients to the core's service interfaces.

#include "desktop/services.h"

#include <utility>

namespace desktop {
namespace {

// One object implements the web service and all the optional capabilities, which is what lets
// Capability<T> cast sideways from the APIService pointer to, say, RunwayLoader. That cast needs
// each interface to be a public base; a new capability must be added to this list as well as given
// a method, or the cast yields nullptr.
class APIClientService final : public APIService,
                               public PresenceReporter,
                               public SimBriefLoader,
                               public RunwayLoader,
                               public LiveFlightSearcher,
                               public LiveFlightBooker,
                               public BidCreator,
                               public MapCapabilitiesLoader,
                               public MapTileFetcher,
                               public FlightReplayLoader,
                               public SimBriefPilotIDSaver,
                               public PilotPreferencesLoader,
                               public VATSIMControllerLoader {
 public:
  // The client must not be null, since each method dereferences c_ without a check.
  explicit APIClientService(std::shared_ptr<api::Client> client) : c_(std::move(client)) {}

  // Like the methods after it, hands the context and arguments on unchanged and returns the
  // client's result as it is. The adapter adds no lock, retry or error translation, so the thread
  // safety that services.h demands rests on the client.
  base::Status CancelSession(const base::Context& ctx, std::string_view sessionID) override {
    return c_->CancelSession(ctx, sessionID);
  }
  // Acts on the shared client itself, so it is not limited to calls made through this adapter:
  // other holders of the same client use the same object.
  void ClearToken() override { c_->ClearToken(); }
  base::Status FinishSession(const base::Context& ctx, std::string_view sessionID,
                             const flight::Summary& summary) override {
    return c_->FinishSession(ctx, sessionID, summary);
  }
  base::Result<api::DashboardResponse> GetDashboard(const base::Context& ctx) override {
    return c_->GetDashboard(ctx);
  }
  base::Result<api::LogbookResponse> GetLogbook(const base::Context& ctx, const api::LogbookRequest& r) override {
    return c_->GetLogbook(ctx, r);
  }
  base::Result<api::RadioStatus> GetRadio(const base::Context& ctx) override { return c_->GetRadio(ctx); }
  // Three views of the same type follow each other; the compiler won't notice a swap, so the order
  // departure, arrival, alternate must match the client's.
  base::Result<api::WeatherResponse> GetWeather(const base::Context& ctx, std::string_view departure,
                                                std::string_view arrival, std::string_view alternate) override {
    return c_->GetWeather(ctx, departure, arrival, alternate);
  }
  base::Result<std::vector<api::AircraftOption>> ListAircraft(const base::Context& ctx,
                                                              std::string_view flightID) override {
    return c_->ListAircraft(ctx, flightID);
  }
  base::Result<std::vector<api::FlightOption>> ListBids(const base::Context& ctx) override {
    return c_->ListBids(ctx);
  }
  base::Result<std::vector<api::AircraftOption>> ListCharterAircraft(const base::Context& ctx,
                                                                     std::string_view departure) override {
    return c_->ListCharterAircraft(ctx, departure);
  }
  base::Result<std::vector<api::FlightOption>> ListFlights(const base::Context& ctx) override {
    return c_->ListFlights(ctx);
  }
  // Passes login and password on as views and keeps no copy here.
  base::Result<api::LoginResponse> Login(const base::Context& ctx, std::string_view login, std::string_view password,
                                         bool remember) override {
    return c_->Login(ctx, login, password, remember);
  }
  base::Status Logout(const base::Context& ctx) override { return c_->Logout(ctx); }
  base::Status RemoveBid(const base::Context& ctx, std::string_view bidID) override {
    return c_->RemoveBid(ctx, bidID);
  }
  // The bid comes before the aircraft; both are plain views, so swapped ids would still compile.
  base::Status SaveBidAircraft(const base::Context& ctx, std::string_view bidID,
                               std::string_view aircraftID) override {
    return c_->SaveBidAircraft(ctx, bidID, aircraftID);
  }
  base::Result<api::FlightSearchResponse> SearchFlights(const base::Context& ctx,
                                                        const api::FlightSearchRequest& request) override {
    return c_->SearchFlights(ctx, request);
  }
  base::Status SendEvent(const base::Context& ctx, std::string_view sessionID, const flight::Event& event) override {
    return c_->SendEvent(ctx, sessionID, event);
  }
  // Session and phase are adjacent views, in the order the interface sets. The phase travels
  // beside the sample as an argument of its own, whereas SendEvent takes it from within the event.
  base::Status SendTelemetry(const base::Context& ctx, std::string_view sessionID, std::string_view phase,
                             const flight::Telemetry& telemetry) override {
    return c_->SendTelemetry(ctx, sessionID, phase, telemetry);
  }
  void SetToken(std::string_view token) override { c_->SetToken(token); }
  base::Result<api::SessionResponse> StartSession(const base::Context& ctx, const api::FlightOption& flight,
                                                  std::string_view simulator) override {
    return c_->StartSession(ctx, flight, simulator);
  }
  base::Result<api::SubmitResponse> SubmitPirep(const base::Context& ctx, std::string_view sessionID,
                                                std::string_view comments) override {
    return c_->SubmitPirep(ctx, sessionID, comments);
  }

  // From here on the methods belong to the optional interfaces. They are not part of APIService,
  // so the core reaches them through Capability<T>, for example
  // Capability<PresenceReporter>(service). The pointer it gets refers to this same object and owns
  // nothing, so the service must be kept alive while it is in use.
  base::Status ReportPresence(const base::Context& ctx, const api::PresenceReport& report) override {
    return c_->ReportPresence(ctx, report);
  }
  base::Result<api::SimBriefOFP> GetSimBrief(const base::Context& ctx, std::string_view pilotID) override {
    return c_->GetSimBrief(ctx, pilotID);
  }
  base::Result<api::RunwayListResponse> GetRunways(const base::Context& ctx, std::string_view airport) override {
    return c_->GetRunways(ctx, airport);
  }
  base::Result<api::LiveFlightSearchResponse> SearchLiveFlights(
      const base::Context& ctx, const api::LiveFlightSearchRequest& request) override {
    return c_->SearchLiveFlights(ctx, request);
  }
  base::Result<api::LiveFlightBookResponse> BookLiveFlight(const base::Context& ctx,
                                                           std::string_view liveFlightID) override {
    return c_->BookLiveFlight(ctx, liveFlightID);
  }
  base::Result<api::CreateBidResponse> CreateBid(const base::Context& ctx, std::string_view flightID) override {
    return c_->CreateBid(ctx, flightID);
  }
  base::Result<api::MapCapabilities> GetMapCapabilities(const base::Context& ctx) override {
    return c_->GetMapCapabilities(ctx);
  }
  // Zoom, x and y go through without a range check; their order matters, as all three are int64_t.
  base::Result<api::MapTile> GetMapTile(const base::Context& ctx, std::string_view style, int64_t zoom, int64_t x,
                                        int64_t y) override {
    return c_->GetMapTile(ctx, style, zoom, x, y);
  }
  base::Result<api::FlightReplay> GetFlightReplay(const base::Context& ctx, std::string_view reportID) override {
    return c_->GetFlightReplay(ctx, reportID);
  }
  // Answers with the same PilotPreferences type as GetPilotPreferences, so a caller can handle the
  // reply to a save like a fresh load.
  base::Result<api::PilotPreferences> SaveSimBriefPilotID(const base::Context& ctx,
                                                          std::string_view pilotID) override {
    return c_->SaveSimBriefPilotID(ctx, pilotID);
  }
  base::Result<api::PilotPreferences> GetPilotPreferences(const base::Context& ctx) override {
    return c_->GetPilotPreferences(ctx);
  }
  // Latitude comes before longitude and departure before arrival; within each pair the types are
  // equal, so a swap would go unnoticed.
  base::Result<api::VATSIMResponse> GetVATSIMControllers(const base::Context& ctx, double latitude, double longitude,
                                                         std::string_view departure,
                                                         std::string_view arrival) override {
    return c_->GetVATSIMControllers(ctx, latitude, longitude, departure, arrival);
  }

 private:
  // Shared ownership: the client lives at least as long as this adapter, even if the code that
  // created it lets go of its own pointer.
  std::shared_ptr<api::Client> c_;
};

// Implements UpdateService by plain forwarding, like the adapter above, but has no optional
// interfaces.
class UpdateClientService final : public UpdateService {
 public:
  explicit UpdateClientService(update::Client client) : c_(std::move(client)) {}
  base::Result<update::CheckResult> Check(const base::Context& ctx, std::string_view currentVersion) override {
    return c_.Check(ctx, currentVersion);
  }
  // The manifest and destination are only borrowed for the call; the adapter keeps neither.
  base::Status Download(const base::Context& ctx, const update::Manifest& manifest,
                        const std::filesystem::path& destination) override {
    return c_.Download(ctx, manifest, destination);
  }

 private:
  // Held by value, so the adapter has its own client object, unlike the shared one in
  // APIClientService.
  update::Client c_;
};

}  // namespace

// The adapter class is local to this source file, so other code can create it only here. The
// result is typed as APIService, yet the object keeps its full type, and that is why dynamic_cast
// can still find the capabilities.
std::shared_ptr<APIService> MakeAPIService(std::shared_ptr<api::Client> client) {
  return std::make_shared<APIClientService>(std::move(client));
}

// Takes the client by value and moves it twice, into the constructor's parameter and then into the
// member, so a caller may pass a temporary or std::move its own.
std::shared_ptr<UpdateService> MakeUpdateService(update::Client client) {
  return std::make_shared<UpdateClientService>(std::move(client));
}

}  // namespace desktop
