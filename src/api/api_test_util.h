// Helpers shared by the unit tests of this module (not part of the library:
// only *_test.cpp files include it).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/client.h"
#include "support/recording_http_peer.h"

namespace api::testing {

inline constexpr std::string_view kBasePath = "/api/nvacars/v1";

// The context of calls that nothing cancels.
inline const base::Context kCtx = base::Context::Background();

// Records the back-off waits instead of sleeping through them.
class WaitRecorder {
 public:
  ClientOptions Options() {
    ClientOptions o;
    o.sleep = [this](const base::Context& ctx, std::chrono::nanoseconds d) -> base::Status {
      {
        std::lock_guard<std::mutex> lock(mu_);
        waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      }
      if (onWait_) onWait_();
      if (auto err = ctx.Err()) return base::Fail(*err);
      return base::Ok();
    };
    return o;
  }
  // Runs during every wait (a test cancels its context here).
  void OnWait(std::function<void()> f) { onWait_ = std::move(f); }
  std::vector<std::chrono::milliseconds> Waits() const {
    std::lock_guard<std::mutex> lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;  // guards waits_
  std::vector<std::chrono::milliseconds> waits_;
  std::function<void()> onWait_;
};

// A development-mode client for the peer's base path, holding token when it
// is not empty.
inline std::unique_ptr<Client> ClientFor(const support::RecordingHttpPeer& peer, WaitRecorder& waits,
                                         std::string_view token = "tok-1") {
  auto client = NewClient(peer.URL(std::string(kBasePath)), true, waits.Options());
  EXPECT_TRUE(client) << client.error().Text();
  if (!client) return nullptr;
  if (!token.empty()) (*client)->SetToken(token);
  return std::move(*client);
}

// Loopback host names: "http://<name>:<port>" + path for a peer, and the
// resolve entries that send each name to 127.0.0.1 at that peer's port.
inline std::string NamedURL(std::string_view name, const support::RecordingHttpPeer& peer,
                            std::string_view path = "") {
  return "http://" + std::string(name) + ":" + std::to_string(peer.Port()) + std::string(path);
}
inline std::vector<std::string> ResolveNames(const support::RecordingHttpPeer& peer,
                                             const std::vector<std::string>& names) {
  std::vector<std::string> entries;
  for (const std::string& name : names) entries.push_back(name + ":" + std::to_string(peer.Port()) + ":127.0.0.1");
  return entries;
}

// A development-mode client whose base address names the peer "airline.localhost";
// "www.airline.localhost", "evilairline.localhost" and "other.localhost" reach
// the same peer, and extra entries more peers.
inline constexpr std::string_view kAirlineHost = "airline.localhost";
inline std::unique_ptr<Client> NamedClientFor(const support::RecordingHttpPeer& peer, WaitRecorder& waits,
                                              std::vector<std::string> extraResolve = {},
                                              std::string_view token = "tok-1") {
  ClientOptions options = waits.Options();
  options.resolveForTesting = ResolveNames(
      peer, {std::string(kAirlineHost), "www.airline.localhost", "evilairline.localhost", "other.localhost"});
  options.resolveForTesting.insert(options.resolveForTesting.end(), extraResolve.begin(), extraResolve.end());
  auto client = NewClient(NamedURL(kAirlineHost, peer, kBasePath), true, std::move(options));
  EXPECT_TRUE(client) << client.error().Text();
  if (!client) return nullptr;
  if (!token.empty()) (*client)->SetToken(token);
  return std::move(*client);
}

inline std::string Target(std::string_view method, std::string_view pathAndQuery) {
  return std::string(method) + " " + std::string(kBasePath) + std::string(pathAndQuery);
}

inline std::string ErrorText(const base::Status& st) { return st ? std::string("<ok>") : st.error().Text(); }
template <typename T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? std::string("<ok>") : r.error().Text();
}

// "http://127.0.0.1:<port>" of a port where nothing listens: bound by the
// system, then closed again.
inline std::string ClosedAddress() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

}  // namespace api::testing
