/*
 * Checks the start-up pieces one by one against hand-made environments, spawners and temporary
 * folders, then runs Main as a whole. Main ends its process, so a MainRun is set up first, its
 * run() forks a child, and the child's platform callbacks append what they saw to a log file. The
 * test then judges the run from that log, the kept port, the start-up error file and the data
 * folder. Files are the only way back, because changes the child makes to memory are lost with it.
 */
#include "startup.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/text.h"
#include "brand/brand.h"
#include "desktop/app_test_util.h"
#include "localui/file_set.h"
#include "support/temp_dir.h"

namespace tracker {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits, so a result compares directly with 0600u. The struct starts
// zeroed: for a missing file stat fills in nothing and the result is 0, which fails the comparison
// instead of reading garbage.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

brand::EnvironmentLookup envOf(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup stays valid after the caller's map is gone. A name
  // that is absent gives nullopt, while a name set to "" gives an empty string; the cases below
  // use both.
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Startup, ServiceAddressFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    bool allowHTTP;
  };
  const std::string builtIn(kBuiltInAPIURL);
  // The two variables are treated differently. The address is trimmed, so " \t " becomes empty and
  // falls back to the built-in one, while the flag is compared as it stands, so " 1" and "1 "
  // leave it off. The third row shows that an http address does not switch the flag on by itself.
  const Case cases[] = {
      {{}, builtIn, false},
      {{{"TAVIKTRACKER_API_URL", " \t "}}, builtIn, false},
      {{{"TAVIKTRACKER_API_URL", "  http://127.0.0.1:9/api/nvacars/v1\n"}}, "http://127.0.0.1:9/api/nvacars/v1", false},
      {{{"TAVIKTRACKER_API_URL", "http://127.0.0.1:9/a"}, {"TAVIKTRACKER_ALLOW_HTTP", "1"}}, "http://127.0.0.1:9/a", true},
      {{{"TAVIKTRACKER_ALLOW_HTTP", "true"}}, builtIn, false},
      {{{"TAVIKTRACKER_ALLOW_HTTP", "01"}}, builtIn, false},
      {{{"TAVIKTRACKER_ALLOW_HTTP", " 1"}}, builtIn, false},
      {{{"TAVIKTRACKER_ALLOW_HTTP", "1 "}}, builtIn, false},
      {{{"TAVIKTRACKER_ALLOW_HTTP", ""}}, builtIn, false},
  };
  for (const auto& c : cases) {
    ServiceAddress got = detail::serviceAddress(envOf(c.env));
    EXPECT_EQ(got.url, c.url);
    EXPECT_EQ(got.allowHTTP, c.allowHTTP) << (c.env.contains("TAVIKTRACKER_ALLOW_HTTP")
                                                  ? c.env.at("TAVIKTRACKER_ALLOW_HTTP")
                                                  : "unset");
  }
}

TEST(Startup, TokensAreFreshLowerCaseHexadecimal) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto token = RandomToken();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    // The window's address carries it unchanged.
    EXPECT_EQ(base::QueryEscape(*token), *token);
    seen.insert(*token);
  }
  // A set drops duplicates, so one repeated token among the eight would leave at most seven
  // entries.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(Startup, FatalMessageAndErrorFile) {
  EXPECT_EQ(FatalMessage(kFatalListener, std::nullopt), kFatalListener);
  // The error's text is put into the build's words, here "Norvane ACARS" to "TAVIKTracker".
  // Without an error, as in the line above, even the colon and the line breaks are left out.
  EXPECT_EQ(FatalMessage(kFatalClient, base::Error::New("Norvane ACARS needs https")),
            "TAVIKTracker could not start:\r\n\r\nTAVIKTracker needs https");

  const std::string text = IncompleteInstallationText({"VERSION.txt", "SimConnect.dll"}, "/logs/report.json");
  // At this stage the text still carries the unreplaced names. The replacement happens in
  // FatalMessage, so a text built here must go through it before it is shown.
  EXPECT_EQ(text,
            "VERSION.txt, SimConnect.dll\n\nSecurity software may have blocked or quarantined part of Norvane ACARS. "
            "Check antivirus quarantine and reinstall from the official Norvane Virtual installer. Diagnostic "
            "report: /logs/report.json");
  // The brand's words appear when the message is made, the line feeds stay.
  const std::string message = FatalMessage(kFatalIncomplete, base::Error::New(text));
  EXPECT_TRUE(base::StartsWith(message, "TAVIKTracker installation is incomplete:\r\n\r\nVERSION.txt, SimConnect.dll\n\n"
                                        "Security software may have blocked or quarantined part of TAVIKTracker."))
      << message;
  // A second name is replaced as well: "Norvane Virtual" in the advice comes out as "Marvessa VA".
  EXPECT_NE(message.find("official Marvessa VA installer"), std::string::npos);

  support::TempDir dir("startup");
  const fs::path file = dir / std::string(kStartupErrorFile);
  {
    // The inner block closes the stream, so the old text is on disk before WriteStartupError
    // replaces it.
    std::ofstream old(file);
    old << "an older, longer message from an earlier start\r\n";
  }
  ::chmod(file.c_str(), 0644);
  WriteStartupError(dir.Path(), message);
  EXPECT_EQ(base::ReadFileCapped(file, 1 << 20), message + "\r\n");
  // The file was set to 0644 just before. The mode given to open counts only when a file is
  // created, so an implementation that merely reopened and truncated the old file would still show
  // 0644 here.
  EXPECT_EQ(modeOf(file), 0600u);
  // A folder that cannot take the file is no error of its own.
  WriteStartupError(dir / "missing" / "deeper", message);
}

TEST(Startup, OpenExternalURLSpawnsXdgOpenWithoutAShell) {
  struct Case {
    std::string address;
    bool opened;
  };
  // A blank is accepted in the path ("/a b") but not in the host ("a b"), where the address no
  // longer parses. Line feed, tab and 0x7f are refused as control characters, although the
  // addresses around them are ordinary https ones.
  const Case cases[] = {
      {"https://www.simbrief.com/system/dispatch.php?orig=EDDF&dest=EDDM", true},
      {"HTTP://example.com/a b", true},  // the scheme as parsed, lower-case
      {"https://example.com/$(touch x);`id`", true},  // handed on as one argument, never to a shell
      {"ftp://example.com/file", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"example.com", false},
      {"https://example.com/\n--help", false},
      {"https://example.com/\tx", false},
      {"https://example.com/\x7f", false},
      {"http://a b/", false},
  };
  for (const auto& c : cases) {
    // Fresh lists for each address, so the comparisons below also prove that exactly one program
    // was started and one process id handed on.
    std::vector<std::vector<std::string>> spawned;
    std::vector<std::string> programs;
    std::vector<int> reaped;
    auto st = OpenExternalURL(
        c.address,
        [&](const std::string& program, const std::vector<std::string>& argv) -> base::Result<int> {
          programs.push_back(program);
          spawned.push_back(argv);
          // A made-up process id. No process stands behind it; it only has to turn up unchanged in
          // the reap callback.
          return 4242;
        },
        [&](int pid) { reaped.push_back(pid); });
    if (c.opened) {
      EXPECT_TRUE(st) << c.address;
      EXPECT_EQ(programs, std::vector<std::string>{"xdg-open"}) << c.address;
      EXPECT_EQ(spawned, (std::vector<std::vector<std::string>>{{"xdg-open", c.address}})) << c.address;
      EXPECT_EQ(reaped, std::vector<int>{4242}) << c.address;
    } else {
      ASSERT_FALSE(st) << c.address;
      EXPECT_EQ(st.error().Text(), "refusing to open unsupported URL") << c.address;
      EXPECT_TRUE(spawned.empty()) << c.address;
    }
  }
  // A start that fails is the operation's error, and nothing is reaped.
  std::vector<int> reaped;
  // The error must come back as itself: Is checks its identity and the text comparison shows that
  // no prefix was added on the way.
  const base::Error notFound = base::Error::Sentinel("start xdg-open: not found on the search path");
  auto st = OpenExternalURL(
      "https://example.com",
      [&](const std::string&, const std::vector<std::string>&) -> base::Result<int> { return base::Fail(notFound); },
      [&](int pid) { reaped.push_back(pid); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), notFound));
  EXPECT_EQ(st.error().Text(), "start xdg-open: not found on the search path");
  EXPECT_TRUE(reaped.empty());
}

TEST(Startup, FindsTheOpenerOnTheSearchPath) {
  support::TempDir dir("startup");
  ASSERT_TRUE(base::WriteFile(dir / "a" / "xdg-open", "not executable"));
  ASSERT_TRUE(base::WriteFile(dir / "b" / "xdg-open", "#!/bin/sh\n"));
  ::chmod((dir / "b" / "xdg-open").c_str(), 0755);
  // The search has to pass two obstacles before it reaches "b": a file of the right name without
  // the execute bit in "a", and the empty entry between the two colons, which is skipped rather
  // than taken as the current folder.
  const std::string path = (dir / "a").string() + "::" + (dir / "b").string();
  EXPECT_EQ(FindOnSearchPath("xdg-open", path), dir / "b" / "xdg-open");
  EXPECT_EQ(FindOnSearchPath("xdg-open", (dir / "a").string()), std::nullopt);
  EXPECT_EQ(FindOnSearchPath("xdg-open", ""), std::nullopt);
}

TEST(Startup, WindowCallbacksOverThePhases) {
  struct Case {
    flight::Phase phase;
    std::string callsign;
    bool active;
    std::string status;
  };
  // Idle and canceled are the inactive phases here, yet their texts differ: idle ignores the
  // callsign, while canceled still shows it. An empty callsign keeps the separator, giving " -
  // review".
  const Case cases[] = {
      {flight::Phase::kIdle, "MVA100", false, "No active flight"},
      {flight::Phase::kIdle, "", false, "No active flight"},
      {flight::Phase::kArmed, "MVA100", true, "MVA100 - armed"},
      {flight::Phase::kCruise, "MVA100", true, "MVA100 - cruise"},
      {flight::Phase::kTaxiIn, "MVA100", true, "MVA100 - taxi_in"},
      {flight::Phase::kReview, "MVA100", true, "MVA100 - review"},
      {flight::Phase::kReview, "", true, " - review"},
      {flight::Phase::kCanceled, "MVA100", false, "MVA100 - canceled"},
  };
  for (const auto& c : cases) {
    desktop::ViewState state;
    state.Phase = c.phase;
    state.Selected.Callsign = c.callsign;
    EXPECT_EQ(ActiveFlight(state), c.active) << base::EnumText(c.phase);
    EXPECT_EQ(FlightStatus(state), c.status) << base::EnumText(c.phase);
  }
}

TEST(Startup, SignalShutdownClosesOnceFromManyThreads) {
  Shutdown shutdown;
  std::atomic<int> woken{0};
  std::jthread waiter([&] {
    shutdown.Done().Wait();
    ++woken;
  });
  {
    // Leaving this block destroys the jthreads and so joins them. All 16 x 200 = 3200 calls have
    // returned before the waiter is joined.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 16; ++i) {
      callers.emplace_back([&] {
        for (int j = 0; j < 200; ++j) shutdown.SignalShutdown();
      });
    }
  }
  // Returns only when a call has really closed the signal; otherwise the test would hang here. The
  // join also makes the final value of woken visible.
  waiter.join();
  EXPECT_TRUE(shutdown.Done().Closed());
  EXPECT_EQ(woken.load(), 1);
  shutdown.SignalShutdown();  // later calls change nothing
  EXPECT_TRUE(shutdown.Done().Closed());
}

TEST(Startup, KeptPortFile) {
  support::TempDir dir("startup");
  const fs::path file = dir / "ui-bridge.json";
  struct Case {
    std::string content;
    std::optional<int> port;
  };
  // The rows cover both ends of the range, 1 and 65535, and the values just outside. The last row
  // is the first row's JSON after 5000 blanks, which JSON itself permits, so the length is what
  // has to disqualify it.
  const Case cases[] = {
      {R"({"port":41234})", 41234},
      {R"({"port":1})", 1},
      {R"({"port":65535})", 65535},
      {R"({"port":0})", std::nullopt},
      {R"({"port":65536})", std::nullopt},
      {R"({"port":-5})", std::nullopt},
      {R"({"port":4.5})", std::nullopt},
      {R"({"port":"41234"})", std::nullopt},
      {R"({})", std::nullopt},
      {"", std::nullopt},
      {"{\"port\":412", std::nullopt},
      {std::string(5000, ' ') + R"({"port":41234})", std::nullopt},  // not a file of ours
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::WriteFile(file, c.content));
    EXPECT_EQ(KeptPort(file), c.port) << c.content;
  }
  EXPECT_EQ(KeptPort(dir / "missing.json"), std::nullopt);
  EXPECT_EQ(KeptPort(""), std::nullopt);

  // The folder "sub" does not exist yet, so KeepPort has to create it.
  ASSERT_TRUE(KeepPort(dir / "sub" / "kept.json", 40999));
  EXPECT_EQ(KeptPort(dir / "sub" / "kept.json"), 40999);
  EXPECT_EQ(modeOf(dir / "sub" / "kept.json"), 0600u);
}

TEST(Startup, TheBridgeKeepsItsPort) {
  support::TempDir dir("startup");
  const fs::path file = dir / "MarvessaVA" / "TAVIKTracker" / "ui-bridge.json";

  // First start: the system's choice, kept.
  auto first = BindBridgeServer(BridgeServerOptions(), file);
  ASSERT_TRUE(first) << first.error().Text();
  const int port = (*first)->Port();
  ASSERT_GT(port, 0);
  EXPECT_EQ(KeptPort(file), port);
  EXPECT_EQ(modeOf(file), 0600u);

  // While it holds the port, another start gets a port of its own (never a
  // share of the first one's), and keeps that one.
  auto busy = BindBridgeServer(BridgeServerOptions(), file);
  ASSERT_TRUE(busy) << busy.error().Text();
  const int other = (*busy)->Port();
  EXPECT_NE(other, port);
  // The later start overwrites the file, so the last port chosen by the system is the one
  // remembered, not the first.
  EXPECT_EQ(KeptPort(file), other);
  (*first)->Stop();
  (*busy)->Stop();

  // The next start binds the kept port again.
  auto again = BindBridgeServer(BridgeServerOptions(), file);
  ASSERT_TRUE(again);
  // Both earlier servers are stopped by now, so either port could be free; the file's content
  // decides which one is taken.
  EXPECT_EQ((*again)->Port(), other);
  EXPECT_EQ(KeptPort(file), other);
  (*again)->Stop();

  // A broken file counts as none: a new port, kept.
  ASSERT_TRUE(base::WriteFile(file, "{\"port\":"));
  auto broken = BindBridgeServer(BridgeServerOptions(), file);
  ASSERT_TRUE(broken);
  EXPECT_GT((*broken)->Port(), 0);
  EXPECT_EQ(KeptPort(file), (*broken)->Port());
}


// The page's requests are a few KiB of head; a stranger on loopback may not
// make the bridge hold more than 64 KiB of one.
TEST(Startup, TheBridgeHoldsHeadsToThePagesRequests) {
  base::HttpServer server(BridgeServerOptions());
  // Answers whatever path is asked, so the status below depends only on whether the head was
  // accepted.
  server.SetFallback([](const base::HttpRequest&) {
    base::HttpResponse r;
    r.body = "seen";
    return r;
  });
  ASSERT_TRUE(server.Start());
  base::HttpClient client;
  // 60 << 10 is 61440 bytes, which leaves room for the other header lines below the limit of
  // 65536. 65 << 10 is 66560 and exceeds it with this one header alone. The refusal must arrive as
  // a 400 answer, not as a dropped connection.
  for (const auto& [fill, status] : {std::pair{size_t{60} << 10, 200}, std::pair{size_t{65} << 10, 400}}) {
    base::HttpClientRequest request{.method = "GET", .url = "http://" + server.Address() + "/"};
    request.headers.Set("X-Fill", std::string(fill, 'f'));
    auto got = client.Do(base::Context::Background(), request);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->status, status) << fill;
  }
}

// ---- Main as a whole ----
//
// Main ends its process, so each run happens in a child of the test (a death
// test that expects exit code 0). The child's platform writes what the
// message box and the window saw into a log file the test reads afterwards.

void appendLine(const fs::path& file, std::string_view line) {
  // The file is opened and closed for each line. Main ends without running destructors, so a
  // stream kept open could lose its buffered lines. Binary mode leaves the CR LF inside messages
  // as they are.
  std::ofstream out(file, std::ios::app | std::ios::binary);
  out << line << '\n';
}

// A front-end tree that passes the check, below "frontend/dist".
std::shared_ptr<const localui::FileSet> goodBuiltInFiles() {
  std::map<std::string, std::string, std::less<>> files;
  for (const char* name : {"app.js", "http-bridge.js", "ui-helpers.mjs", "dispatch-beta11.mjs", "live-map.mjs",
                           "interaction-state.mjs", "network-prefile.mjs"}) {
    files[std::string("frontend/dist/") + name] = "export const unused = true;\n";
  }
  files["frontend/dist/index.html"] = "<!doctype html><script type=module src=./app.js></script>";
  files["frontend/dist/styles.css"] = "body { margin: 0 }";
  files["frontend/dist/tavik-theme.css"] = ":root { color-scheme: dark; }";
  return localui::MakeMemoryFileSet(std::move(files));
}

// One installation in a temporary folder and one data folder beside it. Tests change the fields
// before run(), since the child works on a copy made at the fork. dir is declared before install
// and logFile because their initial values are built from it.
struct MainRun {
  desktop::testing::World world;
  support::TempDir dir{"tracker-main"};
  fs::path install = dir / "install";
  fs::path logFile = dir / "log.txt";
  std::map<std::string, std::string> env;
  std::optional<base::Error> executableError;
  std::shared_ptr<const localui::FileSet> builtIn = goodBuiltInFiles();
  // What the window returns after its checks.
  base::Status window = base::Ok();

  MainRun() {
    // EXPECT is used because the ASSERT macros return from the function, which a constructor does
    // not allow.
    EXPECT_TRUE(base::WriteFile(install / "TAVIKTracker", "the program"));
    EXPECT_TRUE(base::WriteFile(install / "VERSION.txt", std::string(brand::kBuildVersion) + "\r\n"));
    // Both variables point into the temporary folder, so the run keeps its per-user files there
    // and not in the real user's folder.
    env = {{"XDG_DATA_HOME", (dir / "data").string()}, {"HOME", dir.Path().string()}};
  }

  std::string log() const { return base::ReadFileCapped(logFile, 1 << 20); }
  fs::path errorFile() const { return install / std::string(kStartupErrorFile); }

  // Runs Main in a child and waits for it.
  void run() {
    // The "fast" style forks at this point, so the child has this object's fields and folder. The
    // "threadsafe" style would run the test again from its start in a new process, with another
    // temporary folder, and the log read here would stay empty.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The exit code is 0 for fatal paths too, so it only shows that Main reached its regular end;
    // the log tells which path was taken.
    EXPECT_EXIT(Main(platform()), ::testing::ExitedWithCode(0), "");
  }

 private:
  Platform platform() {
    Platform p;
    p.executablePath = [this]() -> base::Result<fs::path> {
      if (executableError) return base::Fail(*executableError);
      return install / "TAVIKTracker";
    };
    p.environment = envOf(env);
    p.messageBox = [this](std::string_view caption, std::string_view text) {
      appendLine(logFile, "box " + std::string(caption));
      appendLine(logFile, text);
      // Shown after cleanup: the bridge no longer answers.
      if (auto address = base::ReadFileCapped(dir / "address.txt", 4096); !address.empty()) {
        base::HttpClient client({.redirects = base::RedirectPolicy::None()});
        auto got = client.Do(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5)),
                             {.method = "GET", .url = address});
        // Any HTTP answer, whatever its status, counts as the bridge still running.
        appendLine(logFile, got ? "bridge still answers" : "bridge stopped");
      }
    };
    p.openURL = [](std::string_view) { return base::Ok(); };
    p.builtInFiles = builtIn;
    p.newApp = [this](std::shared_ptr<desktop::APIService> service, std::string baseURL) {
      desktop::Dependencies deps = world.Deps(baseURL);
      deps.api = std::move(service);
      return std::shared_ptr<desktop::App>(desktop::NewApp(std::move(deps)));
    };
    // An hour instead of the default 1.2 s puts the update check beyond the end of a run, and the
    // shorter grace below keeps the stop quick.
    p.updateCheckDelay = std::chrono::hours(1);
    p.serverStopGrace = std::chrono::milliseconds(500);
    p.runWindow = [this](const webviewhost::Options& o) -> base::Status {
      appendLine(logFile,
                 fmt::format("window {} {}x{} min {}x{}", o.Title, o.Width, o.Height, o.MinWidth, o.MinHeight));
      appendLine(logFile, fmt::format("callbacks tray={} active={} status={}", o.CloseToTray(), o.ActiveFlight(),
                                      o.FlightStatus()));
      (void)base::WriteFile(dir / "address.txt", o.URL);
      appendLine(logFile, "url " + o.URL);
      // The page's side: the token exchange, then its unload beacon, which
      // closes the window's stop signal.
      base::HttpClient client({.redirects = base::RedirectPolicy::None()});
      // One limit of ten seconds covers both requests together. Redirects are not followed because
      // the first answer, a 302, is itself what carries the session cookie.
      auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      auto exchange = client.Do(ctx, {.method = "GET", .url = o.URL});
      appendLine(logFile, fmt::format("exchange {}", exchange ? exchange->status : 0));
      if (exchange) {
        const std::string origin = o.URL.substr(0, o.URL.find("/?"));
        std::string cookie(exchange->headers.Value("Set-Cookie"));
        // Drops the attributes: "name=value; Path=/" becomes "name=value", the form a Cookie
        // header takes. Without a semicolon the whole text is kept.
        cookie = cookie.substr(0, cookie.find(';'));
        auto beacon = client.Do(ctx, {.method = "POST", .url = origin + "/__nvacars/Shutdown",
                                      .headers = {{"Cookie", cookie}, {"Origin", origin},
                                                  {"Content-Type", "text/plain;charset=UTF-8"}},
                                      .body = "{\"args\":[]}"});
        appendLine(logFile, fmt::format("beacon {}", beacon ? beacon->body : "failed"));
      }
      appendLine(logFile, fmt::format("done {}", o.Done != nullptr && o.Done->WaitFor(std::chrono::seconds(10))));
      return window;
    };
    return p;
  }
};

TEST(Main, WindowGetsTheBridgeAndEndsCleanly) {
  MainRun run;
  run.env["TAVIKTRACKER_API_URL"] = "http://127.0.0.1:9/api/nvacars/v1";
  run.env["TAVIKTRACKER_ALLOW_HTTP"] = "1";
  run.run();
  const std::string log = run.log();
  EXPECT_NE(log.find("window TAVIKTracker — Marvessa VA 1500x900 min 780x560\n"), std::string::npos) << log;
  EXPECT_NE(log.find("callbacks tray=true active=false status=No active flight\n"), std::string::npos) << log;
  // The address holds the kept port and the token as it is.
  const auto port = KeptPort(run.dir / "data" / "MarvessaVA" / "TAVIKTracker" / std::string(kUIBridgeFile));
  ASSERT_TRUE(port);
  const std::string prefix = fmt::format("url http://127.0.0.1:{}/?k=", *port);
  const auto at = log.find(prefix);
  ASSERT_NE(at, std::string::npos) << log;
  // Takes what lies between the prefix and the end of its line. With the prefix at 200, 30
  // characters long, and the line feed at 294, that is 294 - 200 - 30 = 64.
  const std::string token = log.substr(at + prefix.size(), log.find('\n', at) - at - prefix.size());
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  // The blank line arises because the beacon's answer ends in a line feed of its own and
  // appendLine adds another.
  EXPECT_NE(log.find("exchange 302\nbeacon true\n\ndone true\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("box "), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(run.errorFile()));
  EXPECT_TRUE(fs::exists(run.dir / "data" / "MarvessaVA" / "TAVIKTracker" / "Logs" / "TAVIKTracker-install-health.json"));
}

TEST(Main, EveryFatalPathShowsItsSentenceAndWritesTheErrorFile) {
  struct Case {
    const char* name;
    std::function<void(MainRun&)> change;
    std::string message;  // the box's text and the file's first part
    bool errorFile = true;
    bool windowStarted = false;
  };
  // Each message is the complete text of the box. Without an executable path there is no known
  // folder to write to, so that case alone expects no error file.
  const Case cases[] = {
      {"no executable path",
       [](MainRun& r) { r.executableError = base::Error::New("readlink /proc/self/exe: no such file"); },
       "TAVIKTracker could not determine its installation folder:\r\n\r\nreadlink /proc/self/exe: no such file",
       false},
      {"plain HTTP without development mode", [](MainRun& r) { r.env["TAVIKTRACKER_API_URL"] = " http://127.0.0.1:9/a "; },
       "TAVIKTracker could not start:\r\n\r\nTAVIKTracker requires HTTPS; plain HTTP is allowed only in development "
       "mode"},
      {"built-in front end unusable",
       [](MainRun& r) {
         r.builtIn = localui::MakeMemoryFileSet({{"frontend/dist/index.html", "<p>no application script</p>"}});
         // A good "ui" folder does not stand in for it.
         for (const char* name : {"index.html", "app.js", "styles.css", "http-bridge.js", "ui-helpers.mjs",
                                  "dispatch-beta11.mjs", "live-map.mjs", "interaction-state.mjs",
                                  "network-prefile.mjs", "tavik-theme.css"}) {
           (void)base::WriteFile(r.install / "ui" / name, "<script src=app.js>window.x = 1;</script>");
         }
         (void)base::WriteFile(r.install / "ui" / "app.js", "export const app = true;");
       },
       "TAVIKTracker frontend is missing:\r\n\r\ninvalid argument"},
      {"window could not start",
       [](MainRun& r) { r.window = base::Fail("gtk_init_check failed: no display for the window"); },
       "TAVIKTracker embedded interface could not start:\r\n\r\ngtk_init_check failed: no display for the window",
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MainRun run;
    c.change(run);
    run.run();
    const std::string log = run.log();
    // The box's caption is the fatal sentence without the error. Cutting at the first colon works
    // as long as no sentence contains one itself.
    const std::string sentence = c.message.substr(0, c.message.find(':'));
    EXPECT_NE(log.find("box " + sentence + "\n" + c.message + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("window ") != std::string::npos, c.windowStarted) << log;
    // A window that failed is reported once everything is stopped.
    if (c.windowStarted) {
      EXPECT_NE(log.find(c.message + "\nbridge stopped\n"), std::string::npos) << log;
    }
    if (c.errorFile) {
      EXPECT_EQ(base::ReadFileCapped(run.errorFile(), 1 << 20), c.message + "\r\n");
      EXPECT_EQ(modeOf(run.errorFile()), 0600u);
    } else {
      EXPECT_FALSE(fs::exists(run.errorFile()));
    }
  }
}

// Every file below the folder, relative, with its content.
std::map<std::string, std::string> filesBelow(const fs::path& folder) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // The error_code forms do not throw: a missing folder gives an empty map, and an error while
  // walking ends the loop.
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Folders are recorded too, so a start that only created an empty folder would also show up as
    // a difference.
    out[fs::relative(it->path(), folder).string()] =
        it->is_regular_file() ? base::ReadFileCapped(it->path(), 1 << 20) : "<folder>";
  }
  return out;
}

TEST(Main, ASecondStartSaysSoAndTouchesNothing) {
  MainRun run;
  run.env["TAVIKTRACKER_API_URL"] = "http://127.0.0.1:9/api/nvacars/v1";
  run.env["TAVIKTRACKER_ALLOW_HTTP"] = "1";
  const fs::path folder = run.dir / "data" / "MarvessaVA" / "TAVIKTracker";
  // What a running tracker leaves in the folder: its kept port and queues.
  ASSERT_TRUE(KeepPort(folder / std::string(kUIBridgeFile), 1));
  ASSERT_TRUE(base::WriteFile(folder / "Offline" / "pending-events.json", "[\n  {\"session_id\": \"s\"}\n]"));
  ASSERT_TRUE(base::WriteFile(folder / "Offline" / "flight-recovery.json", "{}"));
  // The lock belongs to this opening of the file, not to the process. The child opens the file
  // again for itself and is therefore refused, even though it was forked from the holder.
  auto first = LockInstance(folder / std::string(kInstanceLockFile));
  ASSERT_TRUE(first) << first.error().Text();
  // Taken after the lock, so the lock file is already part of the picture and only the child's
  // changes can make a difference.
  const auto before = filesBelow(run.dir / "data");

  run.run();
  const std::string log = run.log();
  // Compares the whole log: any window, callback or bridge line from the second start would fail
  // it.
  EXPECT_EQ(log, "box TAVIKTracker\nTAVIKTracker is already running.\n");
  EXPECT_EQ(filesBelow(run.dir / "data"), before);
  EXPECT_FALSE(fs::exists(run.errorFile()));

  // Once the first one is gone, the next start runs.
  first->reset();
  run.run();
  // The same log is appended to, so the window line now follows the first run's message; hence the
  // leading line feed.
  EXPECT_NE(run.log().find("\nwindow TAVIKTracker"), std::string::npos) << run.log();
}

TEST(Main, TheLockGoesWithAKilledProcess) {
  support::TempDir dir{"tracker-lock"};
  const fs::path file = dir / "sub" / "tracker.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // held is never destroyed, because the process is killed while it pauses. The release seen
    // later is therefore the system's work and not the destructor's.
    auto held = LockInstance(file);
    char c = held ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // until killed
    ::_exit(1);
  }
  char c = 0;
  // Blocks until the child has tried for the lock. Without this the parent could take it first and
  // the next check would prove nothing.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = LockInstance(file);
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), base::kUnavailable)) << busy.error().Text();

  ::kill(child, SIGKILL);
  // The wait has to come before the next attempt: kill only sends the signal, and the lock goes
  // when the system closes the dead process's descriptors.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  auto again = LockInstance(file);
  EXPECT_TRUE(again) << again.error().Text();
  // The file itself stays behind after the kill, and its mere presence does not block a new start.
  EXPECT_EQ(modeOf(file), 0600u);
}

}  // namespace
}  // namespace tracker
