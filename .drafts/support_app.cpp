/*
 * Builds a support package from a single snapshot of the app state. The state is cloned under a
 * shared lock, turned into JSON texts and written out with no lock held, and the result is then
 * recorded and published under the exclusive lock. A failure on the way returns early and leaves
 * the state as it was.
 */
namespace {

// A list the state holds as empty is written as null.
template <typename T>
std::string listOrNull(const std::vector<T>& items) {
  if (items.empty()) return "null";
  base::json::Value list = base::json::Value::array();
  for (const T& item : items) list.push_back(item);
  return base::json::DumpIndented(list, 2);
}

}  // namespace

base::Result<std::filesystem::path> App::GenerateSupportPackage() {
  ViewState copy;
  {
    std::shared_lock lock(mu);
    copy = cloneState(state);
  }
  ASSIGN_OR_RETURN(const std::filesystem::path home, supportHomeFolder(environment));
  const std::filesystem::path path =
      supportPackageFolder(home) / supportPackageFileName(clock.Now().Local());

  supportPackageSources sources;
  sources.state = base::json::DumpIndented(base::json::Value(copy), 2);
  sources.recentFailures = listOrNull(copy.Diagnostics.RecentFailures);
  sources.events = listOrNull(copy.Events);
  // Without an outbox the field keeps its default. An outbox with an empty snapshot gives an empty
  // array, not the "null" of listOrNull.
  if (eventOutbox) {
    base::json::Value list = base::json::Value::array();
    for (const flight::Event& e : eventOutbox->Snapshot()) list.push_back(e);
    sources.pendingEvents = base::json::DumpIndented(list, 2);
  }
  if (telemetryOutbox) sources.pendingTelemetry = encodeTelemetryQueue(telemetryOutbox->Snapshot());
  if (const auto data = brand::PersistentUserDataBase(environment)) sources.logsFolder = brand::DataPath(*data, "Logs");
  sources.tempFolder = supportTempFolder(environment);
  RETURN_IF_ERROR(writeSupportPackage(path, supportPackageEntries(sources)));

  // Taken after the file is written, so the packaged state does not show this package's own path
  // or status.
  std::unique_lock lock(mu);
  state.Diagnostics.SupportPackagePath = path.string();
  state.Status = "Support package created: " + path.string();
  state.StatusLevel = "success";
  publishLocked();
  return path;
}
