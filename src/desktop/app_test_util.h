// Test helpers for the application core: an in-memory credential store and a
// world of fakes (a private data folder, a fake clock, stores, detection)
// from which tests make an App.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/store.h"
#include "desktop/app.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace desktop::testing {

// A credential store in memory that can be told to fail.
class MemoryStore final : public CredentialStore {
 public:
  base::Status Delete() const override {
    std::lock_guard lock(mu_);
    secret_.reset();
    return base::Ok();
  }
  base::Result<std::string> Load() const override {
    std::lock_guard lock(mu_);
    if (loadError_) return base::Fail(*loadError_);
    if (!secret_) return base::Fail(credentials::kNotFound);
    return *secret_;
  }
  base::Status Save(std::string_view secret) const override {
    std::lock_guard lock(mu_);
    if (saveError_) return base::Fail(*saveError_);
    secret_ = std::string(secret);
    return base::Ok();
  }

  void FailLoads(base::Error err) {
    std::lock_guard lock(mu_);
    loadError_ = std::move(err);
  }
  void FailSaves(base::Error err) {
    std::lock_guard lock(mu_);
    saveError_ = std::move(err);
  }
  std::optional<std::string> Secret() const {
    std::lock_guard lock(mu_);
    return secret_;
  }

 private:
  mutable std::mutex mu_;  // guards the fields below
  mutable std::optional<std::string> secret_;
  std::optional<base::Error> loadError_;
  std::optional<base::Error> saveError_;
};

// Whether the App's flight loop runs (its cancel function is set).
inline bool LoopRunning(App& app) {
  bool running = false;
  app.WithFlightRunForTesting([&](FlightRun& r) { running = r.LoopRunningLocked(); });
  return running;
}

// Whether the App holds a flight's phase machine.
inline bool FlightSet(App& app) {
  bool set = false;
  app.WithFlightRunForTesting([&](FlightRun& r) { set = r.MachineLocked() != nullptr; });
  return set;
}

// Shows a status line as an operation leaves it (busy or not, the sentence
// at level), published.
inline void ShowStatus(App& app, bool busy, std::string sentence, StatusLevel level = StatusLevel::kInfo) {
  app.WithStateForTesting(
      [&](ViewState& s) {
        s.Busy = busy;
        s.Status = std::move(sentence);
        s.StatusLevel = level;
      },
      true);
}

// Whether a flight counts as active (a loop running, a session open or a
// phase other than idle and canceled), as the operations that refuse during
// a flight see it.
inline bool FlightActive(App& app) {
  const ViewState state = app.GetState();
  bool active = false;
  app.WithFlightRunForTesting([&](FlightRun& r) { active = r.ActiveLocked(state); });
  return active;
}

inline constexpr std::string_view kBaseURL = "https://airline.test/api/nvacars/v1";

// Fakes for everything an App reaches; Deps() wires them.
struct World {
  support::TempDir dir{"desktop"};
  support::FakeClock clock;
  std::shared_ptr<MemoryStore> token = std::make_shared<MemoryStore>();
  std::shared_ptr<MemoryStore> pairing = std::make_shared<MemoryStore>();
  // What detection reports for this computer.
  std::shared_ptr<std::string> detected = std::make_shared<std::string>("auto");
  // False: the per-user folder is unknown and nothing is kept on disk.
  bool dataFolder = true;

  Dependencies Deps(std::string baseURL = std::string(kBaseURL)) const {
    Dependencies d;
    d.baseURL = std::move(baseURL);
    d.clock = &clock;
    d.timings.remoteTestTimeout = std::chrono::seconds(10);
    d.timings.remoteRefreshTimeout = std::chrono::seconds(10);
    if (dataFolder) {
      std::string data = dir.Path().string();
      d.environment = [data](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return data;
        return std::nullopt;
      };
    }
    d.detect = [detected = detected](std::string_view) { return *detected; };
    d.credentials = token;
    d.remoteCredential = pairing;
    return d;
  }
  std::unique_ptr<App> NewApp() const { return desktop::NewApp(Deps()); }

  std::filesystem::path Offline(std::string_view name) const {
    return dir.Path() / "MarvessaVA" / "TAVIKTracker" / "Offline" / name;
  }
};

}  // namespace desktop::testing
