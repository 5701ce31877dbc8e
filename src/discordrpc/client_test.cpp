#include "discordrpc/client.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "brand/brand.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace discordrpc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ---------------------------------------------------------------------------
// A Discord desktop client stand-in on a Unix socket: answers the handshake
// as told and keeps every frame it receives afterwards.

struct PeerFrame {
  // Values that occur here: 1 carries READY and activities, 2 a refusal, 3 a ping and 4 the answer
  // to a ping.
  uint32_t opcode;
  std::string payload;
};

// ReadyThenStall answers READY and then reads nothing until ResumeReading().
enum class Answer { Ready, CloseInvalidID, Silent, Oversized, Ping, ReadyThenStall };

// One thread accepts and serves one connection at a time; the test thread only looks at the
// results under mu_. The first frame of each connection is kept as the handshake, and the later
// ones are appended to frames_, which goes on growing across connections.
class FakeDiscordPeer {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns: the kernel queues it until serve() accepts.
  FakeDiscordPeer(fs::path path, Answer answer) : path_(std::move(path)), answer_(answer) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and the last byte is never written, so the path stays null-terminated.
    // It has to fit in the 107 bytes that Linux leaves for it.
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 4) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
    }
    thread_ = std::thread([this] { serve(); });
  }

  // The thread can be blocked in three places, and each needs its own wake-up before the join:
  // stopping_ ends the stall, shutting down the listener ends accept(), and dropping the
  // connection ends recv(). The listener is closed only after the join, so that its number cannot
  // be reused while the thread still uses it.
  ~FakeDiscordPeer() {
    {
      // This lock ends with its block because DropConnection takes the same non-recursive mutex.
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    ::shutdown(listener_, SHUT_RDWR);
    DropConnection();
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }

  // Takes no more connections: a client that reconnects finds nobody.
  void StopListening() {
    ::shutdown(listener_, SHUT_RDWR);
    ::unlink(path_.c_str());
  }

  // Ends the current connection from this side.
  void DropConnection() {
    std::lock_guard lock(mu_);
    // Only shuts the connection down; serve() owns the descriptor and closes it. Holding mu_ keeps
    // the descriptor from being closed, and its number reused, between the test and the call.
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
  }

  int Connections() {
    std::lock_guard lock(mu_);
    // Counts accepted connections, also those whose handshake never succeeds.
    return connections_;
  }

  std::string Handshake() {
    std::lock_guard lock(mu_);
    // The handshake is stored before the peer answers it, so once Warmup has succeeded this can be
    // read without waiting.
    return handshake_;
  }

  void ResumeReading() {
    std::lock_guard lock(mu_);
    // Stays set, so a client that reconnects after this is read at once instead of stalling again.
    resumed_ = true;
    cv_.notify_all();
  }

  // Waits until at least n frames arrived after the handshake.
  std::vector<PeerFrame> WaitFrames(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    // On timeout the frames that did arrive are returned, so callers must check the size. Asking
    // for one frame more than expected, with a short limit, is how tests show that nothing further
    // was sent.
    cv_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    return frames_;
  }

 private:
  // A stream socket may hand over fewer bytes than asked for, so this loops until n have come. The
  // end of the stream and an error both give false.
  static bool readAll(int fd, char* out, size_t n) {
    while (n > 0) {
      ssize_t got = ::recv(fd, out, n, 0);
      if (got <= 0) return false;
      out += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  // A frame is an 8-byte header, opcode then payload length, both little-endian, and then the
  // payload. For example 01 00 00 00 07 00 00 00 announces opcode 1 with 7 bytes to follow. A
  // frame cut short gives false.
  static bool readFrame(int fd, PeerFrame& frame) {
    unsigned char h[8];
    if (!readAll(fd, reinterpret_cast<char*>(h), 8)) return false;
    // The top byte is widened to unsigned before the shift; as a plain int, a value of 0x80 or
    // more would reach the sign bit.
    frame.opcode = h[0] | h[1] << 8 | h[2] << 16 | static_cast<uint32_t>(h[3]) << 24;
    uint32_t length = h[4] | h[5] << 8 | h[6] << 16 | static_cast<uint32_t>(h[7]) << 24;
    frame.payload.assign(length, '\0');
    return length == 0 || readAll(fd, frame.payload.data(), length);
  }
  // The length is given apart from the payload so that a header can announce more than is sent, as
  // the oversized answer does.
  static void writeFrame(int fd, uint32_t opcode, const std::string& payload, uint32_t length) {
    std::string out(8, '\0');
    for (int i = 0; i < 4; ++i) {
      // Writes the lowest byte first: a length of 300 (0x12C) becomes 2C 01 00 00.
      out[i] = static_cast<char>(opcode >> (8 * i));
      out[4 + i] = static_cast<char>(length >> (8 * i));
    }
    out += payload;
    (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  }

  void serve() {
    while (true) {
      // Fails once the listener has been shut down, which is the way this thread ends.
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      {
        std::lock_guard lock(mu_);
        conn_ = fd;
        ++connections_;
      }
      PeerFrame hello;
      // A connection that ends before one whole frame has come is closed without an answer and
      // leaves handshake_ as it was.
      if (readFrame(fd, hello)) {
        {
          std::lock_guard lock(mu_);
          handshake_ = hello.payload;
        }
        answer(fd);
        if (answer_ == Answer::ReadyThenStall) {
          std::unique_lock lock(mu_);
          // The connection stays open but unread here, so that what the client writes fills the
          // socket buffers. stopping_ is checked too, or the destructor would wait for ever when a
          // test never resumes.
          cv_.wait(lock, [this] { return resumed_ || stopping_; });
        }
        PeerFrame f;
        // Runs until the connection ends. A last frame that is only partly received makes
        // readFrame fail and is not recorded.
        while (readFrame(fd, f)) {
          std::lock_guard lock(mu_);
          frames_.push_back(f);
          cv_.notify_all();
        }
      }
      // Closing and resetting conn_ happen under one lock, so that DropConnection never shuts down
      // a number that has come to mean another descriptor.
      std::lock_guard lock(mu_);
      ::close(fd);
      conn_ = -1;
    }
  }

  void answer(int fd) {
    const std::string ready = R"({"cmd":"DISPATCH","data":{"v":1,"user":{"id":"1"}},"evt":"READY","nonce":null})";
    switch (answer_) {
      case Answer::Ready:
      case Answer::ReadyThenStall:
        writeFrame(fd, 1, ready, ready.size());
        break;
      case Answer::Ping:
        writeFrame(fd, 1, ready, ready.size());
        // Sent straight after READY, so the client may receive both frames together and must still
        // take them apart.
        writeFrame(fd, 3, "ping-42", 7);
        break;
      case Answer::CloseInvalidID: {
        // Code and message both turn up in the error text that the handshake test expects.
        std::string body = R"({"code":4000,"message":"Invalid Client ID"})";
        writeFrame(fd, 2, body, body.size());
        break;
      }
      case Answer::Silent:
        break;
      case Answer::Oversized:
        // Only the header goes out, announcing 5 * 1024 * 1024 = 5242880 bytes, so the client has
        // to refuse on the length alone, without waiting for a body.
        writeFrame(fd, 1, "", 5 * 1024 * 1024);
        break;
    }
  }

  fs::path path_;
  Answer answer_;
  int listener_ = -1;
  std::thread thread_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  int conn_ = -1;
  int connections_ = 0;
  std::string handshake_;
  std::vector<PeerFrame> frames_;
  bool resumed_ = false;
  bool stopping_ = false;
};

// A listener whose queue is full: it never accepts, so a connection to it
// can only wait.
class FullListener {
 public:
  explicit FullListener(fs::path path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = address(path_);
    // A backlog of 0 keeps the queue as short as the kernel allows, so that few connections fill
    // it.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 0) != 0) {
      ADD_FAILURE() << "cannot listen on " << path_ << ": " << std::strerror(errno);
    }
    // Non-blocking connects are queued until one is turned away; the bound of 64 keeps the loop
    // finite should the queue never fill.
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // On Linux this is how a non-blocking connect to a Unix socket reports a full queue; any
        // other error would mean that it failed for another reason.
        EXPECT_EQ(errno, EAGAIN);
        ::close(fd);
        return;
      }
      queued_.push_back(fd);
    }
    ADD_FAILURE() << "the listener's queue never filled";
  }
  ~FullListener() { Close(); }

  // Closing the listener also frees a connect() that blocks on it.
  void Close() {
    // A test may close the listener early, and the destructor then calls this again; the second
    // call does nothing.
    if (listener_ < 0) return;
    for (int fd : queued_) ::close(fd);
    ::close(listener_);
    listener_ = -1;
    ::unlink(path_.c_str());
  }

  // Static so that a test that sets up its own listener step by step can build the address too.
  static sockaddr_un address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return addr;
  }

 private:
  fs::path path_;
  int listener_ = -1;
  std::vector<int> queued_;
};

// ---------------------------------------------------------------------------

struct Env {
  std::map<std::string, std::string> values;
  brand::EnvironmentLookup lookup() const {
    // The returned function owns this copy of the map, because it outlives the Env: testOptions
    // returns the lookup after its local Env is gone.
    auto copy = values;
    return [copy](std::string_view name) -> std::optional<std::string> {
      auto it = copy.find(std::string(name));
      // An unset name is reported as absent and is not looked up in the real environment, so the
      // machine's own settings do not affect the tests.
      if (it == copy.end()) return std::nullopt;
      return it->second;
    };
  }
};

// The program folders are left empty, so the SDK can only come from sdkPath. Without one, the
// client finds no library and goes on to the sockets in socketFolder.
ClientOptions testOptions(const fs::path& socketFolder, std::optional<std::string> sdkPath = std::nullopt) {
  Env env;
  env.values["XDG_RUNTIME_DIR"] = socketFolder.string();
  if (sdkPath) env.values["NVACARS_DISCORD_SDK_PATH"] = *sdkPath;
  ClientOptions options;
  options.platform.environment = env.lookup();
  // Limits a loaded machine meets; tests of a limit shrink theirs.
  options.timings.handshakeTimeout = 5s;
  options.timings.writeTimeout = 5s;
  options.timings.resultTimeout = 5s;
  // A short pump interval lets results from the fake SDK arrive quickly.
  options.timings.pumpInterval = 5ms;
  // No minimum interval, so that activities sent in quick succession are not held back; the test
  // of the interval sets its own.
  options.timings.minInterval = 0ms;
  return options;
}

// Comparing parsed values keeps a check independent of key order and spacing.
nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

// The build's own id, so that these tests also show it is one both ways take.
const std::string kID(brand::kDiscordApplicationID);

// ---------------------------------------------------------------------------
// Activity JSON

TEST(Activity, LeavesOutEmptyKeysAndObjects) {
  struct Case {
    Activity activity;
    const char* json;
  };
  // Besides absent members, this covers members that are present but empty: a start time of 0 and
  // assets without texts must vanish together with their enclosing object.
  const Case cases[] = {
      {{}, "{}"},
      {{.Details = "EGLL-LFPG", .State = "Cruise FL350"}, R"({"details":"EGLL-LFPG","state":"Cruise FL350"})"},
      {{.Timestamps = ActivityTimestamps{0}, .Assets = ActivityAssets{}}, "{}"},
      {{.Timestamps = ActivityTimestamps{1767225600}}, R"({"timestamps":{"start":1767225600}})"},
      {{.Assets = ActivityAssets{.LargeImage = "logo", .SmallText = "A320"}},
       R"({"assets":{"large_image":"logo","small_text":"A320"}})"},
      {{.Buttons = {{"Track", "https://example.test/f/1"}}, .Instance = true},
       R"({"buttons":[{"label":"Track","url":"https://example.test/f/1"}],"instance":true})"},
  };
  for (const auto& c : cases) {
    // Compared as text on purpose: ordered_json keeps insertion order, so the order of the keys is
    // checked as well.
    EXPECT_EQ(nlohmann::ordered_json(c.activity).dump(), c.json);
  }
}

// ---------------------------------------------------------------------------
// IPC transport

class IPCTest : public ::testing::Test {
 protected:
  // A new folder for each test, so sockets of a Discord client running on the machine are not
  // seen.
  support::TempDir dir_{"tavik-ipc"};
  fs::path socket(int n) const { return dir_ / ("discord-ipc-" + std::to_string(n)); }
};

TEST_F(IPCTest, ConnectsAfterReadyAndPublishesOverTheSocket) {
  FakeDiscordPeer peer(socket(0), Answer::Ready);
  Client client(kID, testOptions(dir_.path()));
  ASSERT_TRUE(client.Warmup().has_value());
  EXPECT_EQ(parse(peer.Handshake()), parse(R"({"client_id":"1389716235104829440","v":1})"));

  Diagnostics d = client.Diagnostics();
  EXPECT_EQ(d.ApplicationID, kID);
  EXPECT_FALSE(d.SDKLoaded);
  EXPECT_FALSE(d.Published);

  Activity activity{.Details = "EGLL-LFPG", .State = "Climb", .Timestamps = ActivityTimestamps{1767225600}};
  ASSERT_TRUE(client.Update(activity).has_value());
  ASSERT_TRUE(client.Clear().has_value());
  auto frames = peer.WaitFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].opcode, 1u);
  auto set = parse(frames[0].payload);
  EXPECT_EQ(set["cmd"], "SET_ACTIVITY");
  EXPECT_EQ(set["args"]["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_EQ(set["args"]["activity"],
            parse(R"({"details":"EGLL-LFPG","state":"Climb","timestamps":{"start":1767225600}})"));
  auto clear = parse(frames[1].payload);
  EXPECT_EQ(clear["cmd"], "SET_ACTIVITY");
  // A clear is the same command with the "activity" key left out, which is what removes the
  // presence.
  EXPECT_FALSE(clear["args"].contains("activity"));
  // Each request carries its own nonce, even when the command is the same.
  EXPECT_NE(set["nonce"], clear["nonce"]);
  // Update and Clear used the connection that Warmup had opened.
  EXPECT_EQ(peer.Connections(), 1);
}

TEST_F(IPCTest, TriesTheSocketsInOrderAndSkipsThoseThatFail) {
  // 0 missing, 1 refuses the id, 2 says nothing, 3 is Discord.
  FakeDiscordPeer refusing(socket(1), Answer::CloseInvalidID);
  FakeDiscordPeer silent(socket(2), Answer::Silent);
  FakeDiscordPeer discord(socket(3), Answer::Ready);
  FakeDiscordPeer later(socket(4), Answer::Ready);
  ClientOptions options = testOptions(dir_.path());
  // The silent peer uses up this whole limit before the client moves on to the next socket, so it
  // is kept short.
  options.timings.handshakeTimeout = 1s;
  Client client(kID, options);
  ASSERT_TRUE(client.Warmup().has_value());
  EXPECT_EQ(refusing.Connections(), 1);
  EXPECT_EQ(silent.Connections(), 1);
  EXPECT_EQ(discord.Connections(), 1);
  // The search stops at the first socket that answers READY; one further on is not even connected
  // to.
  EXPECT_EQ(later.Connections(), 0);
  ASSERT_TRUE(client.Update({.Details = "x"}).has_value());
  EXPECT_EQ(discord.WaitFrames(1).size(), 1u);
}

TEST_F(IPCTest, HandshakeThatIsNotReadyFails) {
  struct Case {
    Answer answer;
    std::string reason;
  };
  const Case cases[] = {
      {Answer::CloseInvalidID, "discord RPC handshake refused: Invalid Client ID (code 4000)"},
      {Answer::Silent, "read " + socket(9).string() + ": timed out"},
      {Answer::Oversized, "discord RPC packet too large: 5242880"},
  };
  for (const auto& c : cases) {
    // Socket 9 is the last one tried, and the combined error ends with the failure of the last
    // one. On a lower number the reason would be replaced by "No such file or directory" from
    // socket 9.
    FakeDiscordPeer peer(socket(9), c.answer);
    ClientOptions options = testOptions(dir_.path());
    options.timings.handshakeTimeout = 1s;
    Client client(kID, options);
    auto started = std::chrono::steady_clock::now();
    auto st = client.Warmup();
    ASSERT_FALSE(st.has_value());
    // With a handshake limit of 1 s, staying below 3 s shows that the silent peer is given up at
    // that limit and not at the usual 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(base::Is(st.error(), kUnavailable));
    const std::string text = st.error().Text();
    EXPECT_TRUE(text.ends_with("; legacy IPC: " + socket(9).string() + ": " + c.reason)) << text;
    EXPECT_EQ(client.Diagnostics().LastError, text);
  }
}

TEST_F(IPCTest, NoDiscordRunningFailsWithBothWaysAndTriesAgainLater) {
  Client client(kID, testOptions(dir_.path()));
  auto st = client.Warmup();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kUnavailable));
  EXPECT_TRUE(base::Is(st.error(), base::kUnavailable));
  // Nothing follows "checked:" because neither a library path nor a program folder was given, so
  // there was no place to look.
  EXPECT_EQ(st.error().Text(),
            "discord desktop RPC unavailable: Discord Social SDK: libdiscord_partner_sdk.so was not found; "
            "checked: ; legacy IPC: connect " +
                socket(9).string() + ": No such file or directory");
  EXPECT_EQ(client.Diagnostics().LastError, st.error().Text());
  // Update connects on demand, so it fails the same way.
  EXPECT_TRUE(base::Is(client.Update({.Details = "x"}).error(), kUnavailable));

  // The earlier failure must not be remembered as final: a peer that appears later is found by the
  // next call, and the recorded error is then gone.
  FakeDiscordPeer peer(socket(5), Answer::Ready);
  ASSERT_TRUE(client.Warmup().has_value());
  EXPECT_EQ(client.Diagnostics().LastError, "");
}

TEST_F(IPCTest, PeerGoneFailsTheWriteWithoutSignalAndTheNextUpdateReconnects) {
  Client client(kID, testOptions(dir_.path()));
  {
    FakeDiscordPeer peer(socket(0), Answer::Ready);
    ASSERT_TRUE(client.Update({.Details = "one"}).has_value());
    ASSERT_EQ(peer.WaitFrames(1).size(), 1u);
    peer.DropConnection();
  }
  // With the peer gone, the write must fail (EPIPE), not end the process
  // with SIGPIPE; the broken connection is dropped.
  auto st = client.Update({.Details = "two"});
  // It fails whichever comes first: the write into the ended connection, or the client noticing
  // the end and finding no socket to connect to, as the peer has removed its file.
  EXPECT_FALSE(st.has_value());

  FakeDiscordPeer again(socket(0), Answer::Ready);
  ASSERT_TRUE(client.Update({.Details = "three"}).has_value());
  auto frames = again.WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(parse(frames[0].payload)["args"]["activity"]["details"], "three");

  // Discord restarted while the client was idle: the next update finds the
  // connection ended and connects again before it sends.
  again.DropConnection();
  // The client learns of the end of the connection in its own time, so this polls until it has.
  // Updating earlier could write into the old connection and fail instead of reconnecting.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       !client.ConnectionBrokenForTesting() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(client.Update({.Details = "four"}).has_value());
  // The peer keeps frames across connections, so "three" is still first and the new activity is
  // the second.
  frames = again.WaitFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(parse(frames[1].payload)["args"]["activity"]["details"], "four");
  EXPECT_EQ(again.Connections(), 2);
}

TEST_F(IPCTest, WritingToAClosedSocketNeverRaisesSIGPIPE) {
  FakeDiscordPeer peer(socket(0), Answer::Ready);
  Client client(kID, testOptions(dir_.path()));
  ASSERT_TRUE(client.Warmup().has_value());
  // Nobody to reconnect to, so every later update must fail: the first ones
  // write into the dead connection (which would raise SIGPIPE without
  // MSG_NOSIGNAL and end this test program), later ones find no peer.
  peer.StopListening();
  peer.DropConnection();
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    // The text changes on every round, because an activity equal to the last one sent would
    // succeed without being written.
    failed = !client.Update({.Details = "n" + std::to_string(i)}).has_value();
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(failed);
}

TEST_F(IPCTest, AnswersPingWithPong) {
  FakeDiscordPeer peer(socket(0), Answer::Ping);
  Client client(kID, testOptions(dir_.path()));
  ASSERT_TRUE(client.Warmup().has_value());
  // No update is made here: the client must read the ping and answer it on its own, with the same
  // payload and opcode 4.
  auto frames = peer.WaitFrames(1);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, 4u);
  EXPECT_EQ(frames[0].payload, "ping-42");
}

TEST_F(IPCTest, CloseIsFinalAndWakesTheReader) {
  FakeDiscordPeer peer(socket(0), Answer::Ready);
  Client client(kID, testOptions(dir_.path()));
  ASSERT_TRUE(client.Warmup().has_value());
  ASSERT_TRUE(client.Close().has_value());
  ASSERT_TRUE(client.Close().has_value());
  // The three calls run from left to right, and each must fail for good although the peer is still
  // listening and could be reached.
  for (auto st : {client.Update({.Details = "x"}), client.Clear(), client.Warmup()}) {
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), kUnavailable));
  }
  EXPECT_EQ(client.Diagnostics().SDKStatus, "Closed");
  EXPECT_EQ(peer.WaitFrames(1, 100ms).size(), 0u);
}

TEST_F(IPCTest, SameActivityIsSentOnceAndEarlyOnesWaitForTheInterval) {
  FakeDiscordPeer peer(socket(0), Answer::Ready);
  support::FakeClock clock;
  ClientOptions options = testOptions(dir_.path());
  // The interval is measured on this clock, so it passes only when the test advances it, however
  // long the test really takes.
  options.clock = &clock;
  options.timings.minInterval = 200ms;
  Client client(kID, options);
  ASSERT_TRUE(client.Update({.Details = "A"}).has_value());
  // Equal to the activity just sent, so it succeeds without a second frame.
  ASSERT_TRUE(client.Update({.Details = "A"}).has_value());
  // Too soon: held back; the newer one replaces it.
  ASSERT_TRUE(client.Update({.Details = "B"}).has_value());
  clock.Advance(199ms);
  // At 199 of 200 ms this is still too early; it takes the place of B, which is never sent.
  ASSERT_TRUE(client.Update({.Details = "C"}).has_value());
  // Waits 300 ms of real time, longer than the interval, while the fake clock stands at 199 ms:
  // still only A may have arrived.
  EXPECT_EQ(peer.WaitFrames(2, 300ms).size(), 1u);
  // Completes the 200 ms, and the client sends C by itself, without another call.
  clock.Advance(1ms);
  auto frames = peer.WaitFrames(2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(parse(frames[0].payload)["args"]["activity"]["details"], "A");
  EXPECT_EQ(parse(frames[1].payload)["args"]["activity"]["details"], "C");

  // A held-back activity that is withdrawn (back to the one shown) is dropped.
  ASSERT_TRUE(client.Update({.Details = "D"}).has_value());
  // C is what was last sent, so there is nothing to send and the waiting D is cancelled. Even a
  // full second later the peer has only its two frames.
  ASSERT_TRUE(client.Update({.Details = "C"}).has_value());
  clock.Advance(1s);
  EXPECT_EQ(peer.WaitFrames(3, 400ms).size(), 2u);
}

TEST_F(IPCTest, FullListenerTimesOutWithoutHoldingUpCloseOrDiagnostics) {
  // Socket 0 keeps the client in its handshake for a while, so that the
  // calls below surely come while it connects; socket 9 never takes the
  // connection at all.
  FakeDiscordPeer silent(socket(0), Answer::Silent);
  FullListener full(socket(9));
  ClientOptions options = testOptions(dir_.path());
  // Applies to each socket by itself: about 1 s for the silent one and 1 s for the full one, while
  // the sockets between them do not exist and fail at once.
  options.timings.handshakeTimeout = 1s;
  Client client(kID, options);
  // Connecting runs on its own thread so that the other calls can be made while it is under way.
  auto warmup = std::async(std::launch::async, [&] { return client.Warmup(); });
  for (auto until = std::chrono::steady_clock::now() + 10s;
       silent.Connections() == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(silent.Connections(), 1);

  auto diagnostics = std::async(std::launch::async, [&] { return client.Diagnostics(); });
  EXPECT_EQ(diagnostics.wait_for(3s), std::future_status::ready) << "Diagnostics waited for the connection";
  auto closed = std::async(std::launch::async, [&] { return client.Close(); });
  EXPECT_EQ(closed.wait_for(3s), std::future_status::ready) << "Close waited for the connection";

  bool bounded = warmup.wait_for(20s) == std::future_status::ready;
  EXPECT_TRUE(bounded) << "connecting to a full listener never ended";
  if (!bounded) full.Close();  // frees the blocked connect so that the test can end
  auto st = warmup.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), kUnavailable));
  // Closing in the meantime does not hide why connecting failed: the error still ends with the
  // timeout of the last socket.
  EXPECT_TRUE(st.error().Text().ends_with("legacy IPC: connect " + socket(9).string() + ": timed out"))
      << st.error().Text();
  EXPECT_TRUE(closed.get().has_value());
  EXPECT_EQ(client.Diagnostics().SDKStatus, "Closed");
}

// Makes the calling thread, and only it, run as another user (the raw
// system call; the library's setresuid would change every thread).
bool becomeNobodyOnThisThread() { return ::syscall(SYS_setresuid, 65534, 65534, -1) == 0; }

TEST_F(IPCTest, OnlyASocketOfThisUserIsUsed) {
  // The peer that would receive the presence if the check were missing.
  fs::path real = dir_ / "real";
  // The real peer lies outside the searched folder, so it can only be reached through what the
  // test puts at socket 9.
  fs::create_directory(real);
  FakeDiscordPeer peer(real / "discord-ipc-0", Answer::Ready);
  const std::string refused = "legacy IPC: connect " + socket(9).string() + ": not a socket owned by this user";
  // Starts a new client for each case. The refusal is looked for at the end of the error text,
  // which is why every case uses socket 9, the last one tried.
  auto expectRefused = [&](const char* what) {
    SCOPED_TRACE(what);
    Client client(kID, testOptions(dir_.path()));
    auto st = client.Warmup();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Text().ends_with(refused)) << st.error().Text();
    // The error alone would not show that the client kept away; the peer must not have seen a
    // connection either.
    EXPECT_EQ(peer.Connections(), 0);
  };

  fs::create_symlink(real / "discord-ipc-0", socket(9));
  expectRefused("a symbolic link to a socket");
  fs::remove(socket(9));

  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // client looks at it.
  std::ofstream(socket(9)) << "x";
  expectRefused("a plain file");
  fs::remove(socket(9));

  // Skipping leaves the test here, after the cases that need no special rights have already been
  // checked.
  if (::geteuid() != 0) GTEST_SKIP() << "sockets of another user need root to make";
  {
    FakeDiscordPeer planted(socket(9), Answer::Ready);
    // Only the owner of the file changes; the process that listens is still this one, so the check
    // on the file itself is what must refuse it.
    ASSERT_EQ(::chown(socket(9).c_str(), 65534, 65534), 0);
    expectRefused("a socket file of another user");
    EXPECT_EQ(planted.Connections(), 0);
  }
  {
    // The file is ours but the listener was set up by another user (the
    // file swapped after the client looked at it).
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = FullListener::address(socket(9));
    // Binding creates the file as this user, so a check of the file's owner alone would accept it.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    bool listened = false;
    // On Linux, a connecting client is shown the credentials that were in force at listen(), so
    // that call is made by a thread that has changed its user first. The rest of the process keeps
    // its rights, and the join makes the result visible here.
    std::thread([&] { listened = becomeNobodyOnThisThread() && ::listen(listener, 4) == 0; }).join();
    ASSERT_TRUE(listened);
    expectRefused("a listener of another user");
    ::close(listener);
    ::unlink(socket(9).c_str());
  }
}

TEST_F(IPCTest, WriteThatStopsMidFrameEndsTheConnection) {
  FakeDiscordPeer peer(socket(0), Answer::ReadyThenStall);
  ClientOptions options = testOptions(dir_.path());
  // The write can only end by this limit, because the peer reads nothing until it is told to.
  options.timings.writeTimeout = 300ms;
  Client client(kID, options);
  // Far more than the socket buffers hold while the peer does not read: the
  // write times out with part of the frame sent.
  auto st = client.Update({.Details = std::string(2 * 1024 * 1024, 'x')});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().ends_with(": timed out")) << st.error().Text();

  // The peer reads again; the next frame must reach it whole, on a new
  // connection, not inside the rest of the broken one.
  peer.ResumeReading();
  ASSERT_TRUE(client.Update({.Details = "next"}).has_value());
  auto frames = peer.WaitFrames(1);
  // Only the new activity counts: the cut-off frame never became whole, so the peer did not record
  // it. Its remains must not be mixed into this one, which the second connection ensures.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(parse(frames[0].payload)["args"]["activity"]["details"], "next");
  EXPECT_EQ(peer.Connections(), 2);
}

// ---------------------------------------------------------------------------
// SDK transport with the fake library built beside the tests

// The test's own reference to a fake library, to look inside it; while held,
// the library stays loaded.
class FakeSDK {
 public:
  // Loading the same path again gives the same library instance, so the counters and settings
  // reached through this handle are those of the client under test.
  explicit FakeSDK(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    EXPECT_NE(handle_, nullptr) << dlerror();
  }
  ~FakeSDK() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  // The counters belong to the library and run on while it stays loaded, so tests that share one
  // handle between clients compare with an earlier reading.
  int Counter(const char* name) { return fn<int (*)(const char*)>("FakeDiscord_Counter")(name); }
  int LiveObjects() { return fn<int (*)()>("FakeDiscord_LiveObjects")(); }
  long CallbackThread() { return fn<long (*)()>("FakeDiscord_CallbackThread")(); }
  uint64_t ApplicationID() { return fn<uint64_t (*)()>("FakeDiscord_ApplicationId")(); }
  std::string LastActivity() {
    char buf[512];
    fn<void (*)(char*, size_t)>("FakeDiscord_LastActivity")(buf, sizeof buf);
    return buf;
  }
  void SetNextResult(bool ok, const char* error) {
    fn<void (*)(int, const char*)>("FakeDiscord_SetNextResult")(ok ? 1 : 0, error);
  }
  void WithholdResults(bool on) { fn<void (*)(int)>("FakeDiscord_WithholdResults")(on ? 1 : 0); }

 private:
  // The caller states the function's type, and nothing checks it against the library: name and
  // signature must match what the fake exports.
  template <typename F>
  F fn(const char* name) {
    return reinterpret_cast<F>(dlsym(handle_, name));
  }
  void* handle_;
};

// Whether the thread of this process with that id has ended: gone, or only
// waiting to be reaped.
bool threadEnded(long id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
  std::string line;
  // The folder of a thread that is gone no longer exists, so the file cannot be read; that counts
  // as ended.
  if (!std::getline(stat, line)) return true;
  // The thread's name stands in brackets and may itself contain spaces or brackets, so the last
  // ')' is searched for. In "12 (a) b) S 1" the state letter S is two places after it.
  const size_t end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && (line[end + 2] == 'Z' || line[end + 2] == 'X');
}

bool loaded(const char* path) {
  // RTLD_NOLOAD gives a handle only when the library is already loaded, but that handle counts as
  // a reference and has to be released, or the check itself would keep the library loaded.
  void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

class SDKTest : public ::testing::Test {
 protected:
  support::TempDir dir_{"tavik-sdk"};
};

TEST_F(SDKTest, LoadsTheLibraryAndPublishesThroughTheResultCallback) {
  FakeSDK sdk(TAVIK_FAKE_DISCORD_SDK);
  Client client(kID, testOptions(dir_.path(), TAVIK_FAKE_DISCORD_SDK));
  ASSERT_TRUE(client.Warmup().has_value());
  EXPECT_EQ(sdk.Counter("client_init"), 1);
  // The SDK takes the id as a 64-bit number, converted from the decimal text in kID.
  EXPECT_EQ(sdk.ApplicationID(), 1389716235104829440ull);

  Diagnostics d = client.Diagnostics();
  EXPECT_EQ(d.ApplicationID, kID);
  EXPECT_TRUE(d.SDKLoaded);
  EXPECT_EQ(d.SDKStatus, "Desktop presence mode");
  // Being connected is not yet being published; that changes only with a successful update.
  EXPECT_FALSE(d.Published);

  Activity activity{.Details = "EGLL-LFPG",
                    .State = "Cruise",
                    .Timestamps = ActivityTimestamps{1767225600},
                    .Buttons = {{"Track", "https://example.test/1"}, {"Airline", "https://example.test"}}};
  ASSERT_TRUE(client.Update(activity).has_value());
  // Can be read without waiting, because Update returns only after the library has reported its
  // result.
  EXPECT_EQ(sdk.LastActivity(),
            "details=EGLL-LFPG;state=Cruise;start=1767225600;buttons=Track|https://example.test/1,"
            "Airline|https://example.test");
  d = client.Diagnostics();
  EXPECT_TRUE(d.Published);
  EXPECT_FALSE(d.LastUpdate.IsZero());
  EXPECT_EQ(d.LastError, "");
  // Every activity, timestamps, button and result record was released.
  EXPECT_EQ(sdk.LiveObjects(), 1);  // the client handle

  // Empty texts are not set at all.
  ASSERT_TRUE(client.Update({.State = "Parked"}).has_value());
  EXPECT_EQ(sdk.LastActivity(), "details=<none>;state=Parked;start=0;buttons=");

  ASSERT_TRUE(client.Clear().has_value());
  EXPECT_EQ(sdk.Counter("clear"), 1);
  EXPECT_FALSE(client.Diagnostics().Published);

  // The pump runs the library's callbacks on its own.
  int before = sdk.Counter("run_callbacks");
  for (auto until = std::chrono::steady_clock::now() + 10s;
       sdk.Counter("run_callbacks") <= before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(sdk.Counter("run_callbacks"), before);

  // The id of the thread on which the library last ran callbacks, taken before Close so that its
  // end can be checked afterwards.
  const long pump = sdk.CallbackThread();
  ASSERT_NE(pump, 0);
  EXPECT_FALSE(threadEnded(pump));
  ASSERT_TRUE(client.Close().has_value());
  // The counters remain readable after Close because the test's own handle keeps the library
  // loaded.
  EXPECT_EQ(sdk.Counter("client_drop"), 1);
  EXPECT_EQ(sdk.LiveObjects(), 0);
  // Close has stopped the pump: its thread has ended, so no callback runs again.
  EXPECT_TRUE(threadEnded(pump));
}

TEST_F(SDKTest, RefusedAndMissingResultsAreErrors) {
  FakeSDK sdk(TAVIK_FAKE_DISCORD_SDK);
  ClientOptions options = testOptions(dir_.path(), TAVIK_FAKE_DISCORD_SDK);
  Client client(kID, options);

  sdk.SetNextResult(false, "rate limited");
  auto refused = client.Update({.Details = "one"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "Discord Social SDK refused the presence update: rate limited");
  EXPECT_EQ(client.Diagnostics().LastError, refused.error().Text());
  EXPECT_FALSE(client.Diagnostics().Published);
  EXPECT_EQ(sdk.LiveObjects(), 1);  // the error text was freed and the result dropped

  {
    // A Client keeps its own copy of the options, so this shortens the limit for the second client
    // only.
    options.timings.resultTimeout = 100ms;
    Client hasty(kID, options);
    sdk.SetNextResult(true, "");
    sdk.WithholdResults(true);
    auto silent = hasty.Update({.Details = "two"});
    ASSERT_FALSE(silent.has_value());
    EXPECT_EQ(silent.error().Text(), "Discord Social SDK gave no result for the presence update within 100 ms");
    // A result that comes after the caller gave up finds nobody waiting, and
    // is still released: only the two client handles stay.
    sdk.WithholdResults(false);
    // The late result is released on the pump thread of the second client, so the count is polled
    // until only the two client handles remain.
    for (auto until = std::chrono::steady_clock::now() + 10s;
         sdk.LiveObjects() > 2 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(sdk.LiveObjects(), 2);
  }

  // A refused update does not end the connection: the first client publishes again without
  // reconnecting by hand.
  ASSERT_TRUE(client.Update({.Details = "three"}).has_value());
  EXPECT_TRUE(client.Diagnostics().Published);
}

TEST_F(SDKTest, CloseWakesAnUpdateWaitingForItsResult) {
  FakeSDK sdk(TAVIK_FAKE_DISCORD_SDK);
  ClientOptions options = testOptions(dir_.path(), TAVIK_FAKE_DISCORD_SDK);
  // Far longer than the 10 s that the test waits below, so the update can only end in time if
  // Close wakes it.
  options.timings.resultTimeout = 60s;
  Client client(kID, options);
  ASSERT_TRUE(client.Warmup().has_value());
  sdk.WithholdResults(true);
  const int before = sdk.Counter("update");
  auto update = std::async(std::launch::async, [&] { return client.Update({.Details = "waits"}); });
  // Closing before the library has received the update would test nothing, so this waits until the
  // call has arrived there and its result is outstanding.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       sdk.Counter("update") == before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(sdk.Counter("update"), before + 1);
  // Neither waits for the withheld result.
  auto diagnostics = std::async(std::launch::async, [&] { return client.Diagnostics(); });
  EXPECT_EQ(diagnostics.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(client.Close().has_value());
  ASSERT_EQ(update.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(update.get().has_value());
  sdk.WithholdResults(false);
}

TEST_F(SDKTest, LibraryIsUnloadedOnClose) {
  {
    // No FakeSDK is held in this test, since its reference would keep the library loaded after the
    // client is gone.
    Client client(kID, testOptions(dir_.path(), TAVIK_FAKE_DISCORD_SDK));
    ASSERT_TRUE(client.Warmup().has_value());
    EXPECT_TRUE(loaded(TAVIK_FAKE_DISCORD_SDK));
  }
  EXPECT_FALSE(loaded(TAVIK_FAKE_DISCORD_SDK));
}

TEST_F(SDKTest, IncompleteLibraryIsRefusedUnloadedAndIPCIsUsed) {
  FakeDiscordPeer peer(dir_ / "discord-ipc-0", Answer::Ready);
  Client client(kID, testOptions(dir_.path(), TAVIK_FAKE_DISCORD_SDK_INCOMPLETE));
  ASSERT_TRUE(client.Warmup().has_value());
  EXPECT_FALSE(client.Diagnostics().SDKLoaded);
  EXPECT_EQ(peer.Connections(), 1);
  // The refused library is released during connecting already, while the client lives on and uses
  // the socket.
  EXPECT_FALSE(loaded(TAVIK_FAKE_DISCORD_SDK_INCOMPLETE));

  // This folder does not exist, so the sockets fail too and the error text, with the library's
  // reason first, becomes visible.
  Client alone(kID, testOptions(dir_ / "nowhere", TAVIK_FAKE_DISCORD_SDK_INCOMPLETE));
  auto st = alone.Warmup();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().starts_with(
      "discord desktop RPC unavailable: Discord Social SDK: Discord_Activity_AddButton missing: "))
      << st.error().Text();
}

TEST_F(SDKTest, WrongArchitectureIsRefusedAndIPCIsTriedNext) {
  fs::path lib = dir_ / "libdiscord_partner_sdk.so";
  std::string header(64, '\0');
  // Marks the file as ELF, 32-bit and little-endian. The literal is split because a hex escape
  // takes in all hex digits that follow, and the E of "ELF" would be one of them.
  header.replace(0, 7, "\x7f" "ELF\x01\x01\x01");
  // The machine type sits in bytes 18 and 19, low byte first: 4c 01 reads as 0x014c, the value in
  // the expected message.
  header[18] = 0x4c;
  header[19] = 0x01;
  std::ofstream(lib, std::ios::binary) << header;
  Client client(kID, testOptions(dir_.path(), lib.string()));
  auto st = client.Warmup();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "discord desktop RPC unavailable: Discord Social SDK: Discord Social SDK architecture mismatch: "
            "library machine=0x014c (32-bit), Norvane ACARS=amd64; legacy IPC: connect " +
                (dir_ / "discord-ipc-9").string() + ": No such file or directory");

  FakeDiscordPeer peer(dir_ / "discord-ipc-0", Answer::Ready);
  EXPECT_TRUE(client.Warmup().has_value());
}

TEST_F(SDKTest, BadApplicationIDReleasesTheHandleAndUnloads) {
  {
    FakeSDK sdk(TAVIK_FAKE_DISCORD_SDK);
    // Covers text, a negative number that a lenient conversion would wrap round, 2^64 as the first
    // value too large for 64 bits, and no text at all.
    for (const char* id : {"not-a-number", "-1", "18446744073709551616", ""}) {
      SCOPED_TRACE(id);
      Client client(id, testOptions(dir_ / "nowhere", TAVIK_FAKE_DISCORD_SDK));
      // The handle above keeps the library loaded for all four ids, so its counts add up and are
      // compared with the reading before each attempt.
      int inits = sdk.Counter("client_init");
      auto st = client.Warmup();
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().Text().find("invalid Discord application id") != std::string::npos)
          << st.error().Text();
      EXPECT_EQ(sdk.Counter("client_init"), inits + 1);
      // The client handle exists before the id is found to be bad, so the failure has to drop it
      // again: one drop for each init.
      EXPECT_EQ(sdk.Counter("client_drop"), inits + 1);
      EXPECT_EQ(sdk.LiveObjects(), 0);
    }
  }
  // The test's own handle is gone by now, so the check below shows that the failed attempt itself
  // unloads the library, while the client still exists.
  Client client("abc", testOptions(dir_ / "nowhere", TAVIK_FAKE_DISCORD_SDK));
  EXPECT_FALSE(client.Warmup().has_value());
  EXPECT_FALSE(loaded(TAVIK_FAKE_DISCORD_SDK));

  // White space around a good id is allowed; the id is shown as given.
  FakeSDK sdk(TAVIK_FAKE_DISCORD_SDK);
  Client spaced(" 42 ", testOptions(dir_ / "nowhere", TAVIK_FAKE_DISCORD_SDK));
  ASSERT_TRUE(spaced.Warmup().has_value());
  // The spaces are ignored only for the number passed to the library; the diagnostics keep the
  // text unchanged.
  EXPECT_EQ(sdk.ApplicationID(), 42u);
  EXPECT_EQ(spaced.Diagnostics().ApplicationID, " 42 ");
}

}  // namespace
}  // namespace discordrpc
