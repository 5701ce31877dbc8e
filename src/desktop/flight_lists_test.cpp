/*
 * Drives the App's flight list, bid and charter operations against a scripted in-memory service
 * and checks the returned state, the calls made and the time limits they carried. Tests fill the
 * service's answer fields, put the App into a state, run an operation and compare. Two service
 * classes differ in whether they offer the optional capabilities, which is how the refusals for a
 * missing one are reached. Installing a service builds a new App around it, so sign-in and other
 * state must be set afterwards. The table tests pass operations around as small named values.
 */
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "brand/brand.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"

namespace desktop {
namespace {

using namespace std::chrono_literals;
using testing::ShowStatus;
using testing::World;

// The callsign follows from the id, "301" giving "MVA301". Without a bidID the flight counts as
// one that has no bid.
api::FlightOption flightOption(std::string id, std::string bidID = "") {
  api::FlightOption f;
  f.ID = std::move(id);
  f.BidID = std::move(bidID);
  f.Callsign = "MVA" + f.ID;
  return f;
}

// Reduces a list to strings so that one comparison checks content, order and repeats. A flight
// without an id appears as "-" and its callsign, for example "-A".
std::vector<std::string> ids(const std::vector<api::FlightOption>& flights) {
  std::vector<std::string> out;
  for (const auto& f : flights) out.push_back(f.ID.empty() ? "-" + f.Callsign : f.ID);
  return out;
}

// The web service of these tests: each operation answers from its field (a
// success by default) and every call is logged with its arguments, the
// deadline it got and the status line the App showed meanwhile.
class ListsAPI : public APIService {
 public:
  struct Call {
    std::string op;
    std::vector<std::string> args;
    // The time left when the call arrived, not the limit itself, so tests compare it with a range.
    std::chrono::nanoseconds remaining{0};
  };

  // Runs at each call, before the answer (e.g. to look at the App meanwhile).
  std::function<void(const std::string& op)> onCall_;

  // Each answer is either a value or a failure and stays in place until a test replaces it, so
  // repeated calls get the same one. Tests change these fields between operations.
  base::Result<api::FlightSearchResponse> search_ = api::FlightSearchResponse{};
  // Kept whole beside the call log, because SearchFlights logs no arguments and tests look at
  // page, page size and filters.
  std::vector<api::FlightSearchRequest> searchRequests_;
  base::Result<std::vector<api::FlightOption>> flights_ = std::vector<api::FlightOption>{};
  base::Result<std::vector<api::FlightOption>> bids_ = std::vector<api::FlightOption>{};
  base::Result<api::DashboardResponse> dashboard_ = api::DashboardResponse{};
  base::Result<std::vector<api::AircraftOption>> aircraft_ = std::vector<api::AircraftOption>{};
  base::Result<std::vector<api::AircraftOption>> charterAircraft_ = std::vector<api::AircraftOption>{};
  base::Status removeBid_ = base::Ok();
  base::Status saveBidAircraft_ = base::Ok();
  base::Result<api::LiveFlightSearchResponse> liveSearch_ = api::LiveFlightSearchResponse{};
  base::Result<api::LiveFlightBookResponse> book_ = api::LiveFlightBookResponse{};
  base::Result<api::CreateBidResponse> createBid_ = api::CreateBidResponse{};

  // Returns a copy made under the lock, so a test can go on reading it while later operations add
  // to the log.
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> Ops() const {
    std::vector<std::string> out;
    for (const Call& c : Calls()) out.push_back(c.op);
    return out;
  }

  base::Result<api::DashboardResponse> GetDashboard(const base::Context& ctx) override {
    return called(ctx, "GetDashboard", {}, dashboard_);
  }
  base::Result<std::vector<api::AircraftOption>> ListAircraft(const base::Context& ctx,
                                                              std::string_view flightID) override {
    return called(ctx, "ListAircraft", {std::string(flightID)}, aircraft_);
  }
  base::Result<std::vector<api::FlightOption>> ListBids(const base::Context& ctx) override {
    return called(ctx, "ListBids", {}, bids_);
  }
  base::Result<std::vector<api::AircraftOption>> ListCharterAircraft(const base::Context& ctx,
                                                                     std::string_view departure) override {
    return called(ctx, "ListCharterAircraft", {std::string(departure)}, charterAircraft_);
  }
  base::Result<std::vector<api::FlightOption>> ListFlights(const base::Context& ctx) override {
    return called(ctx, "ListFlights", {}, flights_);
  }
  base::Status RemoveBid(const base::Context& ctx, std::string_view bidID) override {
    return called(ctx, "RemoveBid", {std::string(bidID)}, removeBid_);
  }
  base::Status SaveBidAircraft(const base::Context& ctx, std::string_view bidID,
                               std::string_view aircraftID) override {
    return called(ctx, "SaveBidAircraft", {std::string(bidID), std::string(aircraftID)}, saveBidAircraft_);
  }
  base::Result<api::FlightSearchResponse> SearchFlights(const base::Context& ctx,
                                                        const api::FlightSearchRequest& request) override {
    {
      std::lock_guard lock(mu_);
      searchRequests_.push_back(request);
    }
    return called(ctx, "SearchFlights", {}, search_);
  }
  // The three optional operations are implemented here under other names and without override. A
  // plain ListsAPI therefore can answer them but does not offer the interfaces, and the App must
  // refuse; FullAPI adds the interfaces and forwards to these.
  base::Result<api::LiveFlightSearchResponse> searchLive(const base::Context& ctx,
                                                         const api::LiveFlightSearchRequest& request) {
    return called(ctx, "SearchLiveFlights", {request.Departure}, liveSearch_);
  }
  base::Result<api::LiveFlightBookResponse> bookLive(const base::Context& ctx, std::string_view id) {
    return called(ctx, "BookLiveFlight", {std::string(id)}, book_);
  }
  base::Result<api::CreateBidResponse> create(const base::Context& ctx, std::string_view flightID) {
    return called(ctx, "CreateBid", {std::string(flightID)}, createBid_);
  }

  // Not used by the flight lists.
  base::Status CancelSession(const base::Context&, std::string_view) override { return unused(); }
  // The token setters return nothing and so cannot report a stray call the way the other unused
  // operations do.
  void ClearToken() override {}
  base::Status FinishSession(const base::Context&, std::string_view, const flight::Summary&) override {
    return unused();
  }
  base::Result<api::LogbookResponse> GetLogbook(const base::Context&, const api::LogbookRequest&) override {
    return unused();
  }
  base::Result<api::RadioStatus> GetRadio(const base::Context&) override { return unused(); }
  base::Result<api::WeatherResponse> GetWeather(const base::Context&, std::string_view, std::string_view,
                                                std::string_view) override {
    return unused();
  }
  base::Result<api::LoginResponse> Login(const base::Context&, std::string_view, std::string_view, bool) override {
    return unused();
  }
  base::Status Logout(const base::Context&) override { return unused(); }
  base::Status SendEvent(const base::Context&, std::string_view, const flight::Event&) override { return unused(); }
  base::Status SendTelemetry(const base::Context&, std::string_view, std::string_view,
                             const flight::Telemetry&) override {
    return unused();
  }
  void SetToken(std::string_view) override {}
  base::Result<api::SessionResponse> StartSession(const base::Context&, const api::FlightOption&,
                                                  std::string_view) override {
    return unused();
  }
  base::Result<api::SubmitResponse> SubmitPirep(const base::Context&, std::string_view, std::string_view) override {
    return unused();
  }

 private:
  // The returned type converts to a Status as well as to a Result of any value, so one helper
  // serves every unused operation. Such a call fails visibly in the operation under test, but is
  // not entered in the log.
  static std::unexpected<base::Error> unused() { return base::Fail("not used by these tests"); }

  // Common path of the operations in use: log the call, run the hook, then return a copy of the
  // answer. The copy is made after the hook, so a hook that changes the answer field affects the
  // call it is running in.
  template <typename T>
  T called(const base::Context& ctx, std::string op, std::vector<std::string> args, const T& answer) {
    {
      std::lock_guard lock(mu_);
      // op is copied because the hook still needs it, while args can be moved. A call that came
      // without a time limit is logged as zero, which fails the lower bounds the tests set.
      calls_.push_back({op, std::move(args), ctx.Remaining().value_or(0ns)});
    }
    // Runs after the log's lock is released, so a hook may call Calls() or Ops() without locking
    // the mutex twice.
    if (onCall_) onCall_(op);
    return answer;
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;  // guards calls_ and searchRequests_
  std::vector<Call> calls_;
};

// The same service with the three optional capabilities.
class FullAPI final : public ListsAPI, public LiveFlightSearcher, public LiveFlightBooker, public BidCreator {
 public:
  // Forwarding keeps the log and the answers in the base class, so a test uses both kinds of
  // service through the same ListsAPI pointer.
  base::Result<api::LiveFlightSearchResponse> SearchLiveFlights(
      const base::Context& ctx, const api::LiveFlightSearchRequest& request) override {
    return searchLive(ctx, request);
  }
  base::Result<api::LiveFlightBookResponse> BookLiveFlight(const base::Context& ctx,
                                                           std::string_view liveFlightID) override {
    return bookLive(ctx, liveFlightID);
  }
  base::Result<api::CreateBidResponse> CreateBid(const base::Context& ctx, std::string_view flightID) override {
    return create(ctx, flightID);
  }
};

class FlightListsTest : public ::testing::Test {
 protected:
  // The full service is the default; a test that needs another one calls use again.
  void SetUp() override { use(std::make_shared<FullAPI>()); }

  // Replaces the service and the App together. Both the fixture and the App refer to the same
  // service object, so answers can be changed after the App was built. The new App has none of the
  // state set on the earlier one, hence signIn comes after this call.
  void use(std::shared_ptr<ListsAPI> service) {
    api_ = std::move(service);
    Dependencies d = world_.Deps();
    d.api = api_;
    app_ = NewApp(std::move(d));
  }
  void change(const std::function<void(ViewState&)>& f) {
    app_->WithStateForTesting([&](ViewState& s) { f(s); });
  }
  // Sets the flag directly instead of logging in, so the service's call log is still empty when
  // the operation starts.
  void signIn() {
    change([](ViewState& s) { s.Authenticated = true; });
  }

  // Declared before app_ and therefore destroyed after it, as the App is built from the
  // dependencies this object hands out.
  World world_;
  std::shared_ptr<ListsAPI> api_;
  std::unique_ptr<App> app_;
};

// Every operation of the family, by name, with the arguments of a test.
struct Op {
  const char* name;
  // Takes the App as an argument instead of capturing one, because use replaces the App between
  // the cases of a table.
  std::function<StateResult(App&)> run;
};

const Op kSearch{"SearchFlights", [](App& a) { return a.SearchFlights({}); }};
const Op kLoadMore{"LoadMoreFlights", [](App& a) { return a.LoadMoreFlights(); }};
const Op kRefresh{"RefreshFlights", [](App& a) { return a.RefreshFlights(); }};
const Op kLoadBids{"LoadBids", [](App& a) { return a.LoadBids(); }};
const Op kSearchLive{"SearchLiveFlights", [](App& a) { return a.SearchLiveFlights({.Departure = "EDDF"}); }};
const Op kBook{"BookLiveFlight", [](App& a) { return a.BookLiveFlight("live-7"); }};
const Op kCreateBid{"CreateBid", [](App& a) { return a.CreateBid("301"); }};
// Bid 42 is also the one kRemoveBid removes. Tests that want an unrelated bid to survive give it
// another number.
const Op kSaveAircraft{"SaveBidAircraft", [](App& a) { return a.SaveBidAircraft("42", "9"); }};
const Op kRemoveBid{"RemoveBid", [](App& a) { return a.RemoveBid("42"); }};
const Op kAircraft{"LoadAircraftOptions", [](App& a) { return a.LoadAircraftOptions("301"); }};
const Op kCharter{"LoadCharterAircraft", [](App& a) { return a.LoadCharterAircraft("EDDF"); }};

// Checks the refusals and which of them wins when several apply. Blank ids with a signed-out user
// show the order: SaveBidAircraft and RemoveBid complain about the id first, LoadAircraftOptions
// about the sign-in.
TEST_F(FlightListsTest, PreconditionsRefuseInOrderWithoutARequest) {
  // kArmed, kReview, kSessionOpen and kLoopRunning are four separate ways for a flight to count as
  // active: two by phase, one by an open session and one by a running loop.
  enum class Setup { kSignedOut, kSignedIn, kNoCapabilities, kArmed, kReview, kSessionOpen, kLoopRunning };
  struct Case {
    Op op;
    Setup setup;
    const char* sentence;
    const char* error;
  };
  // One good id and one blank one, so the case fails if the operation tests the bid's id alone.
  const Op blankSave{"SaveBidAircraft", [](App& a) { return a.SaveBidAircraft("42", "  "); }};
  const Op blankBid{"RemoveBid", [](App& a) { return a.RemoveBid(" \t"); }};
  const Op blankFlight{"LoadAircraftOptions", [](App& a) { return a.LoadAircraftOptions(" "); }};
  // Five characters as typed but three after trimming, so it must be refused. The next one has
  // five letters and covers the other side of the limit.
  const Op shortCode{"LoadCharterAircraft", [](App& a) { return a.LoadCharterAircraft(" edd "); }};
  const Op longCode{"LoadCharterAircraft", [](App& a) { return a.LoadCharterAircraft("EDDFF"); }};
  const Case cases[] = {
      {kSearch, Setup::kSignedOut, "Sign in before searching flights.", "not authenticated"},
      {kLoadMore, Setup::kSignedOut, "Sign in before loading more flights.", "not authenticated"},
      {kRefresh, Setup::kSignedOut, "Sign in before refreshing flights.", "not authenticated"},
      {kLoadBids, Setup::kSignedOut, "Sign in before loading your flights.", "not authenticated"},
      {kSearchLive, Setup::kSignedOut, "Sign in before searching SimVector Live Flights.", "not authenticated"},
      {kSearchLive, Setup::kNoCapabilities, "This Norvane ACARS backend does not support SimVector Live Flights yet.",
       "SimVector integration unavailable"},
      {kBook, Setup::kSignedOut, "Sign in before selecting a SimVector live flight.", "not authenticated"},
      {kBook, Setup::kNoCapabilities, "This Norvane ACARS backend does not support SimVector booking yet.",
       "SimVector booking unavailable"},
      {kCreateBid, Setup::kSignedOut, "Sign in before booking a flight.", "not authenticated"},
      {kCreateBid, Setup::kArmed, "Finish your current flight before creating a new bid.", "flight active"},
      {kCreateBid, Setup::kReview, "Finish your current flight before creating a new bid.", "flight active"},
      {kCreateBid, Setup::kNoCapabilities, "Your ACARS backend does not support creating bids.",
       "create bid unavailable"},
      {blankSave, Setup::kSignedOut, "A bid and aircraft must be selected.", "missing id"},
      {kSaveAircraft, Setup::kSignedOut, "Sign in before choosing a bid aircraft.", "not authenticated"},
      {kSaveAircraft, Setup::kArmed, "Finish the current flight before changing an aircraft.", "flight active"},
      {kSaveAircraft, Setup::kReview, "Finish the current flight before changing an aircraft.", "flight active"},
      {kSaveAircraft, Setup::kSessionOpen, "Finish the current flight before changing an aircraft.",
       "flight active"},
      {blankBid, Setup::kSignedOut, "Cannot remove bid: bid ID is missing. Refresh My Bids.", "bid ID missing"},
      {kRemoveBid, Setup::kSignedOut, "Sign in before removing a bid.", "not authenticated"},
      {kRemoveBid, Setup::kArmed, "Finish or cancel your current flight before removing bids.", "flight active"},
      {kRemoveBid, Setup::kReview, "Finish or cancel your current flight before removing bids.", "flight active"},
      {kRemoveBid, Setup::kLoopRunning, "Finish or cancel your current flight before removing bids.",
       "flight active"},
      {blankFlight, Setup::kSignedOut, "Sign in before selecting an aircraft.", "not authenticated"},
      {blankFlight, Setup::kSignedIn, "Cannot load aircraft: flight id is missing.", "flight id is required"},
      {kCharter, Setup::kSignedOut, "Sign in before selecting charter aircraft.", "not authenticated"},
      {shortCode, Setup::kSignedIn, "Enter a valid 4-letter departure ICAO before selecting a charter aircraft.",
       "departure must be a 4-letter ICAO"},
      {longCode, Setup::kSignedIn, "Enter a valid 4-letter departure ICAO before selecting a charter aircraft.",
       "departure must be a 4-letter ICAO"},
  };
  // Each case gets a fresh service and App, so neither state nor logged calls carry over from the
  // case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op.name) + ": " + c.sentence);
    if (c.setup == Setup::kNoCapabilities) {
      use(std::make_shared<ListsAPI>());
    } else {
      use(std::make_shared<FullAPI>());
    }
    // This includes kNoCapabilities: the user has to be signed in there, or the sign-in refusal
    // would come before the one being tested.
    if (c.setup != Setup::kSignedOut) signIn();
    // A flight that is active and, for the capability cases, one that is
    // not: the flight test comes before the capability test.
    app_->WithStateForTesting([&](ViewState& s) {
      switch (c.setup) {
        case Setup::kArmed: s.Phase = flight::Phase::kArmed; break;
        case Setup::kReview: s.Phase = flight::Phase::kReview; break;
        // The phase is left alone, so the open session by itself must be enough to block the
        // change.
        case Setup::kSessionOpen: s.SessionUUID = "9b2f6c1e"; break;
        default: break;
      }
    });
    if (c.setup == Setup::kLoopRunning) {
      // Installing a cancel function marks the loop as running, though this one does nothing. The
      // ViewState shows no sign of a flight here, which proves that the operation asks the flight
      // run as well.
      app_->WithFlightRunForTesting([](FlightRun& r) { r.SetLoopCancelForTesting([] {}); });
    }
    // Puts another status in place first, so the checks below see that the refusal replaced it and
    // did not merely find an idle App.
    ShowStatus(*app_, true, "Working…");
    StateResult r = c.op.run(*app_);
    // Must be an ASSERT, as the next line reads the error.
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->Text(), c.error);
    // The App's status has passed through brand::DisplayText, so the expected sentence has to as
    // well.
    EXPECT_EQ(r.state.Status, brand::DisplayText(c.sentence));
    EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError);
    EXPECT_FALSE(r.state.Busy);
    // The message after << is evaluated only when the check fails. The log then has an entry, so
    // front() is valid.
    EXPECT_TRUE(api_->Calls().empty()) << api_->Ops().front();
  }
}

// The counterpart to the refusals: with a flight in review these seven operations must still work.
// CreateBid, SaveBidAircraft and RemoveBid are left out because they refuse, and LoadMoreFlights
// because it would return without a request here.
TEST_F(FlightListsTest, ArmedOrReviewedFlightDoesNotStopTheListsThatNeedNoFreeHands) {
  signIn();
  change([](ViewState& s) { s.Phase = flight::Phase::kReview; });
  for (const Op& op : {kSearch, kRefresh, kLoadBids, kSearchLive, kBook, kAircraft, kCharter}) {
    EXPECT_FALSE(op.run(*app_).error) << op.name;
  }
}

// Runs each operation against a failing service and checks its first call from three sides: what
// the App shows meanwhile, how much time the call got, and what remains after the failure.
TEST_F(FlightListsTest, BusySentenceCallDeadlineAndFailurePrefix) {
  struct Case {
    Op op;
    const char* busy;
    const char* call;
    std::chrono::seconds deadline;
    const char* prefix;
  };
  const Case cases[] = {
      {kSearch, "Searching the full Norvane schedule…", "SearchFlights", 20s, "Unable to search flights: "},
      {kLoadMore, "Loading more matching routes…", "SearchFlights", 20s, "Unable to load more flights: "},
      {kRefresh, "Refreshing bids and schedules…", "ListFlights", 20s, "Unable to load flights: "},
      {kLoadBids, "Loading your current bids…", "ListBids", 15s, "Unable to load your bids: "},
      {kSearchLive, "Searching SimVector Live Flights…", "SearchLiveFlights", 25s,
       "Unable to search SimVector Live Flights: "},
      {kBook, "Adding SimVector flight to My Flights…", "BookLiveFlight", 25s, "Unable to add SimVector flight: "},
      {kCreateBid, "Saving flight to phpVMS My Bids…", "CreateBid", 20s, "Unable to create phpVMS bid: "},
      {kSaveAircraft, "Saving aircraft to your bid...", "SaveBidAircraft", 20s, "Unable to save your aircraft: "},
      {kRemoveBid, "Removing your selected bid…", "RemoveBid", 20s, "Unable to remove bid: "},
      {kAircraft, "Loading compatible aircraft…", "ListAircraft", 15s, "Unable to load compatible aircraft: "},
      {kCharter, "Loading parked Norvane fleet aircraft…", "ListCharterAircraft", 15s,
       "Unable to load charter aircraft: "},
  };
  // A sentinel, so that base::Is can later tell whether this very error came back or a new one
  // with the same text.
  const base::Error down = base::Error::Sentinel("Norvane ACARS API returned HTTP 503");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op.name);
    // The answers of the calls under test are set to fail whichever operation runs, so the table
    // needs no column for the failing field. The dashboard keeps its default success, as it should
    // not be reached.
    auto service = std::make_shared<FullAPI>();
    service->flights_ = base::Fail(down);
    service->search_ = base::Fail(down);
    service->bids_ = base::Fail(down);
    service->aircraft_ = service->charterAircraft_ = base::Fail(down);
    service->removeBid_ = service->saveBidAircraft_ = base::Fail(down);
    service->liveSearch_ = base::Fail(down);
    service->book_ = base::Fail(down);
    service->createBid_ = base::Fail(down);
    use(service);
    signIn();
    // A search with more pages, so that LoadMoreFlights asks.
    change([](ViewState& s) {
      // The other operations do not need this search to run. The single flight serves them all, as
      // it must still be listed after the failure.
      s.FlightListMode = "search";
      s.FlightSearchLoaded = true;
      s.FlightSearchHasMore = true;
      s.Flights = {flightOption("1")};
    });
    ViewState during;
    // Looks at the App from inside the service call, the one moment when the busy sentence is on
    // show. GetState can answer there because the operation does not hold the App's lock during
    // the call.
    service->onCall_ = [&](const std::string&) { during = app_->GetState(); };

    StateResult r = c.op.run(*app_);
    EXPECT_TRUE(during.Busy);
    EXPECT_EQ(during.Status, brand::DisplayText(c.busy));
    EXPECT_EQ(during.StatusLevel, StatusLevel::kInfo);
    const auto calls = service->Calls();
    // Matters most for the booking and the bid changes: when the change itself failed, they must
    // not go on to reload. The ASSERT also guards the access to calls[0].
    ASSERT_EQ(calls.size(), 1u) << "no follow-up after a failed call";
    EXPECT_EQ(calls[0].op, c.call);
    // Some time has passed since the limit was set, so the rest lies at or below it. The 5 s of
    // slack are narrow enough to separate the limits: a call with 15 s cannot pass as one with 20
    // s, which needs more than 15 s left.
    EXPECT_LE(calls[0].remaining, std::chrono::nanoseconds(c.deadline));
    EXPECT_GT(calls[0].remaining, std::chrono::nanoseconds(c.deadline) - 5s);

    ASSERT_TRUE(r.error);
    // The sentence gains a prefix but the error does not, so callers can still recognise it.
    EXPECT_TRUE(base::Is(*r.error, down)) << "the client's own error";
    EXPECT_EQ(r.state.Status, brand::DisplayText(std::string(c.prefix) + down.Text()));
    EXPECT_EQ(r.state.StatusLevel, StatusLevel::kError);
    EXPECT_FALSE(r.state.Busy);
    EXPECT_EQ(ids(r.state.Flights), std::vector<std::string>{"1"}) << "lists stay as they were";
  }
}

// Follows one search over two pages. The answers' numbers must reach both the state and the next
// request.
TEST_F(FlightListsTest, SearchStartsAtPageOneAndKeepsTheAnswersNumbers) {
  signIn();
  // The page size of 2 differs from the 50 that is asked for, so it shows which of the two numbers
  // is kept.
  api_->search_ = api::FlightSearchResponse{
      .Flights = {flightOption("1"), flightOption("2")}, .Total = 57, .Page = 1, .PerPage = 2, .HasMore = true};
  // Page 5 must be sent as 1 and the unset page size as 50, while the lower-case departure goes
  // out untouched.
  StateResult r = app_->SearchFlights({.Departure = "eddf", .Page = 5, .PerPage = 0});
  ASSERT_FALSE(r.error);
  ASSERT_EQ(api_->searchRequests_.size(), 1u);
  EXPECT_EQ(api_->searchRequests_[0].Page, 1);
  EXPECT_EQ(api_->searchRequests_[0].PerPage, 50);
  EXPECT_EQ(api_->searchRequests_[0].Departure, "eddf") << "filters pass as the page sent them";

  EXPECT_EQ(ids(r.state.Flights), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.state.FlightListMode, "search");
  EXPECT_TRUE(r.state.FlightSearchLoaded);
  EXPECT_EQ(r.state.FlightSearchTotal, 57);
  EXPECT_EQ(r.state.FlightSearchPage, 1);
  EXPECT_EQ(r.state.FlightSearchPerPage, 2);
  EXPECT_TRUE(r.state.FlightSearchHasMore);
  EXPECT_EQ(r.state.Status, "Found 57 matching route(s). Showing 2.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess);
  EXPECT_FALSE(r.state.Busy);

  // The next page comes from the search kept, with the answer's page size.
  api_->search_ = api::FlightSearchResponse{
      .Flights = {flightOption("2"), flightOption("3")}, .Total = 57, .Page = 2, .PerPage = 2, .HasMore = false};
  // The second page repeats flight 2, so just one of its two flights is new and the list grows
  // from 2 to 3, not to 4.
  r = app_->LoadMoreFlights();
  ASSERT_FALSE(r.error);
  ASSERT_EQ(api_->searchRequests_.size(), 2u);
  EXPECT_EQ(api_->searchRequests_[1].Page, 2);
  EXPECT_EQ(api_->searchRequests_[1].PerPage, 2);
  EXPECT_EQ(api_->searchRequests_[1].Departure, "eddf");
  EXPECT_EQ(ids(r.state.Flights), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(r.state.FlightSearchPage, 2);
  // This flag is what makes the third call below return without a request.
  EXPECT_FALSE(r.state.FlightSearchHasMore);
  EXPECT_EQ(r.state.FlightListMode, "search");
  EXPECT_EQ(r.state.Status, "Showing 3 of 57 matching route(s).");

  // No more pages: nothing asked, nothing changed.
  r = app_->LoadMoreFlights();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(api_->searchRequests_.size(), 2u);
  EXPECT_EQ(r.state.Status, "Showing 3 of 57 matching route(s).");
}

// Covers a state that claims to have more pages although no search was stored by SearchFlights, so
// the kept request has no page size.
TEST_F(FlightListsTest, LoadMoreAsksForAPageSizeOfFiftyWhenTheKeptOneIsUnset) {
  signIn();
  change([](ViewState& s) {
    s.FlightListMode = "search";
    s.FlightSearchLoaded = true;
    s.FlightSearchHasMore = true;
    // The next page is counted from this field and not from the kept request: 3 gives a request
    // for page 4.
    s.FlightSearchPage = 3;
  });
  ASSERT_FALSE(app_->LoadMoreFlights().error);
  ASSERT_EQ(api_->searchRequests_.size(), 1u);
  EXPECT_EQ(api_->searchRequests_[0].Page, 4);
  EXPECT_EQ(api_->searchRequests_[0].PerPage, 50);
}

// Bids on show are not a search, so asking for more must leave the list and even the status line
// alone.
TEST_F(FlightListsTest, LoadMoreWithoutASearchWithMorePagesChangesNothing) {
  signIn();
  api_->bids_ = std::vector<api::FlightOption>{flightOption("7", "70")};
  // Loading the bids sets the mode and clears the flags that LoadMoreFlights looks at, so no state
  // has to be forced by hand.
  ASSERT_FALSE(app_->LoadBids().error);
  const ViewState before = app_->GetState();
  StateResult r = app_->LoadMoreFlights();
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.state.Status, before.Status);
  EXPECT_EQ(ids(r.state.Flights), ids(before.Flights));
  // The log still holds the call of LoadBids and nothing after it.
  EXPECT_EQ(api_->Ops(), std::vector<std::string>{"ListBids"});
}

// Calls the merge directly, without an App, as it depends on nothing but its two lists.
TEST(MergeFlightPageTest, DropsListedAndRepeatedIdsAndKeepsFlightsWithoutId) {
  struct Case {
    const char* name;
    std::vector<api::FlightOption> listed, page;
    // Written as ids() prints the merged list, so "-A" is the flight without an id whose callsign
    // is A.
    std::vector<std::string> want;
  };
  auto anonymous = [](std::string callsign) {
    api::FlightOption f;
    f.Callsign = std::move(callsign);
    return f;
  };
  // In the first case the page brings 2, A, 1, B: flights 2 and 1 are listed already and drop out,
  // A and B are appended in that order. In the last two cases equal callsigns do not make flights
  // without an id repeats of each other.
  const Case cases[] = {
      {"repeats of listed flights and two without id",
       {flightOption("1"), flightOption("2")},
       {flightOption("2"), anonymous("A"), flightOption("1"), anonymous("B")},
       {"1", "2", "-A", "-B"}},
      {"a repeat inside one page", {flightOption("1")}, {flightOption("3"), flightOption("3")}, {"1", "3"}},
      {"nothing listed yet", {}, {flightOption("5"), anonymous("A"), anonymous("A")}, {"5", "-A", "-A"}},
      {"listed flights without id do not block", {anonymous("A")}, {anonymous("A")}, {"-A", "-A"}},
  };
  for (const Case& c : cases) {
    // The table is const and the merge changes its first argument, so it works on a copy.
    std::vector<api::FlightOption> listed = c.listed;
    MergeFlightPage(listed, c.page);
    EXPECT_EQ(ids(listed), c.want) << c.name;
  }
}

// Contrasts the two ways of replacing the list: RefreshFlights leaves the description of the list
// alone, LoadBids rewrites it.
TEST_F(FlightListsTest, ListsReplaceFlightsAndSetTheirMode) {
  signIn();
  // These values differ from what LoadBids sets, so both keeping them and resetting them can be
  // seen.
  change([](ViewState& s) {
    s.FlightListMode = "search";
    s.FlightSearchLoaded = true;
    s.FlightSearchPage = 3;
    s.FlightSearchHasMore = true;
  });
  api_->flights_ = std::vector<api::FlightOption>{flightOption("1"), flightOption("2"), flightOption("3")};
  StateResult r = app_->RefreshFlights();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.state.Flights.size(), 3u);
  EXPECT_EQ(r.state.FlightListMode, "search") << "the mode stays";
  EXPECT_EQ(r.state.FlightSearchPage, 3);
  EXPECT_EQ(r.state.Status, "Loaded 3 flight option(s).");

  // Two bids are described as one complete page: total 2, page 1, page size 2, and the page number
  // 3 from before is gone.
  api_->bids_ = std::vector<api::FlightOption>{flightOption("7", "70"), flightOption("8", "80")};
  r = app_->LoadBids();
  ASSERT_FALSE(r.error);
  EXPECT_EQ(ids(r.state.Flights), (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(r.state.FlightListMode, "bids");
  EXPECT_FALSE(r.state.FlightSearchLoaded);
  EXPECT_EQ(r.state.FlightSearchTotal, 2);
  EXPECT_EQ(r.state.FlightSearchPage, 1);
  EXPECT_EQ(r.state.FlightSearchPerPage, 2);
  EXPECT_FALSE(r.state.FlightSearchHasMore);
  EXPECT_EQ(r.state.Status, "Loaded 2 current bid(s).");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess);

  // An account without bids is a success: the two flights listed before are removed and the
  // sentence counts 0.
  api_->bids_ = std::vector<api::FlightOption>{};
  r = app_->LoadBids();
  EXPECT_TRUE(r.state.Flights.empty());
  EXPECT_EQ(r.state.Status, "Loaded 0 current bid(s).");
}

// Searches live flights, then books one, and checks that the booking replaces the flight list but
// not the numbers of an earlier search.
TEST_F(FlightListsTest, LiveFlightsAreStoredAndBookedIntoTheBids) {
  signIn();
  api::LiveFlightOption live;
  live.ID = "live-7";
  // One flight with a total of 12, so the sentence and the stored total are seen to come from the
  // service's count and not from the list's size.
  api_->liveSearch_ = api::LiveFlightSearchResponse{
      .Available = true, .Source = "simvector", .CachedSeconds = 30, .Flights = {live}, .Total = 12};
  StateResult r = app_->SearchLiveFlights({.Departure = "EDDF"});
  ASSERT_FALSE(r.error);
  ASSERT_EQ(r.state.LiveFlights.size(), 1u);
  EXPECT_TRUE(r.state.LiveFlightsLoaded);
  EXPECT_EQ(r.state.LiveFlightsSource, "simvector");
  EXPECT_EQ(r.state.LiveFlightsTotal, 12);
  EXPECT_EQ(r.state.Status, "Found 12 SimVector live flight(s).");

  // The list will hold one bid after the booking, so a total of 57 can only be the one set here.
  change([](ViewState& s) {
    s.FlightSearchTotal = 57;
    s.FlightSearchLoaded = true;
  });
  // The spaces around the message and around the id further down show that neither is trimmed on
  // its way.
  api_->book_ = api::LiveFlightBookResponse{.Message = "  Added MVA7 to your bids. ", .FlightID = "901"};
  api_->bids_ = std::vector<api::FlightOption>{flightOption("901", "91")};
  r = app_->BookLiveFlight(" live-7");
  ASSERT_FALSE(r.error);
  const auto calls = api_->Calls();
  // The log still has the search at index 0, so the booking is at 1 and its reload at 2.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].args, std::vector<std::string>{" live-7"}) << "the id as the page gave it";
  EXPECT_EQ(calls[2].op, "ListBids");
  // More than 15 s left rules out the shorter limit that LoadBids and the other bid changes use
  // for the same call.
  EXPECT_GT(calls[2].remaining, 15s) << "the booking reloads the bids with 20 s";
  EXPECT_EQ(r.state.Status, "  Added MVA7 to your bids. ") << "the message as received";
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess);
  EXPECT_EQ(ids(r.state.Flights), std::vector<std::string>{"901"});
  EXPECT_EQ(r.state.FlightListMode, "bids");
  EXPECT_FALSE(r.state.FlightSearchLoaded);
  EXPECT_EQ(r.state.FlightSearchTotal, 57) << "the search numbers stay";

  // A bid list that cannot be reloaded leaves the list alone and is no
  // warning; a blank message gives the default sentence.
  change([](ViewState& s) { s.Flights = {flightOption("1")}; });
  api_->book_ = api::LiveFlightBookResponse{.Message = " "};
  api_->bids_ = base::Fail("offline");
  r = app_->BookLiveFlight("live-8");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.state.Status, "SimVector live flight added to My Flights.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess);
  EXPECT_EQ(ids(r.state.Flights), std::vector<std::string>{"1"});
}

// Checks the reload both bid changes share: its order, its two time limits, and what it replaces
// or leaves in the state.
TEST_F(FlightListsTest, BidChangesReloadTheBidsThenTheDashboard) {
  signIn();
  // Page 2, a size of 25 and the more-pages flag should survive the reload, while the mode, the
  // loaded flag and the total change with the new list.
  change([](ViewState& s) {
    s.FlightListMode = "search";
    s.FlightSearchLoaded = true;
    s.FlightSearchPage = 2;
    s.FlightSearchPerPage = 25;
    s.FlightSearchHasMore = true;
  });
  // The spaces must be gone in the status, unlike for a live booking, which shows its message as
  // received.
  api_->createBid_ = api::CreateBidResponse{.Created = true, .BidID = "55", .Message = "  Bid saved. "};
  api_->bids_ = std::vector<api::FlightOption>{flightOption("301", "55"), flightOption("302", "56")};
  api::DashboardResponse dash;
  dash.NextFlight = flightOption("301", "55");
  api_->dashboard_ = dash;

  StateResult r = app_->CreateBid("301");
  ASSERT_FALSE(r.error);
  const auto calls = api_->Calls();
  ASSERT_EQ(api_->Ops(), (std::vector<std::string>{"CreateBid", "ListBids", "GetDashboard"}));
  // The same 5 s of slack as before. The upper bound of 12 s for the dashboard shows that it does
  // not get the 15 s of the bids.
  EXPECT_LE(calls[1].remaining, 15s);
  EXPECT_GT(calls[1].remaining, 10s);
  EXPECT_LE(calls[2].remaining, 12s);
  EXPECT_GT(calls[2].remaining, 7s);
  EXPECT_EQ(r.state.Status, "Bid saved.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess);
  EXPECT_EQ(ids(r.state.Flights), (std::vector<std::string>{"301", "302"}));
  EXPECT_EQ(r.state.FlightListMode, "bids");
  EXPECT_FALSE(r.state.FlightSearchLoaded);
  EXPECT_EQ(r.state.FlightSearchTotal, 2);
  EXPECT_EQ(r.state.FlightSearchPage, 2) << "page, page size and more-pages flag stay";
  EXPECT_EQ(r.state.FlightSearchPerPage, 25);
  EXPECT_TRUE(r.state.FlightSearchHasMore);
  ASSERT_TRUE(r.state.NextFlight);
  EXPECT_EQ(r.state.NextFlight->BidID, "55");

  // Without a message the default sentence appears. The bids and the dashboard still answer as
  // before, so it carries no reload warning.
  api_->createBid_ = api::CreateBidResponse{.Created = true};
  r = app_->CreateBid("302");
  EXPECT_EQ(r.state.Status, "Flight saved to phpVMS My Bids. Tracking has not started.");

  r = app_->SaveBidAircraft(" 55", "9 ");
  ASSERT_FALSE(r.error);
  // Each of the two CreateBid calls logged three entries, 0 to 2 and 3 to 5, so the aircraft
  // change is at index 6.
  EXPECT_EQ(api_->Calls()[6].args, (std::vector<std::string>{" 55", "9 "})) << "ids as the page gave them";
  EXPECT_EQ(r.state.Status, "Aircraft saved to phpVMS bid.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess);
}

// The change has gone through on the server, so a failed reload must not be reported as an error;
// it lowers the result to a warning with a hint to refresh.
TEST_F(FlightListsTest, AFailedReloadTurnsTheResultIntoAWarning) {
  struct Case {
    Op op;
    // Either failure alone has to be enough for the warning, hence the separate flags.
    bool bidsFail, dashboardFail;
    const char* sentence;
  };
  const Case cases[] = {
      {kCreateBid, true, false,
       "Flight saved to phpVMS My Bids. Tracking has not started. Booking succeeded, but one view could not refresh. "
       "Use Refresh Bids."},
      {kCreateBid, false, true,
       "Flight saved to phpVMS My Bids. Tracking has not started. Booking succeeded, but one view could not refresh. "
       "Use Refresh Bids."},
      {kSaveAircraft, true, false,
       "Aircraft saved to phpVMS bid. Refresh My Bids to display the latest assignment."},
      {kSaveAircraft, false, true,
       "Aircraft saved to phpVMS bid. Refresh My Bids to display the latest assignment."},
      {kRemoveBid, true, true,
       "Bid removed from My Bids. The flight schedule and PIREP history were not changed. One or more views could "
       "not refresh; use Refresh Bids if needed."},
      {kRemoveBid, false, true,
       "Bid removed from My Bids. The flight schedule and PIREP history were not changed. One or more views could "
       "not refresh; use Refresh Bids if needed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op.name) + (c.bidsFail ? " bids" : "") + (c.dashboardFail ? " dashboard" : ""));
    auto service = std::make_shared<FullAPI>();
    if (c.bidsFail) service->bids_ = base::Fail("offline");
    if (c.dashboardFail) service->dashboard_ = base::Fail("offline");
    use(service);
    signIn();
    // Bid 30 is not touched by the operations in the table, which work with bid 42 or flight 301.
    // What is held for it must therefore survive a failed reload.
    const api::FlightOption next = flightOption("300", "30");
    change([&](ViewState& s) {
      s.Flights = {flightOption("300", "30")};
      s.NextFlight = next;
    });
    StateResult r = c.op.run(*app_);
    ASSERT_FALSE(r.error) << r.error->Text();
    EXPECT_EQ(r.state.Status, c.sentence);
    EXPECT_EQ(r.state.StatusLevel, StatusLevel::kWarning);
    EXPECT_EQ(service->Ops().back(), "GetDashboard") << "the dashboard is asked after a failed bid list too";
    // Checked only when the bid list failed: in the other cases the service answers with an empty
    // list, which rightly replaces flight 300.
    if (c.bidsFail) {
      EXPECT_EQ(ids(r.state.Flights), std::vector<std::string>{"300"});
    }
    // For the same reason the next flight is checked only without a dashboard answer, since an
    // answer would replace it.
    if (c.dashboardFail) {
      ASSERT_TRUE(r.state.NextFlight) << "another bid's next flight stays";
      EXPECT_EQ(r.state.NextFlight->ID, "300");
    }
  }
}

// Without a reload RemoveBid must correct the held list itself; with one, the server's answer
// counts. Both are checked here one after the other.
TEST_F(FlightListsTest, RemovedBidLeavesTheListShownWhenTheBidsCannotBeReloaded) {
  signIn();
  change([](ViewState& s) {
    // Flights 1 and 3 share bid 42, so both must go and not just the first match. Flight 4 has no
    // bid and must stay along with flight 2.
    s.Flights = {flightOption("1", "42"), flightOption("2", "7"), flightOption("3", "42"), flightOption("4")};
    s.FlightListMode = "search";
    s.FlightSearchLoaded = true;
    s.FlightSearchPage = 3;
    s.FlightSearchHasMore = true;
    s.NextFlight = flightOption("1", "42");
  });
  api_->bids_ = base::Fail("offline");
  api_->dashboard_ = base::Fail("offline");
  // The spaces test the local comparison as well as the request: untrimmed, the id would match
  // none of the flights.
  StateResult r = app_->RemoveBid(" 42 ");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(api_->Calls()[0].args, std::vector<std::string>{"42"}) << "the trimmed id";
  EXPECT_EQ(ids(r.state.Flights), (std::vector<std::string>{"2", "4"}));
  EXPECT_EQ(r.state.FlightListMode, "bids");
  EXPECT_FALSE(r.state.FlightSearchLoaded);
  // Total and page size count what is left of the four flights, and the page goes from 3 back to
  // 1.
  EXPECT_EQ(r.state.FlightSearchTotal, 2);
  EXPECT_EQ(r.state.FlightSearchPerPage, 2);
  EXPECT_EQ(r.state.FlightSearchPage, 1);
  EXPECT_FALSE(r.state.FlightSearchHasMore);
  EXPECT_FALSE(r.state.NextFlight) << "the next flight was the removed bid";
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kWarning);

  // Reloaded: the server's bids and dashboard count.
  api_->bids_ = std::vector<api::FlightOption>{flightOption("2", "7")};
  api::DashboardResponse dash;
  dash.NextFlight = flightOption("2", "7");
  api_->dashboard_ = dash;
  // No held flight has bid 9, so the list and the next flight checked below must come from the
  // reload and not from local removal.
  r = app_->RemoveBid("9");
  EXPECT_EQ(ids(r.state.Flights), std::vector<std::string>{"2"});
  ASSERT_TRUE(r.state.NextFlight);
  EXPECT_EQ(r.state.NextFlight->BidID, "7");
  EXPECT_EQ(r.state.Status, "Bid removed from My Bids. The flight schedule and PIREP history were not changed.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kSuccess);
}

// Flights and charters store their aircraft in the same fields, so each answer here replaces the
// one before it.
TEST_F(FlightListsTest, AircraftForAFlightAndForACharter) {
  signIn();
  api::AircraftOption a320;
  a320.ID = "9";
  // The same aircraft twice: the options are taken as they come, and the sentence counts 2.
  api_->aircraft_ = std::vector<api::AircraftOption>{a320, a320};
  StateResult r = app_->LoadAircraftOptions(" 301 ");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(api_->Calls().back().args, std::vector<std::string>{"301"});
  EXPECT_EQ(r.state.AircraftOptions.size(), 2u);
  EXPECT_EQ(r.state.AircraftOptionsFlightID, "301");
  EXPECT_EQ(r.state.Status, "Select one of 2 compatible aircraft.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kInfo);

  // An empty answer clears the two options held and gives a warning without an error.
  api_->aircraft_ = std::vector<api::AircraftOption>{};
  r = app_->LoadAircraftOptions("302");
  EXPECT_TRUE(r.state.AircraftOptions.empty());
  EXPECT_EQ(r.state.Status, "No compatible parked aircraft are currently available for this flight.");
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kWarning);

  api_->charterAircraft_ = std::vector<api::AircraftOption>{a320};
  // The departure is trimmed and put in upper case before it is sent, and the same form follows
  // the "charter:" prefix.
  r = app_->LoadCharterAircraft(" eddf ");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(api_->Calls().back().args, std::vector<std::string>{"EDDF"});
  EXPECT_EQ(r.state.AircraftOptionsFlightID, "charter:EDDF");
  EXPECT_EQ(r.state.Status, brand::DisplayText("Select one of 1 parked Norvane aircraft for your charter."));
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kInfo);

  // No aircraft for a charter is a warning as well, with a sentence of its own.
  api_->charterAircraft_ = std::vector<api::AircraftOption>{};
  r = app_->LoadCharterAircraft("EDDM");
  EXPECT_EQ(r.state.Status, brand::DisplayText("No parked Norvane aircraft are currently available for this charter."));
  EXPECT_EQ(r.state.StatusLevel, StatusLevel::kWarning);
}

}  // namespace
}  // namespace desktop
