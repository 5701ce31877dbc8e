// What the App is made with: the core's time limits and intervals (Timings)
// and everything it needs from the outside world (Dependencies). NewApp takes
// them; tests shrink the timings and put fakes in the services.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "brand/user_folder.h"
#include "desktop/offline_queues.h"
#include "desktop/services.h"
#include "discordrpc/client.h"
#include "remotesim/protocol.h"
#include "sim/sim.h"

namespace desktop {

// Makes a telemetry source for a simulator kind, or nullptr.
using ConnectorFactory = std::function<std::unique_ptr<sim::Connector>(const sim::Kind& kind)>;

// A new unconnected SimConnect source for "msfs", a new X-Plane source for
// "xplane", nullptr for any other kind.
ConnectorFactory SystemConnectorFactory();

// The flight loop's waits between tries; tests shrink them.
struct FlightLoopTimings {
  // Between two rounds of the wait for a simulator.
  std::chrono::nanoseconds simulatorRetry = std::chrono::seconds(2);
  // Between two reads of the X-Plane first-sample check.
  std::chrono::nanoseconds firstSampleRetry = std::chrono::milliseconds(350);
  // After a failed read.
  std::chrono::nanoseconds readFailureRetry = std::chrono::milliseconds(500);
  // How long the bridge may hold one telemetry request for a newer sample.
  std::chrono::milliseconds bridgeTelemetryWait{remotesim::kClientWaitMs};
};

// Time limits and intervals of the core, grouped so that tests can shrink
// them.
struct Timings {
  FlightLoopTimings flightLoop;
  // Network bridge: the probe of an explicit test, and of a status refresh.
  std::chrono::nanoseconds remoteTestTimeout = std::chrono::seconds(4);
  std::chrono::nanoseconds remoteRefreshTimeout = std::chrono::milliseconds(1800);
  // Offline queues: the limit of one upload, the background upload and the
  // manual retry.
  std::chrono::nanoseconds eventSendTimeout = std::chrono::seconds(6);
  std::chrono::nanoseconds telemetrySendTimeout = std::chrono::seconds(12);
  std::chrono::nanoseconds backgroundFlushTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds retrySyncTimeout = std::chrono::seconds(45);
  // The longest an event upload waits for the recovery record that holds
  // its events to be on disk.
  std::chrono::nanoseconds recoveryWriteAhead = std::chrono::seconds(5);
  // Planning and map data: the limit of each call to the web service.
  std::chrono::nanoseconds simBriefTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds runwaysTimeout = std::chrono::seconds(25);
  std::chrono::nanoseconds radioTimeout = std::chrono::seconds(8);
  std::chrono::nanoseconds logbookTimeout = std::chrono::seconds(20);
  std::chrono::nanoseconds dispatchWeatherTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds liveMapTimeout = std::chrono::seconds(8);  // the flights, and one flight's track
  std::chrono::nanoseconds mapCapabilitiesTimeout = std::chrono::seconds(7);
  std::chrono::nanoseconds flightReplayTimeout = std::chrono::seconds(15);
  std::chrono::nanoseconds vatsimControllersTimeout = std::chrono::seconds(12);
  // How long a map tile waits for a free slot of the tile gate, and then
  // the limit of its fetch (which starts after the wait).
  std::chrono::nanoseconds mapTileSlotWait = std::chrono::seconds(35);
  std::chrono::nanoseconds mapTileTimeout = std::chrono::seconds(25);
  // The bid auto-start check's interval, and the wait before a failed pause
  // at top of descent is tried again.
  std::chrono::nanoseconds autoStartInterval = std::chrono::seconds(10);
  std::chrono::nanoseconds todPauseRetry = std::chrono::seconds(30);
  // How long Shutdown waits for an update installation under way to end its
  // download and remove its temporary folder before it removes the folder
  // itself.
  std::chrono::nanoseconds handoverCleanupWait = std::chrono::seconds(5);
};

// Everything the App needs from the outside world. Empty functions and null
// services take the production defaults in NewAppWithCredentialStore; NewApp
// uses exactly what it is given (an empty function then does nothing and a
// null service counts as missing).
struct Dependencies {
  std::shared_ptr<APIService> api;
  std::string baseURL;  // as start-up passes it
  const base::Clock* clock = nullptr;  // the system clock when null
  Timings timings;
  // Where the per-user folders are (the offline folder is below it).
  brand::EnvironmentLookup environment;
  ConnectorFactory connector;
  // Resolves "auto" (or another mode) to the simulator running here.
  std::function<sim::Kind(std::string_view mode)> detect;
  // Shows a tray notification.
  std::function<base::Status(std::string_view title, std::string_view text)> notify;
  // Starts a program with the arguments, without waiting for it.
  std::function<base::Status(const std::filesystem::path& program, const std::vector<std::string>& arguments)>
      launchProcess;
  // The wait between the hand-over to the updater and the stop request;
  // ctx.SleepFor when empty.
  std::function<base::Status(const base::Context& ctx, std::chrono::nanoseconds wait)> handoverWait;
  // The wait between two bid auto-start checks; ctx.SleepFor when empty.
  std::function<base::Status(const base::Context& ctx, std::chrono::nanoseconds wait)> autoStartWait;
  // The running program's full path.
  std::function<base::Result<std::filesystem::path>()> executablePath;
  // The remembered sign-in token and the network bridge's pairing key.
  std::shared_ptr<const CredentialStore> credentials;
  std::shared_ptr<const CredentialStore> remoteCredential;
  std::shared_ptr<UpdateService> updates;
  // Never set in this build.
  std::shared_ptr<discordrpc::Service> discord;
  // The offline files' writes; the real file system unless a test says
  // otherwise.
  OfflineFiles files;
};

}  // namespace desktop
