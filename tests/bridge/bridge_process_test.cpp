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

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <regex>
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

// Reads to the end of the stream instead of asking for the size first, which matters for files
// under /proc, whose reported size is 0. Binary mode and the string keep CR and NUL bytes. A file
// that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits alone. For a missing file st stays zeroed and the result is 0, which fails a
// comparison with 0600.
unsigned mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// A whole flight as X-Plane sends it; empty (and a failure) when it cannot
// be made.
std::vector<flight::Telemetry> xplaneFlight() {
  support::SyntheticFlightOptions options;
  options.simulator = "xplane";
  auto flight = support::GenerateSyntheticFlight(options);
  EXPECT_TRUE(flight) << flight.error().Text();
  // EXPECT lets the function go on after a failure, so the callers assert that the result is not
  // empty.
  return flight ? flight->samples : std::vector<flight::Telemetry>{};
}

// X-Plane where the bridge's X-Plane source looks for it, playing the
// samples over and over; null (and a failure) when it cannot start.
std::unique_ptr<xplanereplay::Server> playXPlane(const std::vector<flight::Telemetry>& samples) {
  xplanereplay::Options ro;
  // Fixed, unlike the bridge's listen port: the tests pass the bridge no address for X-Plane.
  ro.port = 49000;
  ro.samples = samples;
  // Without looping the samples could run out while a case is still waiting for the bridge.
  ro.loop = true;
  ro.speed = 20;
  auto replay = xplanereplay::Server::Start(std::move(ro));
  EXPECT_TRUE(replay) << replay.error().Text();
  return replay ? std::move(*replay) : nullptr;
}

// The program with its data folder in dataHome and its output in files.
class Bridge : public support::ChildProcess {
 public:
  // XDG_DATA_HOME keeps the key file inside dir, away from the user's real one. Bridges given the
  // same dir share that file, which is how the tests see a key outlive its process.
  Bridge(const support::TempDir& dir, std::vector<std::string> args)
      : ChildProcess(kProgram, args, {"XDG_DATA_HOME=" + (dir / "data").string(), "PATH=/usr/bin:/bin"},
                     dir / "stdout", dir / "stderr") {
    EXPECT_TRUE(Started());
  }

  // The banner, once its closing rule is out (up to 10 s).
  std::string banner() {
    const std::string rule(60, '-');
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      std::string out = Stdout();
      // The output is looked at before the exit, so a program that printed its banner and then
      // ended, as one with a bad listen address does, still gives its banner.
      if (out.find(rule + "\n") != std::string::npos) return out;
      if (Exited()) break;
      std::this_thread::sleep_for(10ms);
    }
    // What there is gets returned after the failure, so the caller's own checks also show what is
    // absent.
    ADD_FAILURE() << "no banner; stdout: " << Stdout() << " stderr: " << Stderr();
    return Stdout();
  }
  // The text after "label" on its banner line.
  static std::string line(const std::string& banner, std::string_view label) {
    // The label includes its padding blanks: "Listen port:  " on the line "Listen port:  49777"
    // gives "49777". An absent label gives an empty string, and a last line without a newline runs
    // to the end.
    size_t at = banner.find(label);
    if (at == std::string::npos) return "";
    at += label.size();
    return banner.substr(at, banner.find('\n', at) - at);
  }
};

class BridgeProgram : public testing::Test {
 protected:
  // Spelled out here instead of asked from the program, so a change of folder, which would cost
  // users their stored key, fails the tests.
  fs::path keyFile() const { return dir_ / "data" / "MarvessaVA" / "TAVIKTrackerBridge" / "pairing.key"; }
  std::string listen() const { return "127.0.0.1:" + std::to_string(port_); }

  // New for each test, so every test begins without a key file.
  support::TempDir dir_;
  // Picked once per test and used by each bridge in it, so one bridge must have ended before the
  // next can listen.
  int port_ = support::FreeLoopbackPort();
};

TEST_F(BridgeProgram, IsNamedAsTheBrandSays) { EXPECT_EQ(kProgram.filename(), brand::Names().bridgeExecutable); }

TEST_F(BridgeProgram, MakesItsKeyOnceAndStopsOnSignals) {
  std::string key;
  {
    // The scope ends the first process before the others start; they can know the key only from
    // the file it left.
    Bridge bridge(dir_, {"-listen", listen()});
    std::string banner = bridge.banner();
    key = Bridge::line(banner, "Pairing key:  ");
    EXPECT_EQ(key.size(), 32u) << banner;
    EXPECT_EQ(Bridge::line(banner, "Listen port:  "), std::to_string(port_));
    EXPECT_EQ(Bridge::line(banner, "Key stored:   "), keyFile().string());
    // The file holds the key and a CR LF, also on Linux; the banner shows the key without them.
    EXPECT_EQ(slurp(keyFile()), key + "\r\n");
    EXPECT_EQ(mode(keyFile()), 0600u);
    bridge.Signal(SIGINT);
    // Wait gives an optional, so the comparison holds only if an exit code came in time and is 0:
    // a signal must lead to an orderly end, not kill the process.
    EXPECT_EQ(bridge.Wait(3500ms), std::optional(0));
    EXPECT_EQ(bridge.Stderr(), "");
  }
  for (int sig : {SIGTERM, SIGHUP}) {
    // Flags are accepted with one dash or two, and with the value joined by "=" or as the next
    // argument. The simulator's name is normalized: "X-Plane" in, "xplane" in the banner.
    Bridge bridge(dir_, {"--listen=" + listen(), "--sim", "X-Plane"});
    std::string banner = bridge.banner();
    EXPECT_EQ(Bridge::line(banner, "Pairing key:  "), key);
    EXPECT_EQ(Bridge::line(banner, "Simulator:    "), "xplane");
    bridge.Signal(sig);
    EXPECT_EQ(bridge.Wait(3500ms), std::optional(0)) << sig;
  }
}

TEST_F(BridgeProgram, ReplacesABlankKeyFileAndMakesItPrivate) {
  fs::create_directories(keyFile().parent_path());
  // Only blanks and a line end, which must count as no key at all. The temporary stream closes at
  // the end of the statement, so the content is on disk before the bridge starts.
  std::ofstream(keyFile()) << "  \r\n";
  ::chmod(keyFile().c_str(), 0644);
  Bridge bridge(dir_, {"-listen", listen()});
  std::string key = Bridge::line(bridge.banner(), "Pairing key:  ");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(slurp(keyFile()), key + "\r\n");
  // The file was there with mode 0644, so writing a new key into it is not enough; its mode must
  // be narrowed too.
  EXPECT_EQ(mode(keyFile()), 0600u);
  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(3500ms), std::optional(0));
}

TEST_F(BridgeProgram, ServesTheSimulatorWithACommandLineKey) {
  const std::vector<flight::Telemetry> flight = xplaneFlight();
  ASSERT_FALSE(flight.empty());
  auto replay = playXPlane(flight);
  ASSERT_TRUE(replay);

  const std::string key = "CMDLINEKEY";
  Bridge bridge(dir_, {"-sim", "xplane", "-listen", listen(), "-key=" + key});
  std::string banner = bridge.banner();
  EXPECT_EQ(Bridge::line(banner, "Pairing key:  "), key);
  EXPECT_EQ(banner.find("Key stored:"), std::string::npos);
  // A key from the command line is used but not stored: not even the folder for the key file is
  // made.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "MarvessaVA"));
  EXPECT_EQ(bridge.Stderr(),
            "Warning: a pairing key given on the command line is visible to other users of this computer; leave "
            "out -key to use the key file.\n");
  // The key is gone from the process's command line.
  std::string cmdline = slurp("/proc/" + std::to_string(bridge.Pid()) + "/cmdline");
  EXPECT_EQ(cmdline.find(key), std::string::npos);
  // The flag's name remains while its value is gone, so the argument was blanked in place and not
  // removed. Reading after banner() gives the program time to have done it.
  EXPECT_NE(cmdline.find("-key="), std::string::npos);

  // The tracker's client reads samples through it.
  std::optional<base::Error> last;
  bool connected = false;
  std::unique_ptr<remotesim::Connector> client;
  // A failed Connect is tried again with a new connector for up to 20 s, as the bridge may not be
  // ready to serve yet. The last error is kept for the failure message.
  for (auto until = std::chrono::steady_clock::now() + 20s; !connected && std::chrono::steady_clock::now() < until;) {
    client = remotesim::NewConnector(listen(), key);
    auto st = client->Connect(base::Context::WithTimeout(base::Context::Background(), 5s));
    connected = st.has_value();
    if (!connected) {
      last = st.error();
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_TRUE(connected) << (last ? last->Text() : "");
  // Each Read must raise this number, which shows that new samples keep coming and the first one
  // is not just handed out again.
  uint64_t sequence = client->Status().Sequence;
  for (int i = 0; i < 3; ++i) {
    auto sample = client->Read(base::Context::WithTimeout(base::Context::Background(), 10s));
    ASSERT_TRUE(sample) << sample.error().Text();
    EXPECT_EQ(sample->Simulator, "xplane");
    EXPECT_GT(client->Status().Sequence, sequence);
    sequence = client->Status().Sequence;
  }
  // The status carries the display name, while each sample above carries the identifier "xplane".
  EXPECT_EQ(client->Status().Simulator, "X-Plane");
  // The other direction: the pause goes from the client through the bridge, and only the replay's
  // own statistics prove that it arrived.
  EXPECT_TRUE(client->SetPaused(base::Context::WithTimeout(base::Context::Background(), 5s), true));
  EXPECT_TRUE(replay->WaitFor([](const xplanereplay::Stats& s) { return s.paused; }, 5000ms));

  // A wrong key is refused.
  auto wrong = remotesim::NewConnector(listen(), "other");
  auto refused = wrong->Connect(base::Context::WithTimeout(base::Context::Background(), 5s));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), remotesim::kPairingKeyRejected));
  EXPECT_EQ(refused.error().Text(), "simulator bridge pairing key was rejected");

  // The accepted client is still connected here, and the bridge must end in time all the same.
  bridge.Signal(SIGINT);
  EXPECT_EQ(bridge.Wait(3500ms), std::optional(0));
}

// The program's standard output through a pipe, as a service manager reads
// it: a line that is not flushed at once never shows here while it runs.
class PipedOutput {
 public:
  explicit PipedOutput(fs::path fifo) : fifo_(std::move(fifo)) {
    EXPECT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
    // Opening a FIFO for reading blocks until someone opens it for writing, so it happens on a
    // thread and the constructor can return before the bridge is started. Close-on-exec keeps this
    // end out of child processes.
    reader_ = std::jthread([this] {
      const int fd = ::open(fifo_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      char buffer[4096];
      // Read gives 0 once the last writer has closed its end, which happens when the bridge exits.
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        std::lock_guard lock(mu_);
        text_.append(buffer, static_cast<size_t>(n));
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(mu_);
      // Set under the lock and announced, so a waiter whose text never came stops at once instead
      // of sitting out its 30 s.
      ended_ = true;
      cv_.notify_all();
    });
  }
  const fs::path& path() const { return fifo_; }
  // The output once it holds text (up to 30 s), else what came.
  std::string awaitText(std::string_view text) {
    std::unique_lock lock(mu_);
    // Searches all the text so far, so a line split over two reads is found, and so is one that
    // came before the call.
    cv_.wait_for(lock, 30s, [&] { return ended_ || text_.find(text) != std::string::npos; });
    EXPECT_NE(text_.find(text), std::string::npos) << "no \"" << text << "\" in:\n" << text_;
    return text_;
  }
  // Meant for after the bridge has been told to stop, since the end comes only when the writer is
  // gone.
  std::string awaitEnd() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return ended_; }));
    return text_;
  }

 private:
  fs::path fifo_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // guarded by mu_
  bool ended_ = false;  // guarded by mu_
  // Declared last, so it is destroyed first: its destructor joins the thread while the mutex and
  // the text still exist.
  std::jthread reader_;
};

TEST_F(BridgeProgram, TheConsoleSaysWhatHappens) {
  const std::vector<flight::Telemetry> flight = xplaneFlight();
  ASSERT_FALSE(flight.empty());
  auto xplane = playXPlane(flight);
  ASSERT_TRUE(xplane);

  const std::string key = "CONSOLEKEYCONSOLEKEY";
  // Made before the bridge, because the FIFO must exist when the program's output is opened on it.
  PipedOutput out(dir_ / "stdout.fifo");
  support::ChildProcess bridge(kProgram, {"-sim", "xplane", "-listen", listen(), "-key", key},
                               {"XDG_DATA_HOME=" + (dir_ / "data").string(), "PATH=/usr/bin:/bin", "TZ=UTC"},
                               out.path(), dir_ / "stderr");
  ASSERT_TRUE(bridge.Started());
  const std::string rule = std::string(60, '-') + "\n";
  // Each awaitText holds the test until the bridge has noticed the last step, so the events cannot
  // overlap and each line can be counted exactly.
  out.awaitText("X-Plane found: samples arriving\n");

  // A tracker with an old key, asking again and again: said once.
  for (int i = 0; i < 3; ++i) {
    auto old = remotesim::NewConnector(listen(), "OLDKEY");
    auto refused = old->Connect(base::Context::WithTimeout(base::Context::Background(), 5s));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::Is(refused.error(), remotesim::kPairingKeyRejected)) << refused.error().Text();
  }
  auto client = remotesim::NewConnector(listen(), key);
  ASSERT_TRUE(client->Connect(base::Context::WithTimeout(base::Context::Background(), 5s)));
  out.awaitText("Tracker connected from 127.0.0.1\n");

  // X-Plane goes, and comes back.
  xplane->Stop();
  xplane.reset();
  // Without this wait the new server could start before the bridge had noticed the gap, and
  // neither line would be printed.
  out.awaitText("X-Plane lost: ");
  xplane = playXPlane(flight);
  ASSERT_TRUE(xplane);
  out.awaitText("X-Plane is sending again\n");

  bridge.Signal(SIGTERM);
  EXPECT_EQ(bridge.Wait(10s), std::optional(0));
  const std::string all = out.awaitEnd();
  ASSERT_NE(all.find(rule), std::string::npos) << all;
  // The banner up to the rule shows the pairing key by design, so it is cut off before the log is
  // searched for secrets.
  const std::string console = all.substr(all.find(rule) + rule.size());

  // Each line: the time, two blanks, what happened; in the order it happened.
  const std::regex line(R"(^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))  (.*)$)");
  std::vector<std::string> said;
  std::istringstream lines(console);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    said.push_back(m[3].str());
  }
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "Bridge stopped on SIGTERM");
  const auto count = [&](std::string_view prefix) {
    return std::count_if(said.begin(), said.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  };
  // Three refused attempts, one line: the repeats from the same address are held back.
  EXPECT_EQ(count("Pairing key refused from 127.0.0.1"), 1) << console;
  EXPECT_EQ(count("Tracker connected from 127.0.0.1"), 1) << console;
  EXPECT_EQ(count("X-Plane found: samples arriving"), 1) << console;
  EXPECT_EQ(count("X-Plane lost: "), 1) << console;
  // The return has its own wording, so "found" is still counted once although X-Plane started
  // twice.
  EXPECT_EQ(count("X-Plane is sending again"), 1) << console;
  // No secret: neither the key nor the refused one.
  EXPECT_EQ(console.find(key), std::string::npos) << console;
  EXPECT_EQ(console.find("OLDKEY"), std::string::npos) << console;
}

// Exit code 1 stands for a failure while starting or running, 2 for bad flags, and 0 for a request
// for help.
TEST_F(BridgeProgram, FailuresAndTheirExitCodes) {
  {
    // The address has no port, so the banner shows the default one. The banner comes out before
    // the failure, which then goes to stderr.
    Bridge bridge(dir_, {"--listen", "0.0.0.0"});
    std::string banner = bridge.banner();
    EXPECT_EQ(Bridge::line(banner, "Listen port:  "), "49777");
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
    // Help goes to stderr like the usage text after a bad flag, and only the exit code sets the
    // two apart.
    Bridge bridge(dir_, {"--help"});
    EXPECT_EQ(bridge.Wait(10s), std::optional(0));
    EXPECT_NE(bridge.Stderr().find("  -listen string\n    \tLAN listen address (default \":49777\")\n"),
              std::string::npos)
        << bridge.Stderr();
  }
  {
    // The key file's folder cannot be made.
    fs::remove_all(dir_ / "data");
    // A plain file where the folder belongs makes the creation fail even for root, whom permission
    // bits would not stop.
    std::ofstream(dir_ / "data") << "not a folder";
    Bridge bridge(dir_, {"-listen", listen()});
    EXPECT_EQ(bridge.Wait(10s), std::optional(1));
    EXPECT_TRUE(base::StartsWith(bridge.Stderr(), "TAVIKTracker Simulator Bridge could not create its pairing key: "))
        << bridge.Stderr();
  }
}

}  // namespace
