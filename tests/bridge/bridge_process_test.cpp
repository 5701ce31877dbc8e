// The bridge program as the pilot starts it: its own process, its key file
// in a data folder of the test's, and X-Plane played by xplane-replay on
// X-Plane's own port.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/text.h"
#include "brand/names.h"
#include "remotesim/client.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/synthetic_flight.h"
#include "support/temp_dir.h"
#include "xplane-replay/replay.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kProgram = TAVIK_BRIDGE_PROGRAM;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned Mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// The program with its data folder in dataHome and its output in files.
class Bridge : public support::ChildProcess {
 public:
  Bridge(const support::TempDir& dir, std::vector<std::string> args)
      : ChildProcess(kProgram, args, {"XDG_DATA_HOME=" + (dir / "data").string(), "PATH=/usr/bin:/bin"},
                     dir / "stdout", dir / "stderr") {
    EXPECT_TRUE(Started());
  }

  // The banner, once its closing rule is out (up to 10 s).
  std::string Banner() {
    const std::string rule(60, '-');
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      std::string out = Stdout();
      if (out.find(rule + "\n") != std::string::npos) return out;
      if (Exited()) break;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "no banner; stdout: " << Stdout() << " stderr: " << Stderr();
    return Stdout();
  }
  // The text after "label" on its banner line.
  static std::string Line(const std::string& banner, std::string_view label) {
    size_t at = banner.find(label);
    if (at == std::string::npos) return "";
    at += label.size();
    return banner.substr(at, banner.find('\n', at) - at);
  }
};

class BridgeProgram : public testing::Test {
 protected:
  fs::path KeyFile() const { return dir_ / "data" / "MarvessaVA" / "TAVIKTrackerBridge" / "pairing.key"; }
  std::string Listen() const { return "127.0.0.1:" + std::to_string(port_); }

  support::TempDir dir_;
  int port_ = support::FreeLoopbackPort();
};

TEST_F(BridgeProgram, IsNamedAsTheBrandSays) { EXPECT_EQ(kProgram.filename(), brand::Names().bridgeExecutable); }

TEST_F(BridgeProgram, MakesItsKeyOnceAndStopsOnSignals) {
  std::string key;
  {
    Bridge bridge(dir_, {"-listen", Listen()});
    std::string banner = bridge.Banner();
    key = Bridge::Line(banner, "Pairing key:  ");
    EXPECT_EQ(key.size(), 32u) << banner;
    EXPECT_EQ(Bridge::Line(banner, "Listen port:  "), std::to_string(port_));
    EXPECT_EQ(Bridge::Line(banner, "Key stored:   "), KeyFile().string());
    EXPECT_EQ(Slurp(KeyFile()), key + "\r\n");
    EXPECT_EQ(Mode(KeyFile()), 0600u);
    bridge.Signal(SIGINT);
    EXPECT_EQ(bridge.Wait(3500ms), std::optional(0));
    EXPECT_EQ(bridge.Stderr(), "");
  }
  for (int sig : {SIGTERM, SIGHUP}) {
    Bridge bridge(dir_, {"--listen=" + Listen(), "--sim", "X-Plane"});
    std::string banner = bridge.Banner();
    EXPECT_EQ(Bridge::Line(banner, "Pairing key:  "), key);
    EXPECT_EQ(Bridge::Line(banner, "Simulator:    "), "xplane");
    bridge.Signal(sig);
    EXPECT_EQ(bridge.Wait(3500ms), std::optional(0)) << sig;
  }
}

TEST_F(BridgeProgram, ReplacesABlankKeyFileAndMakesItPrivate) {
  fs::create_directories(KeyFile().parent_path());
  std::ofstream(KeyFile()) << "  \r\n";
  ::chmod(KeyFile().c_str(), 0644);
  Bridge bridge(dir_, {"-listen", Listen()});
  std::string key = Bridge::Line(bridge.Banner(), "Pairing key:  ");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(Slurp(KeyFile()), key + "\r\n");
  EXPECT_EQ(Mode(KeyFile()), 0600u);
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(3500ms), std::optional(0));
}

TEST_F(BridgeProgram, ServesTheSimulatorWithACommandLineKey) {
  support::SyntheticFlightOptions flightOptions;
  flightOptions.simulator = "xplane";
  auto flight = support::GenerateSyntheticFlight(flightOptions);
  ASSERT_TRUE(flight) << flight.error().Text();
  xplanereplay::Options ro;
  ro.port = 49000;  // where the bridge's X-Plane source looks
  ro.samples = flight->samples;
  ro.loop = true;
  ro.speed = 20;
  auto replay = xplanereplay::Server::Start(std::move(ro));
  ASSERT_TRUE(replay) << replay.error().Text();

  const std::string key = "CMDLINEKEY";
  Bridge bridge(dir_, {"-sim", "xplane", "-listen", Listen(), "-key=" + key});
  std::string banner = bridge.Banner();
  EXPECT_EQ(Bridge::Line(banner, "Pairing key:  "), key);
  EXPECT_EQ(banner.find("Key stored:"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_ / "data" / "MarvessaVA"));
  EXPECT_EQ(bridge.Stderr(),
            "Warning: a pairing key given on the command line is visible to other users of this computer; leave "
            "out -key to use the key file.\n");
  // The key is gone from the process's command line.
  std::string cmdline = Slurp("/proc/" + std::to_string(bridge.Pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(key), std::string::npos);
  EXPECT_NE(cmdline.find("-key="), std::string::npos);

  // The tracker's client reads samples through it.
  std::optional<base::Error> last;
  bool connected = false;
  std::unique_ptr<remotesim::Connector> client;
  for (auto until = std::chrono::steady_clock::now() + 20s; !connected && std::chrono::steady_clock::now() < until;) {
    client = remotesim::NewConnector(Listen(), key);
    auto st = client->Connect(base::Context::WithTimeout(base::Context::Background(), 5s));
    connected = st.has_value();
    if (!connected) {
      last = st.error();
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(connected) << (last ? last->Text() : "");
  uint64_t sequence = client->Status().Sequence;
  for (int i = 0; i < 3; ++i) {
    auto sample = client->Read(base::Context::WithTimeout(base::Context::Background(), 10s));
    ASSERT_TRUE(sample) << sample.error().Text();
    EXPECT_EQ(sample->Simulator, "xplane");
    EXPECT_GT(client->Status().Sequence, sequence);
    sequence = client->Status().Sequence;
  }
  EXPECT_EQ(client->Status().Simulator, "X-Plane");
  EXPECT_TRUE(client->SetPaused(base::Context::WithTimeout(base::Context::Background(), 5s), true));
  EXPECT_TRUE((*replay)->WaitFor([](const xplanereplay::Stats& s) { return s.paused; }, 5000ms));

  // A wrong key is refused.
  auto wrong = remotesim::NewConnector(Listen(), "other");
  auto refused = wrong->Connect(base::Context::WithTimeout(base::Context::Background(), 5s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), remotesim::kPairingKeyRejected));
  EXPECT_EQ(refused.error().Text(), "simulator bridge pairing key was rejected");

  bridge.Signal(SIGINT);
  EXPECT_EQ(bridge.Wait(3500ms), std::optional(0));
}

TEST_F(BridgeProgram, FailuresAndTheirExitCodes) {
  {
    Bridge bridge(dir_, {"--listen", "0.0.0.0"});
    std::string banner = bridge.Banner();
    EXPECT_EQ(Bridge::Line(banner, "Listen port:  "), "49777");
    EXPECT_EQ(bridge.Wait(10s), std::optional(1));
    EXPECT_TRUE(base::StartsWith(bridge.Stderr(), "Bridge stopped: ")) << bridge.Stderr();
  }
  {
    Bridge bridge(dir_, {"-nope"});
    EXPECT_EQ(bridge.Wait(10s), std::optional(2));
    EXPECT_TRUE(base::StartsWith(bridge.Stderr(), "flag provided but not defined: -nope\nUsage of "))
        << bridge.Stderr();
  }
  {
    Bridge bridge(dir_, {"--help"});
    EXPECT_EQ(bridge.Wait(10s), std::optional(0));
    EXPECT_NE(bridge.Stderr().find("  -listen string\n    \tLAN listen address (default \":49777\")\n"),
              std::string::npos)
        << bridge.Stderr();
  }
  {
    // The key file's folder cannot be made.
    fs::remove_all(dir_ / "data");
    std::ofstream(dir_ / "data") << "not a folder";
    Bridge bridge(dir_, {"-listen", Listen()});
    EXPECT_EQ(bridge.Wait(10s), std::optional(1));
    EXPECT_TRUE(base::StartsWith(bridge.Stderr(), "TAVIKTracker Simulator Bridge could not create its pairing key: "))
        << bridge.Stderr();
  }
}

}  // namespace
