// The tracker's side of a whole-flight run: an App wired to the real web
// service client and the real X-Plane source, a manually paced X-Plane
// replay of a flight, and one fake clock shared by the App, the source and
// the pacing. Feed() plays the flight one sample at a time and waits until
// the App has taken it, so that a run is deterministic in flight time and
// as fast as the machine allows.
//
// The end-to-end tests and the driver program that a test kills mid-flight
// both use it.
//
// Thread safety: one thread drives a Rig; the App inside is as thread-safe
// as always.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app.h"
#include "desktop/app_test_util.h"
#include "flight/event_builder.h"
#include "support/fake_clock.h"
#include "xplane-replay/replay.h"

namespace e2e {

using namespace std::chrono_literals;

struct RigOptions {
  // The web service's base address.
  std::string baseURL;
  // XDG_DATA_HOME of the App: its offline files live below it.
  std::filesystem::path dataHome;
  // The flight the replay plays, and the sample it starts at.
  std::vector<flight::Telemetry> samples;
  size_t firstSample = 0;
  // The last sample is sent again this many times after it, each a sample
  // interval later, as a simulator parked at the stand keeps sending: a
  // condition that needs the flight's time to pass at its end (the minutes
  // at the stand of a flight taken up again late) does not depend on how
  // much of the flight was left.
  size_t holdSamples = 900;
  // How long one read of the X-Plane source waits for a datagram (real
  // time): short enough to make a silent replay fail reads quickly, long
  // enough that a loaded machine does not fail them while the rig works.
  std::chrono::milliseconds readTimeout = 1500ms;
  // The flight loop's waits, short so that retries do not hold a run up.
  desktop::FlightLoopTimings loopTimings{.simulatorRetry = 20ms, .firstSampleRetry = 20ms,
                                         .readFailureRetry = 20ms};
  // How often the bid auto-start looks for a parked aircraft (real time).
  std::chrono::milliseconds autoStartInterval = 10s;
  // How the App writes its offline files (a test makes the disk fail).
  desktop::OfflineFiles files;
  // How far the wall clock had been stepped before this run (a tracker
  // started again after a step): the samples carry their times moved by it.
  base::Duration wallClockOffset{0};
};

class Rig {
 public:
  static base::Result<std::unique_ptr<Rig>> Start(RigOptions options);
  ~Rig();

  desktop::App& App() { return *app_; }
  support::FakeClock& Clock() { return clock_; }
  xplanereplay::Server& Replay() { return *replay_; }
  const RigOptions& Options() const { return options_; }

  // Index of the next sample Feed sends.
  size_t Next() const { return next_; }
  bool Done() const { return next_ >= options_.samples.size(); }
  const flight::Telemetry& Sample(size_t index) const { return options_.samples.at(index); }

  // Waits until the App's X-Plane source has subscribed at the replay.
  base::Status WaitForSubscription(std::chrono::milliseconds timeout = 20s);
  // Sends the next sample at its own time (the clock is set to it first)
  // and waits until the App's view state shows it. Fails when no
  // subscriber took it or the App did not show it within timeout.
  base::Status Feed(std::chrono::milliseconds timeout = 20s);
  // Sends the next sample without waiting for the App (a silent replay
  // sends nothing, but the flight's time still moves on).
  void Skip();
  // Steps the wall clock by d, as an NTP correction or a pilot setting the
  // clock would; the flight's own time does not move. The samples fed after
  // it carry their times moved by all the steps so far (the source stamps
  // them with the clock).
  void StepWallClock(base::Duration d);
  // Feeds until stop(state) holds after a sample, or the flight ends (an
  // error then). Gives the number of samples fed.
  base::Result<size_t> FlyUntil(const std::function<bool(const desktop::ViewState&)>& stop,
                                std::chrono::milliseconds perSample = 20s);

  // Waits (real time) until pred(state) holds.
  base::Status WaitForState(const std::function<bool(const desktop::ViewState&)>& pred,
                            std::chrono::milliseconds timeout = 20s);

  // The notifications shown, as "title|text".
  std::vector<std::string> Notifications() const;

  // The offline file's path.
  std::filesystem::path OfflineFile(std::string_view name) const;

 private:
  explicit Rig(RigOptions options);

  RigOptions options_;
  support::FakeClock clock_;
  std::unique_ptr<xplanereplay::Server> replay_;
  std::shared_ptr<desktop::testing::MemoryStore> token_ = std::make_shared<desktop::testing::MemoryStore>();
  std::shared_ptr<desktop::testing::MemoryStore> pairing_ = std::make_shared<desktop::testing::MemoryStore>();
  mutable std::mutex notificationsMu_;  // guards notifications_
  std::vector<std::string> notifications_;
  std::unique_ptr<desktop::App> app_;
  size_t next_ = 0;
  base::Duration wallSteps_{0};  // the sum of the wall clock's steps
};

}  // namespace e2e
