// The App object: construction, the publish step, the status routines and a
// few small operations and functions every other file of the core uses.

#include "desktop/app.h"

#include "desktop/error_journal.h"
#include "desktop/health.h"
#include "desktop/owed_cancellations.h"
#include "desktop/presence.h"
#include "desktop/sync_retry.h"

#include <cctype>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/client.h"
#include "base/files.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"
#include "brand/brand.h"
#include "sim/detect.h"
#include "sim/msfs/msfs.h"
#include "sim/xplane/xplane.h"
#include "update/client.h"
#include "winnotify/notify.h"

namespace desktop {

ConnectorFactory SystemConnectorFactory() {
  return [](const sim::Kind& kind) -> std::unique_ptr<sim::Connector> {
    if (kind == sim::kMSFS) return msfs::New();
    if (kind == sim::kXPlane) return xplane::New();
    return nullptr;
  };
}

std::string UpdateManifestURL(std::string_view baseURL) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  return std::string(baseURL) + "/update/windows";
}

bool AllowsPlainHTTP(std::string_view baseURL) {
  return base::StartsWith(base::ToLowerASCII(base::TrimSpace(baseURL)), "http://");
}

Dependencies ProductionDependencies(std::shared_ptr<APIService> service, std::string baseURL,
                                    std::shared_ptr<const CredentialStore> store) {
  Dependencies d;
  d.api = std::move(service);
  d.clock = &base::SystemClock();
  d.environment = brand::ProcessEnvironment();
  d.connector = SystemConnectorFactory();
  d.detect = [](std::string_view mode) { return sim::DetectSimulator(mode); };
  d.notify = [](std::string_view title, std::string_view text) { return winnotify::Show(title, text); };
  d.launchProcess = [](const std::filesystem::path& program,
                       const std::vector<std::string>& arguments) -> base::Status {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    TAVIK_RETURN_IF_ERROR(base::SpawnDetached(program.string(), argv));
    return base::Ok();
  };
  d.executablePath = [] { return base::ExecutablePath(); };
  d.credentials = store ? std::move(store) : std::make_shared<credentials::SystemStore>(credentials::NewStore());
  d.remoteCredential = std::make_shared<credentials::SystemStore>(
      credentials::NewNamedStore(std::string(credentials::kRemoteSimulatorTarget)));

  d.updates = MakeUpdateService(update::NewClient(UpdateManifestURL(baseURL), AllowsPlainHTTP(baseURL)));
  d.baseURL = std::move(baseURL);
  return d;
}

std::unique_ptr<App> NewApp(Dependencies deps) { return std::unique_ptr<App>(new App(std::move(deps))); }

std::unique_ptr<App> NewAppWithCredentialStore(std::shared_ptr<APIService> service, std::string baseURL,
                                               std::shared_ptr<const CredentialStore> store) {
  return NewApp(ProductionDependencies(std::move(service), std::move(baseURL), std::move(store)));
}

App::App(Dependencies deps)
    : clock_(deps.clock ? *deps.clock : base::SystemClock()),
      timings_(deps.timings),
      environment_(std::move(deps.environment)),
      api_(std::move(deps.api)),
      connector_(std::move(deps.connector)),
      detect_(std::move(deps.detect)),
      updates_(std::move(deps.updates)),
      executablePath_(std::move(deps.executablePath)),
      launchProcess_(std::move(deps.launchProcess)),
      notify_(std::move(deps.notify)),
      session_(std::move(deps.credentials)),
      discord_(std::move(deps.discord)),
      settings_(offlineDataPath(kWindowPreferencesFile), offlineDataPath(kRemoteSimulatorFile),
                std::move(deps.remoteCredential)),
      autoStart_(std::move(deps.autoStartWait)),
      owedCancellationsPath_(offlineDataPath(kOwedCancellationsFile)),
      unresumable_(offlineDataPath(kUnresumableFlightsFile)),
      recovery_(offlineDataPath(kFlightRecoveryFile), clock_, deps.files,
                [this](const base::Status& result) { noteOfflineWrite(kFlightRecoveryFile, result); }),
      journal_(offlineDataPath(kErrorJournalFileName)),
      handoverWait_(std::move(deps.handoverWait)) {
  // Nobody else sees the App yet; the lock only keeps the guarded-by rule
  // plain for readers of this code and for the race checker.
  base::UniqueLock lock(mu_);

  const bool closeToTray = settings_.LoadCloseToTray();

  // Offline queues: made here, each loading its own file.
  queues_ = std::make_unique<OfflineQueues>(
      offlineDataPath(kEventQueueFileName), offlineDataPath(kTelemetryQueueFileName), clock_, std::move(deps.files),
      [this](std::string_view file, const base::Status& result) { noteOfflineWrite(file, result); });
  recovery_.WatchEventQueue(&queues_->Events());

  state_.Status = std::string(kReadySentence);
  state_.StatusLevel = StatusLevel::kInfo;
  state_.APIURL = deps.baseURL;
  state_.SimulatorMode = std::string(sim::kAuto);
  state_.Phase = flight::Phase::kIdle;
  state_.DiscordPresence = {.Enabled = false,
                            .ShowFlightNumber = true,
                            .ShowRoute = true,
                            .ShowAltitude = true,
                            .ShowPhase = true};
  state_.AutoStartEnabled = true;
  state_.CloseToTrayEnabled = closeToTray;
  state_.AutoTrackStartEnabled = false;
  state_.PauseAtTOD.Enabled = false;
  state_.PauseAtTOD.LeadDistanceNM = 0;
  state_.Notifications = {.Enabled = true,
                          .Simulator = true,
                          .FlightStart = true,
                          .Connectivity = true,
                          .FlightComplete = true,
                          .Updates = true,
                          .Warnings = true};
  state_.Diagnostics.APIStatus = "Unknown";

  // The network bridge counts as switched on only with its address and key.
  settings_.LoadBridgeLocked(state_.RemoteSimulator);

  // Flight recovery: the saved record is read here, once; it stays offered
  // until RecoverFlight takes it, even when the file goes.
  // A damaged record goes aside at once, before a new flight's record
  // could replace it.
  const RecoveryFile::StartRead savedFlight = recovery_.LoadLocked();
  // A flight whose cancellation was under way when the program ended is not
  // offered again: its cancellation is still owed and will be sent.
  if (const std::optional<std::string> saved = recovery_.SavedSessionLocked()) {
    for (const OwedCancellation& owed : LoadOwedCancellations(owedCancellationsPath_)) {
      if (owed.SessionID != *saved) continue;
      recovery_.DiscardSavedLocked();
      break;
    }
  }

  // Once the recovery record is known: what no flight can recover any more
  // goes, so that orphaned data does not stay queued, on disk too, for ever.
  PruneOrphanedQueues(&queues_->Events(), &queues_->Telemetry(), clock_.Now(), recovery_.SavedSessionLocked());
  // What was queued for a flight that can no longer be resumed is delivered
  // at the next sign-ins.
  const std::string unresumable = noteUnresumableFlightsLocked(savedFlight.damaged);

  // Failure journal: its entries become "recent_failures" here.
  state_.Diagnostics.RecentFailures = journal_.Load();

  // Files that could not be read, now that the journal can take them.
  for (const auto* damage : {&queues_->Events().LoadDamage(), &queues_->Telemetry().LoadDamage()}) {
    if (!*damage) continue;
    const bool events = (*damage)->FileName == kEventQueueFileName;
    noteDamagedFileLocked(events ? "event-queue-unreadable" : "telemetry-queue-unreadable",
                          fmt::format("The offline queue {} could not be read; {} {} kept.", (*damage)->FileName,
                                      (*damage)->ItemsKept, (*damage)->ItemsKept == 1 ? "item" : "items"),
                          (*damage)->KeptAs);
  }
  if (savedFlight.damaged) {
    std::string sentence = "A saved flight could not be read and cannot be resumed; its queued data is kept.";
    if (!unresumable.empty()) sentence += " " + unresumable;
    noteDamagedFileLocked("recovery-file-unreadable", std::move(sentence), savedFlight.keptAs);
  }
  if (const std::string notices = session_.StartNoticesLocked(); !notices.empty()) {
    state_.Status = notices;
    state_.StatusLevel = StatusLevel::kWarning;
  }

  if (discord_) {
    tasks_.Start([this](std::stop_token) {
      if (auto* client = dynamic_cast<discordrpc::Client*>(discord_.get())) (void)client->Warmup();
      base::UniqueLock lock(mu_);
      publishLocked();
    });
  }
}

App::~App() {
  rootCtx_.Cancel();
  tasks_.StopAndJoin();
  // The writers write what they still owe and tell the App how it went, so
  // they end while everything they tell is still there.
  // The recovery file first: its last record waits for the event queue's
  // file.
  recovery_.Close();
  queues_->Close();
}

void App::noteDamagedFileLocked(std::string_view code, std::string sentence, const std::filesystem::path& keptAs) {
  state_.Diagnostics.DamagedFiles.push_back(
      keptAs.empty() ? sentence + " The damaged file could not be kept aside."
                     : fmt::format("{} The damaged file is kept as {}.", sentence, keptAs.string()));
  appendFailureLocked("recovery", code);
  session_.AddStartNoticeLocked(std::move(sentence));
}

std::filesystem::path OfflineDataPath(const brand::EnvironmentLookup& environment, std::string_view fileName) {
  std::optional<std::filesystem::path> base = brand::PersistentUserDataBase(environment);
  if (!base) return {};
  return brand::DataPath(*base, "Offline", fileName);
}

std::filesystem::path App::offlineDataPath(std::string_view fileName) const {
  return OfflineDataPath(environment_, fileName);
}

void App::publishLocked() {
  state_.Status = brand::DisplayText(state_.Status);
  state_.Recovery = recovery_.OfferLocked(state_);
  noteRecoveryHeldBackLocked();
  queues_->RetryFailedWritesLocked();
  // A failed write (or removal) is tried again; a newer record handed over
  // next folds into the same write.
  recovery_.RetryFailedWriteLocked();
  recovery_.PersistLocked(state_, flightRun_, false);
  if (discord_) {
    ViewState copy = CloneState(state_);
    ApplyDiscordDiagnostics(copy, discord_.get());
    // The presence calls may wait on the Discord client: never under mu_.
    std::optional<discordrpc::Activity> activity = BuildDiscordActivity(flightRun_.StartedAtLocked(), copy);
    const bool show = activity.has_value() && copy.DiscordPresence.Enabled;
    tasks_.Start([service = discord_, activity = std::move(activity), show](std::stop_token) {
      if (show) {
        (void)service->Update(*activity);
      } else {
        (void)service->Clear();
      }
    });
  }
}

ViewState App::copyStateLocked() const {
  ViewState copy = CloneState(state_);
  ApplyDiscordDiagnostics(copy, discord_.get());
  return copy;
}

ViewState App::GetState() const {
  ViewState copy;
  {
    base::SharedLock lock(mu_);
    copy = CloneState(state_);
  }
  ApplyDiscordDiagnostics(copy, discord_.get());
  return copy;
}

void ApplyDiscordDiagnostics(ViewState& copy, const discordrpc::Service* service) {
  const auto* provider = dynamic_cast<const discordrpc::DiagnosticProvider*>(service);
  if (provider == nullptr) return;
  const discordrpc::Diagnostics d = provider->Diagnostics();
  DiagnosticsState& out = copy.Diagnostics;
  out.DiscordApplicationID = d.ApplicationID;
  out.DiscordSDKLoaded = d.SDKLoaded;
  out.DiscordSDKStatus = d.SDKStatus;
  out.DiscordClientStatus = d.SDKStatus;
  out.DiscordPresencePublished = d.Published;
  out.DiscordLastUpdate = d.LastUpdate;
  out.DiscordLastError = d.LastError;
}

StateResult App::fail(std::string sentence, base::Error err) {
  base::UniqueLock lock(mu_);
  state_.Busy = false;
  state_.Status = std::move(sentence);
  state_.StatusLevel = StatusLevel::kError;
  publishLocked();
  return {copyStateLocked(), std::move(err)};
}

void App::noteOfflineWrite(std::string_view file, const base::Status& result) {
  base::UniqueLock lock(mu_);
  const OfflineQueues::WriteHealth health = queues_->NoteWriteLocked(file, result);
  const bool wasFailing = health.wasFailing;
  if (!result && file == kFlightRecoveryFile) recovery_.NoteWriteFailedLocked();
  DiagnosticsState& d = state_.Diagnostics;
  const std::string previousSentence = wasFailing ? d.LocalSaveError : std::string();
  if (health.failing) {
    d.LocalSaveError = queues_->WriteFailureSentenceLocked();
    if (!wasFailing) appendFailureLocked("recovery", "disk-write-failed");
    // Shown at the first failure and whenever the reason changes; the
    // flight loop keeps it on the status line while it lasts.
    if (!wasFailing || d.LocalSaveError != previousSentence) {
      state_.StatusLevel = StatusLevel::kWarning;
      state_.Status = d.LocalSaveError;
    }
  } else if (wasFailing) {
    if (state_.Status == d.LocalSaveError) {
      state_.StatusLevel = StatusLevel::kInfo;
      state_.Status = "Flight data is being saved to disk again.";
    }
    d.LocalSaveError.clear();
  }
}

void App::refreshQueueDiagnosticsLocked() { queues_->RefreshDiagnosticsLocked(state_.Diagnostics); }

void App::recordAPISuccess() { recordAPIOutcome(base::Ok()); }

void App::recordAPIFailure(const base::Error& err) { recordAPIOutcome(base::Fail(err)); }

void App::recordAPIOutcome(const base::Status& outcome) {
  const base::Moment now(clock_.Now().UTC(), clock_.SteadyNow());
  std::optional<ConnectionHealth::Notice> notice;
  {
    base::UniqueLock lock(mu_);
    notice = health_.RecordLocked(state_.Diagnostics, journal_, outcome, now);
    refreshQueueDiagnosticsLocked();
    if (!outcome && api::HTTPStatusCode(outcome.error()) == 401 && state_.Authenticated &&
        !state_.SessionUUID.empty()) {
      // The sign-in ran out during a flight: no outage, and nothing to wait
      // for. The page asks for the sign-in again while the flight goes on
      // and its uploads stay queued; they are sent once it is back.
      state_.Authenticated = false;
      state_.StatusLevel = StatusLevel::kWarning;
      state_.Status = std::string(kSignInExpiredInFlight);
      publishLocked();
    }
  }
  if (notice) notifyCategory("connectivity", notice->title, notice->text);
}

void App::appendFailureLocked(std::string_view component, std::string_view code) {
  journal_.AppendLocked(state_.Diagnostics.RecentFailures, base::Moment(clock_.Now().UTC(), clock_.SteadyNow()),
                        component, code);
}

void App::setStatus(bool busy, std::string sentence, StatusLevel level) {
  base::UniqueLock lock(mu_);
  state_.Busy = busy;
  state_.Status = std::move(sentence);
  state_.StatusLevel = level;
  publishLocked();
}

void App::setBusy(std::string sentence) { setStatus(true, std::move(sentence), StatusLevel::kInfo); }
void App::setInfo(std::string sentence) { setStatus(false, std::move(sentence), StatusLevel::kInfo); }
void App::setWarning(std::string sentence) { setStatus(false, std::move(sentence), StatusLevel::kWarning); }

void App::SetShutdownRequest(std::function<void()> request) {
  base::UniqueLock lock(mu_);
  requestShutdown_ = std::move(request);
}

void App::SetInstallationHealth(const std::filesystem::path& reportPath, const installhealth::Report& report) {
  base::UniqueLock lock(mu_);
  DiagnosticsState& d = state_.Diagnostics;
  if (!report.Healthy) {
    d.InstallationStatus = "Incomplete";
  } else if (!report.Warnings.empty()) {
    d.InstallationStatus = "Healthy with optional components missing";
  } else {
    d.InstallationStatus = "Healthy";
  }
  d.InstallationWarnings = report.Warnings;
  d.InstallationReportPath = reportPath.string();
}

std::string App::GetPublicMapURL() const {
  std::string base;
  {
    base::SharedLock lock(mu_);
    base = state_.APIURL;
  }
  std::string_view url = base::TrimSpace(base);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  const std::string lower = base::ToLowerASCII(url);
  for (std::string_view ending : {std::string_view("/api/nvacars/v1"), std::string_view("/api/nvacars")}) {
    if (base::EndsWith(lower, ending)) {
      url.remove_suffix(ending.size());
      break;
    }
  }
  return std::string(url) + "/nvacars/live";
}

void App::WithStateForTesting(const std::function<void(ViewState&)>& use, bool publish) {
  base::UniqueLock lock(mu_);
  use(state_);
  if (publish) publishLocked();
}

void App::WithFlightRunForTesting(const std::function<void(FlightRun&)>& use) {
  base::UniqueLock lock(mu_);
  use(flightRun_);
}

std::string DisplayName(const api::Pilot& pilot) {
  if (!base::TrimSpace(pilot.DisplayName).empty()) return pilot.DisplayName;
  if (!base::TrimSpace(pilot.Callsign).empty()) return pilot.Callsign;
  return "Pilot";
}

std::string HumanPhase(std::string_view phase) {
  std::string words(phase);
  for (char& c : words) {
    if (c == '_') c = ' ';
  }
  // A letter that follows anything but a letter, digit or underscore starts
  // a word.
  bool wordStart = true;
  for (char& c : words) {
    const auto u = static_cast<unsigned char>(c);
    const bool inWord = u >= 0x80 || std::isalnum(u) || c == '_';
    if (inWord && wordStart && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    wordStart = !inWord;
  }
  std::string out;
  out.reserve(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    out.push_back(words[i]);
    if (words[i] == ' ' && i + 1 < words.size() && words[i + 1] == ' ') ++i;
  }
  return out;
}

std::string HumanPhase(flight::Phase phase) { return HumanPhase(base::EnumText(phase)); }

std::string ParseSimulatorOverride(std::string_view text) {
  const std::string lower = base::ToLowerASCII(base::TrimSpace(text));
  if (lower.find("msfs") != std::string::npos || lower.find("flight simulator") != std::string::npos) {
    return std::string(sim::kMSFS);
  }
  if (lower.find("x-plane") != std::string::npos || lower.find("xplane") != std::string::npos) {
    return std::string(sim::kXPlane);
  }
  return std::string(sim::kAuto);
}

std::string SimulatorDisplayName(std::string_view kind) {
  if (kind == sim::kMSFS) return "Microsoft Flight Simulator";
  if (kind == sim::kXPlane) return "X-Plane";
  return "";
}

const base::Error kInvalidArgument = base::Error::Sentinel("invalid argument");
const base::Error kNotAuthenticated = base::Error::Sentinel("not authenticated");

}  // namespace desktop
