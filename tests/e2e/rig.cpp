/*
 * Plays a recorded flight into a real App and keeps the replay, the fake clock and the App in
 * step. Start wires the three together; after that a test has the App start or recover a flight,
 * waits for the subscription and feeds samples. next_ is the shared position: it picks the sample
 * whose time the clock is set to, and the App is done with that sample once its view state shows
 * the same time. Flight time moves only with the samples, while timeouts run in real time.
 */
#include "rig.h"

#include <shared_mutex>
#include <thread>

#include "api/client.h"
#include "sim/sim.h"
#include "sim/xplane/xplane.h"

namespace e2e {

// options_ is declared first in the class, so the other initializers can read it after the move.
// With no samples the clock starts at a fixed time instead.
Rig::Rig(RigOptions options)
    : options_(std::move(options)),
      clock_((options_.samples.empty() ? base::Time::FromCivilUTC(2026, 6, 1, 9, 30, 0)
                                       : options_.samples.at(options_.firstSample).Timestamp)
                 .Add(options_.wallClockOffset)),
      next_(options_.firstSample),
      wallSteps_(options_.wallClockOffset) {}

Rig::~Rig() {
  // The App's loop reads from the replay: the App goes first.
  if (app_) app_->Shutdown();
  app_.reset();
  // Null when Start failed before the replay was up; app_ is checked above for the same reason.
  if (replay_) replay_->Stop();
}

namespace {

// Appends count copies of the last sample, each a sample interval after the
// one before.
void holdLastSample(std::vector<flight::Telemetry>& samples, size_t count) {
  if (samples.empty()) return;
  const base::Duration interval =
      samples.size() > 1 ? samples.back().Timestamp.Sub(samples[samples.size() - 2].Timestamp) : base::Duration(1s);
  // Each copy is made from the one before, so the times add up: with samples one second apart and
  // a count of 900, the last copy is 15 minutes after the real end.
  samples.reserve(samples.size() + count);
  for (size_t i = 0; i < count; ++i) {
    flight::Telemetry held = samples.back();
    held.Timestamp = held.Timestamp.Add(interval);
    samples.push_back(std::move(held));
  }
}

}  // namespace

base::Result<std::unique_ptr<Rig>> Rig::Start(RigOptions options) {
  // On the heap from the start, because the App keeps pointers to this object's clock and to the
  // object itself.
  std::unique_ptr<Rig> rig(new Rig(std::move(options)));
  // Must come before the replay takes its copy, or Done() would count samples the replay does not
  // have.
  holdLastSample(rig->options_.samples, rig->options_.holdSamples);
  xplanereplay::Options ro;
  // The port is chosen at start and read back through Port() below.
  ro.port = 0;
  ro.samples = std::vector<flight::Telemetry>(rig->options_.samples.begin() + static_cast<std::ptrdiff_t>(rig->next_),
                                              rig->options_.samples.end());
  ro.manualPacing = true;
  TAVIK_ASSIGN_OR_RETURN(rig->replay_, xplanereplay::Server::Start(std::move(ro)));

  api::ClientOptions co;
  co.retryDelay = 1ms;
  co.requestTimeout = 10s;
  TAVIK_ASSIGN_OR_RETURN(std::unique_ptr<api::Client> client, api::NewClient(rig->options_.baseURL, true, co));

  desktop::Dependencies d;
  d.api = desktop::MakeAPIService(std::shared_ptr<api::Client>(std::move(client)));
  d.baseURL = rig->options_.baseURL;
  d.clock = &rig->clock_;
  d.timings.flightLoop = rig->options_.loopTimings;
  d.timings.autoStartInterval = rig->options_.autoStartInterval;
  d.files = rig->options_.files;
  const std::string data = rig->options_.dataHome.string();
  // Any other variable reads as unset, so the machine's own settings do not leak in here.
  d.environment = [data](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return data;
    return std::nullopt;
  };
  const uint16_t port = rig->replay_->Port();
  const base::Clock* clock = &rig->clock_;
  const std::chrono::milliseconds readTimeout = rig->options_.readTimeout;
  d.connector = [port, clock, readTimeout](const sim::Kind& kind) -> std::unique_ptr<sim::Connector> {
    if (kind != sim::kXPlane) return nullptr;
    xplane::Options xo;
    xo.port = port;
    xo.clock = clock;
    xo.timings.readTimeout = readTimeout;
    return xplane::New(xo);
  };
  d.detect = [](std::string_view) { return std::string(sim::kXPlane); };
  Rig* self = rig.get();
  d.notify = [self](std::string_view title, std::string_view text) -> base::Status {
    std::lock_guard lock(self->notificationsMu_);
    self->notifications_.push_back(std::string(title) + "|" + std::string(text));
    return base::Ok();
  };
  d.launchProcess = [](const std::filesystem::path&, const std::vector<std::string>&) -> base::Status {
    return base::Fail("no programs are started in a test");
  };
  d.executablePath = []() -> base::Result<std::filesystem::path> { return base::Fail("no executable"); };
  d.credentials = rig->token_;
  d.remoteCredential = rig->pairing_;
  rig->app_ = desktop::NewApp(std::move(d));
  return rig;
}

base::Status Rig::WaitForSubscription(std::chrono::milliseconds timeout) {
  const bool subscribed = replay_->WaitFor(
      [](const xplanereplay::Stats& s) { return s.subscriptions >= xplane::kDatarefs.size(); }, timeout);
  if (!subscribed) return base::Fail("the X-Plane source did not subscribe at the replay");
  return base::Ok();
}

void Rig::StepWallClock(base::Duration d) {
  clock_.StepWall(d);
  // Without this sum the next Feed would set the clock back to the sample's unstepped time.
  wallSteps_ += d;
}

void Rig::Skip() {
  if (Done()) return;
  clock_.Set(options_.samples[next_].Timestamp.Add(wallSteps_));
  (void)replay_->Step();
  ++next_;
}

base::Status Rig::Feed(std::chrono::milliseconds timeout) {
  if (Done()) return base::Fail("the flight has no samples left");
  const base::Time at = options_.samples[next_].Timestamp.Add(wallSteps_);
  // Set before the send, because the source stamps the sample with this clock and the loop below
  // waits for exactly that time.
  clock_.Set(at);
  if (replay_->Step() == 0) {
    // Between a close and the next subscription (a reconnect): wait for it.
    TAVIK_RETURN_IF_ERROR(WaitForSubscription(timeout));
    if (replay_->Step() == 0) return base::Failf("sample {}: no subscriber", next_);
  }
  // Advanced before the wait, so a Feed that times out has still used up its sample.
  const size_t index = next_++;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto resendAt = std::chrono::steady_clock::now() + 3s;
  for (;;) {
    if (app_->GetState().Telemetry.Timestamp == at) return base::Ok();
    const auto now = std::chrono::steady_clock::now();
    if (now > deadline) {
      return base::Failf("sample {} at {} was not taken by the App", index, at.FormatRFC3339());
    }
    if (now > resendAt) {
      // Sent to a subscription the source dropped in a reconnect: send
      // again (the replay's next sample, stamped with this one's time).
      (void)replay_->Step();
      resendAt = now + 3s;
    }
    std::this_thread::sleep_for(100us);
  }
}

base::Result<size_t> Rig::FlyUntil(const std::function<bool(const desktop::ViewState&)>& stop,
                                   std::chrono::milliseconds perSample) {
  size_t fed = 0;
  while (!Done()) {
    TAVIK_RETURN_IF_ERROR(Feed(perSample));
    ++fed;
    // Tested only after a feed: a condition that already holds still costs one sample and gives 1.
    if (stop(app_->GetState())) return fed;
  }
  return base::Fail("the flight ended before the condition held");
}

base::Status Rig::WaitForState(const std::function<bool(const desktop::ViewState&)>& pred,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Looked at before the deadline, so even a zero timeout gets one check.
    if (pred(app_->GetState())) return base::Ok();
    if (std::chrono::steady_clock::now() > deadline) return base::Fail("the App did not reach the state");
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<std::string> Rig::Notifications() const {
  // The App's notify callback may append from another thread, so a copy is handed out.
  std::lock_guard lock(notificationsMu_);
  return notifications_;
}

std::filesystem::path Rig::OfflineFile(std::string_view name) const {
  return options_.dataHome / "MarvessaVA" / "TAVIKTracker" / "Offline" / name;
}

}  // namespace e2e
