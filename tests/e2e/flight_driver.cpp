// A tracker without a window for the test that kills one mid-flight: signs
// in, starts the synthetic flight's bid and flies it through the X-Plane
// replay into the cruise, then writes the index of the next sample into the
// file it was given and waits to be killed. With "cancel" last, it then
// cancels the flight and writes the file once the flight has ended locally,
// while the cancellation is still on its way to the web service.
//
//   e2e-flight-driver <base URL> <data home> <ready file> <cruise samples> [cancel]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/files.h"
#include "fake-airline/fake_airline.h"
#include "rig.h"
#include "support/synthetic_flight.h"

namespace {

int failWith(const std::string& what) {
  std::fprintf(stderr, "e2e-flight-driver: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && !(argc == 6 && std::string(argv[5]) == "cancel")) {
    return failWith("usage: e2e-flight-driver <base URL> <data home> <ready file> <cruise samples> [cancel]");
  }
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
  desktop::StateResult r = rig.app().Login(pilot.login, pilot.password, false);
  if (r.error) return failWith("login: " + r.error->Text());
  r = rig.app().LoadBids();
  if (r.error) return failWith("bids: " + r.error->Text());
  api::FlightOption bid;
  for (const api::FlightOption& f : r.state.Flights) {
    if (f.Departure == "EDDF" && f.Arrival == "EDDM" && !f.AircraftID.empty()) bid = f;
  }
  r = rig.app().StartFlight(bid, "xplane");
  if (r.error) return failWith("start: " + r.error->Text());
  if (auto s = rig.WaitForSubscription(); !s) return failWith(s.error().Text());
  if (auto s = rig.Feed(); !s) return failWith(s.error().Text());
  if (auto s = rig.WaitForState([](const desktop::ViewState& v) { return !v.SessionUUID.empty(); }); !s) {
    return failWith("no session: " + rig.app().GetState().Status);
  }
  auto cruise = rig.FlyUntil([](const desktop::ViewState& v) { return v.Phase == "cruise"; });
  if (!cruise) return failWith(cruise.error().Text());
  for (int i = 0; i < std::atoi(argv[4]); ++i) {
    if (auto s = rig.Feed(); !s) return failWith(s.error().Text());
  }
  std::jthread canceling;
  if (argc == 6) {
    canceling = std::jthread([&rig] { (void)rig.app().CancelFlight(); });
    auto ended = rig.WaitForState([](const desktop::ViewState& v) { return v.Phase == "idle"; });
    if (!ended) return failWith("not canceled: " + rig.app().GetState().Status);
  }
  if (auto s = base::WriteFileAtomic(argv[3], std::to_string(rig.next())); !s) return failWith(s.error().Text());
  for (;;) pause();
}
