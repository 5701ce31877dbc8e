// The contract every simulator source keeps towards its callers, run against
// each source with its own test peer. Another source joins by adding an
// environment type with the same members to SourceEnvironments.
#include <dirent.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "fakes/bridge/fake_bridge.h"
#include "fakes/simconnect/control.h"
#include "remotesim/client.h"
#include "sim/msfs/msfs.h"
#include "sim/sim.h"
#include "sim/xplane/xplane.h"
#include "xplane-replay/replay.h"

namespace {

using namespace std::chrono_literals;

// The X-Plane source against xplane-replay answering in real time.
class XPlaneEnvironment {
 public:
  static constexpr std::string_view kKind = "xplane";

  XPlaneEnvironment() {
    xplanereplay::Options o;
    o.port = 0;
    auto started = xplanereplay::Server::Start(std::move(o));
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    if (started) replay_ = std::move(*started);
  }

  // A new unconnected source pointed at the peer.
  std::unique_ptr<sim::Connector> makeSource() const {
    xplane::Options o;
    o.port = replay_->Port();
    return xplane::New(o);
  }
  // The peer stops answering (the source stays connected).
  void silence() { replay_->SetMode(xplanereplay::Mode::kSilent); }

 private:
  std::unique_ptr<xplanereplay::Server> replay_;
};

// The bridge client against a fake bridge whose simulator publishes a fresh
// sample every 20 ms.
class BridgeEnvironment {
 public:
  static constexpr std::string_view kKind = "msfs";

  BridgeEnvironment() {
    auto started = fakes::FakeBridge::Start();
    EXPECT_TRUE(started.has_value()) << started.error().Text();
    if (!started) return;
    bridge_ = std::move(*started);
    // Connected to its simulator before the first source asks.
    publish();
    publisher_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        std::this_thread::sleep_for(20ms);
        if (publishing_) publish();
      }
    });
  }

  std::unique_ptr<sim::Connector> makeSource() const { return remotesim::NewConnector(bridge_->URL(), bridge_->Key()); }
  // The bridge's simulator stops publishing (the bridge keeps answering).
  void silence() { publishing_ = false; }

 private:
  void publish() {
    flight::Telemetry t;
    t.Timestamp = base::Now();
    t.Latitude = 50.03;
    t.Simulator = "msfs";
    bridge_->Publish(t);
  }

  std::unique_ptr<fakes::FakeBridge> bridge_;
  std::atomic<bool> publishing_{true};
  std::jthread publisher_;  // stopped before the bridge goes
};

// The SimConnect source against the fake SimConnect library, which hands
// a sample to every dispatch.
class SimConnectEnvironment {
 public:
  static constexpr std::string_view kKind = "msfs";

  SimConnectEnvironment() : fake_(fakes::FakeSimConnect::Fresh()) {
    std::array<double, 33> values{};
    values[0] = 47.46;
    values[2] = 1400;
    values[3] = 1400;
    fake_.SetAutoSample(values);
  }
  ~SimConnectEnvironment() { EXPECT_EQ(fake_.OpenSessions(), 0) << "every session is closed"; }

  std::unique_ptr<sim::Connector> makeSource() const {
    msfs::Options o;
    o.search.emplace();
    o.search->programPath = [] { return fakes::FakeSimConnect::LibraryFolder() + "/TAVIKTracker"; };
    o.search->libraryName = "SimConnect.dll";
    return msfs::New(o);
  }
  void silence() { fake_.SetAutoSample({}); }

 private:
  fakes::FakeSimConnect& fake_;
};

size_t openFileDescriptors() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

template <typename Environment>
class ConnectorContract : public testing::Test {
 protected:
  base::Context soon() const { return base::Context::WithTimeout(base::Context::Background(), 5s); }
  Environment env_;
};

using SourceEnvironments = testing::Types<XPlaneEnvironment, BridgeEnvironment, SimConnectEnvironment>;
TYPED_TEST_SUITE(ConnectorContract, SourceEnvironments);

TYPED_TEST(ConnectorContract, ManyConnectReadCloseCyclesLeakNothing) {
  // Warm up once so lazily made process-wide things are not counted.
  {
    auto source = this->env_.makeSource();
    ASSERT_TRUE(source->Connect(this->soon()).has_value());
    ASSERT_TRUE(source->Read(this->soon()).has_value());
    ASSERT_TRUE(source->Close().has_value());
  }
  const size_t before = openFileDescriptors();

  // Callers make a new source for every wait, and the core reads one sample
  // and closes every few seconds; some sources are also reconnected in place.
  auto reused = this->env_.makeSource();
  for (int cycle = 0; cycle < 20; ++cycle) {
    auto fresh = this->env_.makeSource();
    for (sim::Connector* source : {fresh.get(), reused.get()}) {
      auto st = source->Connect(this->soon());
      ASSERT_TRUE(st.has_value()) << "cycle " << cycle << ": " << st.error().Text();
      auto sample = source->Read(this->soon());
      ASSERT_TRUE(sample.has_value()) << "cycle " << cycle << ": " << sample.error().Text();
      ASSERT_TRUE(source->Close().has_value()) << "cycle " << cycle;
    }
  }
  // A peer in this process closes its side of a connection a moment after
  // the source let go of it (so the count taken above may still hold the
  // warm-up's); a leak shows as growth.
  const auto settled = std::chrono::steady_clock::now() + 2s;
  while (openFileDescriptors() > before && std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_LE(openFileDescriptors(), before);
}

TYPED_TEST(ConnectorContract, CloseTwiceAndWithoutConnect) {
  auto never = this->env_.makeSource();
  EXPECT_FALSE(never->Name().empty());
  EXPECT_TRUE(never->Close().has_value());
  EXPECT_TRUE(never->Close().has_value());

  auto source = this->env_.makeSource();
  ASSERT_TRUE(source->Connect(this->soon()).has_value());
  EXPECT_TRUE(source->Close().has_value());
  EXPECT_TRUE(source->Close().has_value());
  EXPECT_FALSE(source->Name().empty());
  EXPECT_FALSE(source->Read(this->soon()).has_value()) << "a closed source has nothing to read";
}

TYPED_TEST(ConnectorContract, SamplesAreStampedInUTCAndNameTheSimulator) {
  auto source = this->env_.makeSource();
  ASSERT_TRUE(source->Connect(this->soon()).has_value());
  for (int i = 0; i < 5; ++i) {
    const base::Time before = base::Now();
    auto sample = source->Read(this->soon());
    const base::Time after = base::Now();
    ASSERT_TRUE(sample.has_value()) << sample.error().Text();
    EXPECT_EQ(sample->Simulator, TypeParam::kKind);
    EXPECT_EQ(sample->Timestamp.OffsetSeconds(), 0);
    EXPECT_FALSE(sample->Timestamp.IsZero());
    // Stamped when read, by this computer's clock.
    EXPECT_GE(sample->Timestamp, before.Add(-1s));
    EXPECT_LE(sample->Timestamp, after.Add(1s));
  }
  EXPECT_TRUE(source->Close().has_value());
}

TYPED_TEST(ConnectorContract, OffersPauseControl) {
  auto source = this->env_.makeSource();
  EXPECT_NE(sim::AsPauser(*source), nullptr);
}

TYPED_TEST(ConnectorContract, ReadEndsAtTheContextDeadline) {
  auto source = this->env_.makeSource();
  ASSERT_TRUE(source->Connect(this->soon()).has_value());
  this->env_.silence();
  // Whatever the peer still had under way is taken first.
  for (;;) {
    auto r = source->Read(base::Context::WithTimeout(base::Context::Background(), 300ms));
    if (!r.has_value()) {
      EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().Text();
      break;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  auto r = source->Read(base::Context::WithTimeout(base::Context::Background(), 100ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kDeadlineExceeded)) << r.error().Text();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(source->Close().has_value());
}

TYPED_TEST(ConnectorContract, ReadEndsWhenItsContextIsCancelled) {
  auto source = this->env_.makeSource();
  ASSERT_TRUE(source->Connect(this->soon()).has_value());
  this->env_.silence();

  auto cancelled = base::Context::WithCancel(base::Context::Background());
  cancelled.Cancel();
  auto r = source->Read(cancelled);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().Text();

  // Drain what the peer sent before it fell silent.
  while (source->Read(base::Context::WithTimeout(base::Context::Background(), 300ms)).has_value()) {
  }
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  r = source->Read(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(base::Is(r.error(), base::kCanceled)) << r.error().Text();
  EXPECT_TRUE(source->Close().has_value());
}

}  // namespace
