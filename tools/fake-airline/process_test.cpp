// The fake-airline program started as a process, as scripts and tests of
// other programs start it.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http_client.h"
#include "base/json.h"

extern char** environ;

namespace {

// A child with its standard input, output and error on pipes.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;

  ~Child() {
    for (int fd : {in, out, err}) {
      if (fd >= 0) close(fd);
    }
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Waits for the child to end and gives its exit code (-1 on time-out).
  int wait(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

  // Reads from fd until a line end or the limit; the line without its end.
  static std::optional<std::string> readLine(int fd, std::chrono::milliseconds limit) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char c;
      if (read(fd, &c, 1) != 1) return std::nullopt;
      if (c == '\n') return line;
      line += c;
    }
    return std::nullopt;
  }
};

std::unique_ptr<Child> start(std::vector<std::string> args) {
  auto child = std::make_unique<Child>();
  int in[2], out[2], err[2];
  if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
    posix_spawn_file_actions_addclose(&actions, fd);
  args.insert(args.begin(), FAKE_AIRLINE_PROGRAM);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&child->pid, FAKE_AIRLINE_PROGRAM, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  child->in = in[1];
  child->out = out[0];
  child->err = err[0];
  if (rc != 0) child->pid = -1;
  return child;
}

base::Result<base::HttpClientResponse> request(const std::string& method, const std::string& url,
                                               const std::string& body = "") {
  base::HttpClient http;
  base::HttpClientRequest r{.method = method, .url = url};
  r.headers.Add("Accept", "application/json");
  if (!body.empty()) r.headers.Add("Content-Type", "application/json");
  r.body = body;
  return http.Do(base::Context::Background(), r);
}

TEST(FakeAirlineProcess, PrintsItsPortFirstServesAndStopsOnSIGTERM) {
  auto child = start({"--port", "0", "--password", "secret-pw", "--token", "script-token"});
  ASSERT_TRUE(child && child->pid > 0);
  auto first = Child::readLine(child->out, std::chrono::seconds(10));
  ASSERT_TRUE(first.has_value()) << "no first line";
  ASSERT_THAT(*first, ::testing::MatchesRegex("listening on 127\\.0\\.0\\.1:[0-9]+"));
  const std::string origin = "http://" + first->substr(std::string("listening on ").size());
  auto second = Child::readLine(child->out, std::chrono::seconds(2));
  EXPECT_EQ(second, "base URL " + origin + "/api/nvacars/v1");

  // The options reached the service: the password and the static token.
  auto login = request("POST", origin + "/api/nvacars/v1/auth/login",
                       R"({"email":"pilot@marvessa.example","password":"secret-pw","remember_me":false})");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
  base::HttpClient http;
  base::HttpClientRequest radio{.method = "GET", .url = origin + "/api/nvacars/v1/radio"};
  radio.headers.Add("Authorization", "Bearer script-token");
  auto r = http.Do(base::Context::Background(), radio);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // Faults scripted over HTTP, as another process does it.
  auto added =
      request("POST", origin + "/__fake/faults", R"({"route": "/radio", "steps": [{"status": 503}]})");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200);
  r = http.Do(base::Context::Background(), radio);
  EXPECT_EQ(r->status, 503);
  auto state = request("GET", origin + "/__fake/state");
  ASSERT_TRUE(state);
  auto parsed = base::json::Parse(state->body);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE((*parsed)["sessions"].is_array());

  ASSERT_EQ(kill(child->pid, SIGTERM), 0);
  EXPECT_EQ(child->wait(std::chrono::seconds(10)), 0);
}

TEST(FakeAirlineProcess, EndsWhenItsInputClosesOnRequest) {
  auto child = start({"--exit-on-stdin-eof"});
  ASSERT_TRUE(child && child->pid > 0);
  ASSERT_TRUE(Child::readLine(child->out, std::chrono::seconds(10)).has_value());
  close(child->in);
  child->in = -1;
  EXPECT_EQ(child->wait(std::chrono::seconds(10)), 0);
}

TEST(FakeAirlineProcess, BadOptionsEndWithCodeTwoAndASentence) {
  auto child = start({"--port", "99999"});
  ASSERT_TRUE(child && child->pid > 0);
  EXPECT_EQ(child->wait(std::chrono::seconds(10)), 2);
  auto line = Child::readLine(child->err, std::chrono::seconds(2));
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(*line, ::testing::HasSubstr("--port"));
}

}  // namespace
