/*
 * Drives the connector against a fake SimConnect library that logs calls, queues messages and
 * fails calls on request. The fixture points the library search at the fake's folder, so Connect
 * takes its normal path through the resolver. Tests queue raw messages, and these reach the
 * connector only when Read pumps the library. The cases cover setup and teardown, sample delivery,
 * malformed messages, pausing, library failures and use from two threads.
 */
#include "sim/msfs/msfs.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fakes/simconnect/control.h"
#include "support/fake_clock.h"

namespace msfs {
namespace {

using namespace std::chrono_literals;

// The data definition as the simulator is asked for it, in order.
const std::vector<std::string> kDefinition = {
    "PLANE LATITUDE, degrees",
    "PLANE LONGITUDE, degrees",
    "PLANE ALTITUDE, feet",
    "PLANE ALT ABOVE GROUND, feet",
    "AIRSPEED INDICATED, knots",
    "GROUND VELOCITY, knots",
    "VERTICAL SPEED, feet per minute",
    "PLANE HEADING DEGREES MAGNETIC, degrees",
    "SIM ON GROUND, bool",
    "BRAKE PARKING POSITION, percent",
    "GENERAL ENG COMBUSTION:1, bool",
    "FUEL TOTAL QUANTITY WEIGHT, pounds",
    "FLAPS HANDLE PERCENT, percent",
    "GEAR TOTAL PCT EXTENDED, percent",
    "GEAR CENTER POSITION, percent",
    "GEAR LEFT POSITION, percent",
    "GEAR RIGHT POSITION, percent",
    "GEAR HANDLE POSITION, bool",
    "LIGHT BEACON, bool",
    "LIGHT STROBE, bool",
    "LIGHT LANDING, bool",
    "IS SLEW ACTIVE, bool",
    "RADIO HEIGHT, feet",
    "GROUND ALTITUDE, feet",
    "GEAR IS ON GROUND:0, bool",
    "GEAR IS ON GROUND:1, bool",
    "GEAR IS ON GROUND:2, bool",
    "VELOCITY WORLD X, feet per second",
    "VELOCITY WORLD Y, feet per second",
    "VELOCITY WORLD Z, feet per second",
    "GPS GROUND SPEED, meters per second",
    "AIRSPEED TRUE, knots",
    "GENERAL ENG COMBUSTION:2, bool",
};

// Indexes follow kDefinition: 0 to 3 are position and heights, 5 is the ground velocity (12 knots)
// and 8 is the on-ground flag. The other values stay 0.
std::array<double, 33> sampleValues(double latitude) {
  std::array<double, 33> v{};
  v[0] = latitude;
  v[1] = 8.57;
  v[2] = 364;
  v[3] = 4;
  v[5] = 12;
  v[8] = 1;
  return v;
}

// The literal does not fit a positive int32_t; the cast gives the negative value that marks a
// failed HRESULT.
constexpr int32_t kEFail = static_cast<int32_t>(0x80004005);

// Holds the fake library and the fake clock for one test. Connectors keep a pointer to clock_, so
// they must not outlive the fixture.
class SimConnectSource : public testing::Test {
 protected:
  SimConnectSource() : fake_(fakes::FakeSimConnect::Fresh()) {}

  Options MakeOptions() {
    Options o;
    o.clock = &clock_;
    // Shorter than the default 20 ms, so that reads which have to wait finish quickly.
    o.timings.poll = 2ms;
    // As if this program lay beside the library.
    detail::SearchEnvironment env;
    // Only the folder matters here: the search looks for libraryName beside this path, and no
    // program needs to exist there.
    env.programPath = [] { return fakes::FakeSimConnect::LibraryFolder() + "/TAVIKTracker"; };
    // No running simulator and no environment variables, so what is installed on the machine
    // cannot add other places to look.
    env.simulatorExecutables = [] { return std::vector<std::string>{}; };
    env.lookupEnv = [](std::string_view) { return std::nullopt; };
    env.libraryName = "SimConnect.dll";
    o.search = env;
    return o;
  }
  std::unique_ptr<Connector> Connected() {
    auto c = New(MakeOptions());
    auto st = c->Connect(base::Context::Background());
    // Only records a failure and still returns the connector, so a broken setup shows again in the
    // caller's first checks.
    EXPECT_TRUE(st.has_value()) << st.error().Text();
    return c;
  }
  // Bounds a Read. Tests that expect a sample pass a generous limit, while those that expect none
  // pass a short one, which they wait out in full.
  static base::Context Within(std::chrono::milliseconds d) {
    return base::Context::WithTimeout(base::Context::Background(), d);
  }

  fakes::FakeSimConnect& fake_;
  support::FakeClock clock_;
};

TEST_F(SimConnectSource, ConnectSetsUpOneSessionAndCloseEndsIt) {
  auto c = New(MakeOptions());
  EXPECT_EQ(c->Name(), "Microsoft Flight Simulator 2020/2024");
  ASSERT_TRUE(c->Connect(base::Context::Background()).has_value());
  EXPECT_EQ(fake_.OpenSessions(), 1);

  // The whole log is compared, so a missing, extra or reordered call fails the test.
  std::vector<std::string> want = {"Open(TAVIKTracker, (nil), 0, (nil), 0)"};
  // After the name and unit come the float64 type (4), the epsilon 0 and the unused datum id
  // 4294967295, which is 0xFFFFFFFF.
  for (const std::string& d : kDefinition) want.push_back("AddToDataDefinition(1, " + d + ", 4, 0, 4294967295)");
  // Request 1 for definition 1 on object 0, the user aircraft, with period 4, the one-second
  // setting.
  want.push_back("RequestDataOnSimObject(1, 1, 0, 4, 0, 0, 0, 0)");
  want.push_back("SubscribeToSystemEvent(100, Pause)");
  want.push_back("MapClientEventToSimEvent(101, PAUSE_SET)");
  EXPECT_EQ(fake_.CallLog(), want);

  ASSERT_TRUE(c->Close().has_value());
  ASSERT_TRUE(c->Close().has_value());
  EXPECT_EQ(fake_.OpenSessions(), 0);
  EXPECT_EQ(fake_.CallLog().size(), want.size() + 1) << "one Close call, the second Close does nothing";
  EXPECT_EQ(fake_.CallLog().back(), "Close()");

  // The closed session is noticed before the library is called, so this fails at once and does not
  // use up its 50 ms.
  auto r = c->Read(Within(50ms));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "MSFS connector not connected");
  EXPECT_TRUE(base::Is(r.error(), kNotConnected));
}

// Makes each setup step fail in turn. The error must name that step, and no session may stay open,
// whether the failure came before or after the open.
TEST_F(SimConnectSource, ConnectFailuresCloseWhatTheyOpened) {
  struct Case {
    std::string fail;
    int32_t hr;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"SimConnect_Open", kEFail, "SimConnect_Open failed: HRESULT 0x80004005"},
      {"AddToDataDefinition:GEAR LEFT POSITION", static_cast<int32_t>(0xC000014B),
       "SimConnect_AddToDataDefinition(GEAR LEFT POSITION) failed: HRESULT 0xC000014B"},
      {"SimConnect_RequestDataOnSimObject", kEFail, "SimConnect_RequestDataOnSimObject failed: HRESULT 0x80004005"},
      {"SimConnect_SubscribeToSystemEvent", kEFail,
       "SimConnect_SubscribeToSystemEvent(Pause) failed: HRESULT 0x80004005"},
      {"SimConnect_MapClientEventToSimEvent", -1,
       "SimConnect_MapClientEventToSimEvent(PAUSE_SET) failed: HRESULT 0xFFFFFFFF"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fail);
    fake_.Reset();
    fake_.FailCall(k.fail, k.hr);
    auto c = New(MakeOptions());
    auto st = c->Connect(base::Context::Background());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), k.error);
    EXPECT_EQ(fake_.OpenSessions(), 0);
    // The failed setup cleared the handle, so the connector behaves as if it had never been
    // connected.
    EXPECT_TRUE(base::Is(c->Read(Within(10ms)).error(), kNotConnected));
    EXPECT_TRUE(c->Close().has_value());
  }

  // A positive result is a success too; a success without a handle is not.
  fake_.Reset();
  fake_.FailCall("SimConnect_SubscribeToSystemEvent", 1);
  // Connected() itself checks that Connect succeeded with the result 1.
  EXPECT_TRUE(Connected()->Close().has_value());
  fake_.Reset();
  fake_.OpenGivesNoHandle(true);
  auto st = New(MakeOptions())->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "SimConnect_Open failed: HRESULT 0x00000000");
}

TEST_F(SimConnectSource, WithoutTheLibraryConnectSaysWhereItLooked) {
  // This machine's own places: beside the test program, nothing running, no SDK.
  auto c = New();
  auto st = c->Connect(base::Context::Background());
  ASSERT_FALSE(st.has_value());
  const std::string text = st.error().Text();
  EXPECT_TRUE(text.starts_with("SimConnect client DLL could not be loaded. Searched: ")) << text;
  // The build folder of this test is expected in the text, so moving the test program to another
  // folder changes the expected path.
  EXPECT_NE(text.find(std::string(TAVIK_BINARY_DIR) + "/src/sim/msfs/SimConnect.dll"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(". Keep MSFS running so Norvane ACARS can locate its installation, or place the "
                             "official x64 SimConnect.dll beside NorvaneACARS.exe"))
      << text;
  EXPECT_TRUE(c->Close().has_value());
}

TEST_F(SimConnectSource, EachSampleIsReturnedOnceNewestFirst) {
  auto c = Connected();
  // The timestamp is taken when the message is received inside Read, not when it is queued, so
  // setting the clock before the read is enough.
  clock_.Set(base::Time::FromCivilUTC(2026, 6, 1, 9, 30, 0));
  fake_.Queue(fakes::FakeSimConnect::SampleMessage(sampleValues(50.1)));
  auto t = c->Read(Within(1s));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Latitude, 50.1);
  EXPECT_EQ(t->GroundSpeedKnots, 12);
  EXPECT_TRUE(t->OnGround);
  EXPECT_EQ(t->Timestamp, base::Time::FromCivilUTC(2026, 6, 1, 9, 30, 0));
  EXPECT_EQ(t->Simulator, "msfs");

  // Nothing new: the next read waits for the next sample or its context.
  auto again = c->Read(Within(60ms));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), base::kDeadlineExceeded)) << again.error().Text();

  // Samples that arrive between two reads are not queued.
  fake_.SetMessagesPerDispatch(0);
  for (double lat : {50.2, 50.3, 50.4}) fake_.Queue(fakes::FakeSimConnect::SampleMessage(sampleValues(lat)));
  t = c->Read(Within(1s));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Latitude, 50.4);
  // 50.2 and 50.3 were overwritten, not kept back for later reads.
  EXPECT_FALSE(c->Read(Within(30ms)).has_value());

  // A sample that is already there is returned even to an ended context.
  fake_.Queue(fakes::FakeSimConnect::SampleMessage(sampleValues(50.5)));
  auto ended = base::Context::WithCancel(base::Context::Background());
  ended.Cancel();
  // Read dispatches before it looks at the context, so the first call finds the sample; the second
  // finds nothing new and meets the cancellation in its sleep.
  t = c->Read(ended);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Latitude, 50.5);
  t = c->Read(ended);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(base::Is(t.error(), base::kCanceled));
}

TEST_F(SimConnectSource, QuitEndsTheSessionAfterTheLastSample) {
  // With 1, the quit message arrives in a later dispatch than the sample. With 0, both arrive
  // together, and Read must still prefer the sample to the closed flag.
  for (int perDispatch : {1, 0}) {
    SCOPED_TRACE(perDispatch);
    fake_.Reset();
    fake_.SetMessagesPerDispatch(perDispatch);
    auto c = Connected();
    fake_.Queue(fakes::FakeSimConnect::SampleMessage(sampleValues(50.1)));
    fake_.Queue(fakes::FakeSimConnect::QuitMessage());
    auto t = c->Read(Within(1s));
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->Latitude, 50.1);
    t = c->Read(Within(1s));
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().Text(), "MSFS closed the SimConnect session");
    EXPECT_TRUE(c->Close().has_value());
  }
}

// Feeds messages that are too short, carry another event or have an unknown id. None may yield a
// sample, set the pause flag or end the session.
TEST_F(SimConnectSource, MessagesThatDoNotFitChangeNothing) {
  auto c = Connected();
  fake_.SetMessagesPerDispatch(0);
  // The 33 doubles take 264 bytes of the full 304, so the cut falls in the last value.
  fake_.Queue(fakes::FakeSimConnect::SampleMessage(sampleValues(50.1), 303));  // one byte short
  // Id 100 is the pause event and its data is 1: if this were accepted, the sample below would
  // read as paused.
  fake_.Queue(fakes::FakeSimConnect::EventMessage(100, 1, 23));          // too short to carry its data
  // 101 is the id used for sending PAUSE_SET, not the one subscribed for pause reports.
  fake_.Queue(fakes::FakeSimConnect::EventMessage(101, 1));              // another event
  // The id occupies bytes 8 to 11, so 11 bytes cannot hold it.
  fake_.Queue(std::string(11, '\x08'));                                  // not even a header
  // Cut just before the id; taking this for a quit would make the later read fail.
  fake_.Queue(fakes::FakeSimConnect::QuitMessage().substr(0, 8));
  std::string unknown = fakes::FakeSimConnect::QuitMessage();
  unknown[8] = 2;  // a message id the source does not read
  fake_.Queue(unknown);
  EXPECT_FALSE(c->Read(Within(40ms)).has_value());
  // Proves that the read timed out after seeing the messages, not because they were still waiting.
  EXPECT_EQ(fake_.QueuedMessages(), 0);

  fake_.Queue(fakes::FakeSimConnect::SampleMessage(sampleValues(50.2)));
  auto t = c->Read(Within(1s));
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  EXPECT_EQ(t->Latitude, 50.2);
  EXPECT_FALSE(t->Paused);
}

// The pause flag has two writers, a successful SetPaused and the simulator's event, and the later
// one counts. Each step queues a sample because the flag can only be seen on one.
TEST_F(SimConnectSource, PauseFollowsTheWishThenTheSimulator) {
  auto c = Connected();
  ASSERT_TRUE(c->SetPaused(base::Context::Background(), true).has_value());
  // Object 0 is the user aircraft, 101 the mapped event and the next 1 the wish to pause; the last
  // two are the priority group and its flag.
  EXPECT_EQ(fake_.CallLog().back(), "TransmitClientEvent(0, 101, 1, 1, 16)");
  fake_.Queue(fakes::FakeSimConnect::SampleMessage(sampleValues(50.1)));
  auto t = c->Read(Within(1s));
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->Paused);

  // The simulator says it runs again.
  fake_.Queue(fakes::FakeSimConnect::EventMessage(100, 0));
  fake_.Queue(fakes::FakeSimConnect::SampleMessage(sampleValues(50.2)));
  t = c->Read(Within(1s));
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->Paused);
  // Any value other than 0 means paused, not just 1.
  fake_.Queue(fakes::FakeSimConnect::EventMessage(100, 7));
  fake_.Queue(fakes::FakeSimConnect::SampleMessage(sampleValues(50.3)));
  t = c->Read(Within(1s));
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(t->Paused);

  ASSERT_TRUE(c->SetPaused(base::Context::Background(), false).has_value());
  EXPECT_EQ(fake_.CallLog().back(), "TransmitClientEvent(0, 101, 0, 1, 16)");

  // A failed request leaves the state as it was.
  fake_.FailCall("SimConnect_TransmitClientEvent", kEFail);
  auto st = c->SetPaused(base::Context::Background(), true);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "SimConnect_TransmitClientEvent(PAUSE_SET) failed: HRESULT 0x80004005");
  fake_.Queue(fakes::FakeSimConnect::SampleMessage(sampleValues(50.4)));
  t = c->Read(Within(1s));
  ASSERT_TRUE(t.has_value());
  EXPECT_FALSE(t->Paused);

  auto ended = base::Context::WithCancel(base::Context::Background());
  ended.Cancel();
  // The context is checked before the event is sent, though after the check for a session.
  st = c->SetPaused(ended, true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::kCanceled));

  ASSERT_TRUE(c->Close().has_value());
  st = c->SetPaused(base::Context::Background(), true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kNotConnected));
  // A connector that was never connected gives the same error as a closed one.
  st = New(MakeOptions())->SetPaused(base::Context::Background(), true);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kNotConnected));
  EXPECT_EQ(st.error().Text(), "MSFS connector not connected");
}

// Library errors after a good setup must reach the caller with their code, and a failed close must
// not leave the connector half open.
TEST_F(SimConnectSource, LibraryFailuresWhileConnected) {
  auto c = Connected();
  fake_.FailCall("SimConnect_CallDispatch", static_cast<int32_t>(0xC0000001));
  auto t = c->Read(Within(1s));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "SimConnect_CallDispatch failed: HRESULT 0xC0000001");

  // The failed dispatch did not end the session, so Close still calls the library and can report
  // its failure.
  fake_.FailCall("SimConnect_Close", kEFail);
  auto st = c->Close();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "SimConnect_Close failed: HRESULT 0x80004005");
  // Closed all the same.
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_TRUE(base::Is(c->Read(Within(10ms)).error(), kNotConnected));
}

// Runs SetPaused in a tight loop while the main thread reads, to exercise the two locks and their
// order; a deadlock would show as a hang.
TEST_F(SimConnectSource, PauseFromAnotherThreadWhileReading) {
  auto c = Connected();
  const std::array<double, 33> v = sampleValues(50.0);
  fake_.SetAutoSample(v);
  std::atomic<bool> stop{false};
  std::jthread pauser([&] {
    // Alternates between pausing and resuming, starting with a pause at i = 0.
    for (int i = 0; !stop; ++i) EXPECT_TRUE(c->SetPaused(base::Context::Background(), i % 2 == 0).has_value());
  });
  // Nothing is queued, so the fake's automatic samples have to supply a new one for each of the
  // 200 reads.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(c->Read(Within(1s)).has_value());
  stop = true;
  // Joined before Close, since a SetPaused after it would fail with kNotConnected and trip the
  // check in the thread.
  pauser.join();
  EXPECT_TRUE(c->Close().has_value());
  EXPECT_EQ(fake_.OpenSessions(), 0);
}

// Opens and closes 100 sessions one after another through the same static dispatch procedure; each
// read must find its own connector through the context pointer.
TEST_F(SimConnectSource, ManySourcesInOneProcess) {
  const std::array<double, 33> v = sampleValues(50.0);
  fake_.SetAutoSample(v);
  for (int i = 0; i < 100; ++i) {
    auto c = Connected();
    ASSERT_TRUE(c->Read(Within(1s)).has_value()) << i;
    ASSERT_TRUE(c->Close().has_value());
  }
  // A source dropped without Close ends its session too.
  { auto dropped = Connected(); }
  // Covers the destructor, which calls Close and drops the result.
  EXPECT_EQ(fake_.OpenSessions(), 0);
}

}  // namespace
}  // namespace msfs
