// The end of a long outage through the whole tracker: a flight flown while
// the airline refused every sample, its backlog drained by the manual retry
// once the airline answers again, the tracker killed in the middle of the
// drain with an upload on its way, then started again and the report filed.
// Every sample of the backlog reaches the airline, none twice, in the order
// it was recorded; and the drain never rewrote the queue's list.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"
#include "desktop/queue_file.h"
#include "desktop/telemetry_outbox.h"
#include "fake-airline/fake_airline.h"
#include "rig.h"
#include "support/synthetic_flight.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using fakeairline::FaultRule;
using fakeairline::FaultStep;

std::string failureText(const desktop::StateResult& r) {
  return r.error ? r.error->Text() + " / " + r.state.Status : "";
}

// The timestamps of the samples the session received, in arrival order.
std::vector<std::string> receivedTimes(const fakeairline::FakeAirline& airline) {
  std::vector<std::string> out;
  const auto sessions = airline.Sessions();
  if (sessions.empty()) return out;
  for (const fakeairline::TelemetryUpload& u : sessions[0].samples) {
    auto t = base::json::Parse(u.telemetryJSON);
    out.push_back(t && t->contains("timestamp") ? (*t)["timestamp"].get<std::string>() : "?");
  }
  return out;
}

// Waits (real time, generously) until pred holds.
bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(90)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(OutageDrain, AKillInTheMiddleOfTheDrainLosesNoSampleAndSendsNoneTwice) {
  fakeairline::FakeAirline airline;
  ASSERT_TRUE(airline.Start());
  support::TempDir data("drain");
  const fs::path offline = data.Path() / "MarvessaVA" / "TAVIKTracker" / "Offline";
  const fs::path list = offline / desktop::kTelemetryQueueFileName;

  // The outage: no sample is taken for the whole flight.
  airline.AddFault(
      FaultRule{.method = "POST", .route = "/sessions/*/telemetry", .steps = {FaultStep::Status(503)}, .repeat = true});
  const fs::path ready = data.Path() / "ready";
  auto pid = base::SpawnDetached(FLIGHT_DRIVER,
                                 {FLIGHT_DRIVER, airline.BaseURL(), data.Path().string(), ready.string(), "drain"});
  ASSERT_TRUE(pid) << pid.error().Text();
  // Whatever ends the test, the driver goes with it.
  struct Reaper {
    int pid;
    ~Reaper() {
      if (!base::ProcessAlive(pid)) return;
      ::kill(pid, SIGKILL);
      (void)base::WaitForExit(pid, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10)));
    }
  } reaper{*pid};
  ASSERT_TRUE(waitFor([&] { return fs::exists(ready) || !base::ProcessAlive(*pid); }, std::chrono::seconds(120)));
  ASSERT_TRUE(fs::exists(ready)) << "the driver did not reach the review";
  const size_t next = std::stoul(base::ReadFileCapped(ready, 64));
  ASSERT_TRUE(receivedTimes(airline).empty());
  const std::string listAtStart = base::ReadFileCapped(list, 64 << 20);
  const std::vector<desktop::TelemetryEnvelope> backlog = desktop::DecodeTelemetryQueue(listAtStart);
  ASSERT_GT(backlog.size(), 600u) << "an hour and more of samples";

  // The airline answers again, but only half of the backlog goes through
  // before the next upload hangs: the tracker is killed with it on its way.
  const size_t half = backlog.size() / 2;
  airline.ClearFaults();
  FaultStep served = FaultStep::Delay(std::chrono::milliseconds(0));
  served.times = static_cast<int>(half);
  FaultStep hanging = FaultStep::Delay(std::chrono::minutes(5));
  hanging.times = 1 << 30;
  airline.AddFault(
      FaultRule{.method = "POST", .route = "/sessions/*/telemetry", .steps = {served, hanging}, .repeat = false});
  ASSERT_TRUE(base::WriteFile(data.Path() / "go", "go"));
  ASSERT_TRUE(waitFor([&] { return receivedTimes(airline).size() >= half; })) << receivedTimes(airline).size();
  // Once the tracker has noted the delivered half on disk (as it does right
  // after each answer), the kill.
  std::vector<std::string> ids;
  for (const auto& e : backlog) ids.push_back(e.ID);
  const auto notedDelivered = [&] {
    bool present = false;
    const auto runs = desktop::detail::readDeliveredFor(list, ids, &present);
    return runs.size() == 1 && runs[0].From == 0 && runs[0].To == half;
  };
  ASSERT_TRUE(waitFor(notedDelivered));
  EXPECT_EQ(::kill(*pid, SIGKILL), 0);
  EXPECT_TRUE(base::WaitForExit(*pid, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20))));
  airline.ClearFaults();
  EXPECT_EQ(receivedTimes(airline).size(), half) << "the upload on its way never arrived";
  // The drain wrote the small companion only: the list is as it was.
  EXPECT_EQ(base::ReadFileCapped(list, 64 << 20), listAtStart);

  // Started again: the flight is taken up in its review, what is left is
  // sent, and the report filed.
  support::SyntheticFlightOptions fo;
  fo.samplesPerSecond = 1;
  fo.simulator = "xplane";
  fo.extraCruise = std::chrono::hours(1);
  auto flown = support::GenerateSyntheticFlight(fo);
  ASSERT_TRUE(flown) << flown.error().Text();
  RigOptions o;
  o.baseURL = airline.BaseURL();
  o.dataHome = data.Path();
  o.samples = flown->samples;
  o.firstSample = next;
  auto rig = Rig::Start(o);
  ASSERT_TRUE(rig) << rig.error().Text();
  Rig& r = **rig;
  const fakeairline::PilotAccount pilot;
  desktop::StateResult signedIn = r.App().Login(pilot.login, pilot.password, false);
  ASSERT_FALSE(signedIn.error) << failureText(signedIn);
  ASSERT_TRUE(signedIn.state.Recovery) << "no flight offered";
  // The delivered half is not queued again.
  EXPECT_EQ(r.App().OfflineQueuesForTesting().Telemetry().Len(), backlog.size() - half);
  desktop::StateResult recovered = r.App().RecoverFlight();
  ASSERT_FALSE(recovered.error) << failureText(recovered);
  ASSERT_EQ(recovered.state.Phase, flight::Phase::kReview);
  // The rest of the backlog, retried as the pilot would until it is sent
  // (a slow machine may need more than one retry's deadline).
  for (int i = 0; i < 10 && r.App().OfflineQueuesForTesting().Telemetry().Len() > 0; ++i) {
    desktop::StateResult retried = r.App().RetryPendingSync();
    ASSERT_FALSE(retried.error) << failureText(retried);
  }
  EXPECT_EQ(r.App().OfflineQueuesForTesting().Telemetry().Len(), 0u);
  desktop::StateResult filed = r.App().SubmitPIREP("");
  ASSERT_FALSE(filed.error) << failureText(filed);

  const std::vector<std::string> received = receivedTimes(airline);
  std::map<std::string, int> times;
  for (const std::string& t : received) ++times[t];
  for (const auto& e : backlog) {
    const std::string t = e.Telemetry.Timestamp.FormatRFC3339();
    EXPECT_EQ(times[t], 1) << "sample " << t << " received " << times[t] << " times";
  }
  // In the order of recording: the backlog's samples arrive as queued.
  std::vector<std::string> backlogTimes;
  for (const auto& e : backlog) backlogTimes.push_back(e.Telemetry.Timestamp.FormatRFC3339());
  std::vector<std::string> receivedBacklog;
  const std::set<std::string> inBacklog(backlogTimes.begin(), backlogTimes.end());
  for (const std::string& t : received) {
    if (inBacklog.contains(t)) receivedBacklog.push_back(t);
  }
  EXPECT_EQ(receivedBacklog, backlogTimes);
}

}  // namespace
}  // namespace e2e
