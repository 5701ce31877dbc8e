// A tracker without a window for the tests that stop one mid-flight: signs
// in, starts the synthetic flight's bid and flies it through the X-Plane
// replay to the given point, then writes the index of the next sample into
// the file it was given and waits to be killed, or to be stopped by SIGTERM
// as the program is (shut down, then ended). With "cancel" last, it cancels
// the flight at the point and writes the file once the flight has ended
// locally, while the cancellation is still on its way to the web service.
//
//   e2e-flight-driver <base URL> <data home> <ready file> <point> [cancel]
//
// Points: "armed" (the session is open, no sample recorded yet),
// "events:N" (N events made; stops right after the sample that made the
// Nth; "events:N+K" goes on for K samples), "cruise:N" (N samples into the cruise), "approach:N" (N samples
// into the approach), "touchdown" (right after the touchdown event),
// "review" (post-flight review, its final sync done).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/text.h"
#include "fake-airline/fake_airline.h"
#include "rig.h"
#include "support/synthetic_flight.h"

namespace {

int failWith(const std::string& what) {
  std::fprintf(stderr, "e2e-flight-driver: %s\n", what.c_str());
  return 1;
}

bool hasEvent(const desktop::ViewState& s, std::string_view kind) {
  for (const flight::Event& e : s.Events) {
    if (e.Kind == kind) return true;
  }
  return false;
}

// Flies to the point; an error text when the flight could not get there.
std::string flyTo(e2e::Rig& rig, const std::string& point) {
  const size_t colon = point.find(':');
  const std::string name = point.substr(0, colon);
  const int count = colon == std::string::npos ? 0 : std::atoi(point.c_str() + colon + 1);
  const auto fly = [&](const std::function<bool(const desktop::ViewState&)>& stop) -> std::string {
    auto fed = rig.FlyUntil(stop);
    return fed ? "" : fed.error().Text();
  };
  const auto feed = [&](int n) -> std::string {
    for (int i = 0; i < n; ++i) {
      if (auto s = rig.Feed(); !s) return s.error().Text();
    }
    return "";
  };
  if (name == "armed") return "";
  if (name == "events") {
    // "events:N+K": K samples more after the Nth event.
    const size_t plus = point.find('+');
    const int more = plus == std::string::npos ? 0 : std::atoi(point.c_str() + plus + 1);
    auto err = fly([count](const desktop::ViewState& s) { return s.Events.size() >= static_cast<size_t>(count); });
    return err.empty() ? feed(more) : err;
  }
  if (name == "cruise" || name == "approach") {
    if (auto err = fly([&](const desktop::ViewState& s) { return base::EnumText(s.Phase) == name; }); !err.empty()) {
      return err;
    }
    return feed(count);
  }
  if (name == "touchdown") return fly([](const desktop::ViewState& s) { return hasEvent(s, "touchdown"); });
  if (name == "review") {
    if (auto err = fly([](const desktop::ViewState& s) { return s.Phase == flight::Phase::kReview; }); !err.empty()) {
      return err;
    }
    auto synced = rig.WaitForState([](const desktop::ViewState& s) { return base::StartsWith(s.Status, "Flight complete"); });
    return synced ? "" : "no final sync: " + rig.App().GetState().Status;
  }
  return "unknown point " + point;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "cancel")) {
    return failWith("usage: e2e-flight-driver <base URL> <data home> <ready file> <point> [cancel]");
  }
  // Taken by sigwait below, on this thread; every thread started from here
  // on inherits the mask.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  support::SyntheticFlightOptions fo;
  fo.samplesPerSecond = 1;
  fo.simulator = "xplane";
  auto flight = support::GenerateSyntheticFlight(fo);
  if (!flight) return failWith(flight.error().Text());

  e2e::RigOptions o;
  o.baseURL = argv[1];
  o.dataHome = argv[2];
  o.samples = flight->samples;
  auto started = e2e::Rig::Start(o);
  if (!started) return failWith(started.error().Text());
  e2e::Rig& rig = **started;

  const fakeairline::PilotAccount pilot;
  desktop::StateResult r = rig.App().Login(pilot.login, pilot.password, false);
  if (r.error) return failWith("login: " + r.error->Text());
  r = rig.App().LoadBids();
  if (r.error) return failWith("bids: " + r.error->Text());
  api::FlightOption bid;
  for (const api::FlightOption& f : r.state.Flights) {
    if (f.Departure == "EDDF" && f.Arrival == "EDDM" && !f.AircraftID.empty()) bid = f;
  }
  r = rig.App().StartFlight(bid, "xplane");
  if (r.error) return failWith("start: " + r.error->Text());
  if (auto s = rig.WaitForSubscription(); !s) return failWith(s.error().Text());
  if (auto s = rig.Feed(); !s) return failWith(s.error().Text());
  if (auto s = rig.WaitForState([](const desktop::ViewState& v) { return !v.SessionUUID.empty(); }); !s) {
    return failWith("no session: " + rig.App().GetState().Status);
  }
  if (std::string err = flyTo(rig, argv[4]); !err.empty()) return failWith(err);
  std::jthread canceling;
  if (argc == 6) {
    canceling = std::jthread([&rig] { (void)rig.App().CancelFlight(); });
    auto ended = rig.WaitForState([](const desktop::ViewState& v) { return v.Phase == flight::Phase::kIdle; });
    if (!ended) return failWith("not canceled: " + rig.App().GetState().Status);
  } else {
    // The stop comes a quarter of a second after the point, as a crash in
    // the moments after it does (the disk has had a moment, not the
    // throttle's ten seconds).
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // And what the flight handed to the recovery file by then is on disk:
    // the stop is a kill after the point, not a race with the file's writer
    // (whose lag the uploads wait for, and a restore takes up).
    rig.App().WaitForRecoveryFileForTesting();
  }
  if (auto s = base::WriteFileAtomic(argv[3], std::to_string(rig.Next())); !s) return failWith(s.error().Text());
  int signal = 0;
  sigwait(&term, &signal);
  // A normal stop: the rig shuts the App down and ends it, as the program does.
  return 0;
}
