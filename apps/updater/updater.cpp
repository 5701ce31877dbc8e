#include "updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/os_error.h"
#include "base/text.h"
#include "brand/brand.h"
#include "brand/names.h"
#include "update/handover.h"
#include "update/install.h"
#include "update/package_identity.h"

namespace updater {
namespace fs = std::filesystem;

namespace {

const std::string kProduct(brand::kProductName);

// The log: created or emptied at each run (0600); one line per message,
// "<local RFC 3339 time> <message>" and CR LF. A log that cannot be opened
// is simply not written.
class Log {
 public:
  Log(const fs::path& path, const base::Clock& clock) : clock_(clock) {
    (void)base::EnsureDirectory(path.parent_path());
    fd_ = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ >= 0) (void)::fchmod(fd_, 0600);  // an older log keeps no looser mode
  }
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Line(std::string_view message) {
    if (fd_ < 0) return;
    base::Time now = clock_.Now().Local();
    now = base::Time::FromUnix(now.Unix()).WithOffset(now.OffsetSeconds());  // whole seconds
    std::string line = now.FormatRFC3339() + " " + std::string(message) + "\r\n";
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  const base::Clock& clock_;
  int fd_ = -1;
};

// Every box the updater shows reports a failure.
void Box(const Services& services, std::string_view title, std::string_view text) {
  services.showBox(brand::DisplayText(title), brand::DisplayText(text), messagebox::Icon::kError);
}

// The identity error as the pilot reads it: rewritten, except the name of
// another airline's program, which must stay what the archive holds.
std::string IdentityText(const base::Error& err) {
  if (const auto* foreign = err.As<update::ForeignExecutableError>()) {
    return brand::DisplayText(update::ForeignExecutableError::kPrefix) + foreign->Name();
  }
  return brand::DisplayText(err.Text());
}

// The last element of the restart flag, split on both separators.
base::Result<std::string> RestartName(std::string_view restart) {
  size_t cut = restart.find_last_of("/\\");
  std::string name(cut == std::string_view::npos ? restart : restart.substr(cut + 1));
  if (name.empty() || name == "." || name == "..") {
    return base::Failf("no program to restart in {}", base::Quote(restart));
  }
  return name;
}

// The temporary hand-over folder goes with everything in it only when it is
// the one the desktop program made for this package: a real folder (no
// link), named as such folders are, holding the package. Anything else could
// be a folder of the pilot's, so only the package goes.
void CleanUp(const Flags& flags) {
  std::error_code ec;
  fs::path package = fs::absolute(flags.package, ec).lexically_normal();
  if (!flags.cleanupDir.empty()) {
    fs::path dir = fs::absolute(flags.cleanupDir, ec).lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    struct stat st {};
    bool realFolder = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (realFolder && dir.filename().string().starts_with(update::kUpdateFolderPrefix) &&
        package.parent_path() == dir) {
      fs::remove_all(dir, ec);
      return;
    }
  }
  fs::remove(package, ec);
}

}  // namespace

void DefineFlags(base::FlagSet& set, Flags* flags) {
  set.StringVar(&flags->package, "package", "", "verified update ZIP");
  set.StringVar(&flags->expectedVersion, "expected-version", "", "manifest release version");
  set.StringVar(&flags->targetDir, "target-dir", "", kProduct + " install directory");
  set.StringVar(&flags->restart, "restart", std::string(brand::Names().trackerExecutable),
                "application executable to restart");
  set.IntVar(&flags->parentPid, "parent-pid", 0, kProduct + " process id to wait for");
  set.StringVar(&flags->cleanupDir, "cleanup-dir", "", "temporary update directory to remove");
  // Kept for command lines that carry it: this platform never starts an
  // elevated copy, so nothing passes it and it changes nothing here.
  set.BoolVar(&flags->elevated, "elevated", false, "internal flag set after UAC elevation");
}

void Run(const Flags& flags, const Services& services) {
  const std::string updaterTitle = kProduct + " Updater";
  if (flags.package.empty() || flags.targetDir.empty()) {
    Box(services, updaterTitle, "--package and --target-dir are required");
    return;
  }
  if (auto identity = update::ValidatePackageIdentity(flags.package, flags.expectedVersion); !identity) {
    services.showBox(brand::DisplayText(kProduct + " update rejected"), IdentityText(identity.error()),
                     messagebox::Icon::kError);
    return;
  }
  std::error_code ec;
  fs::path target = fs::absolute(flags.targetDir, ec);
  if (ec) {
    Box(services, updaterTitle, fmt::format("absolute {}: {}", flags.targetDir, ec.message()));
    return;
  }
  auto relaunched = services.relaunchElevatedIfNeeded(target, flags.elevated);
  if (!relaunched) {
    Box(services, kProduct + " update needs permission", relaunched.error().Text());
    return;
  }
  if (*relaunched) return;

  Log log(services.logPath, *services.clock);
  if (flags.parentPid > 0) {
    log.Line(fmt::format("waiting for {} PID {}", brand::Names().trackerExecutable, flags.parentPid));
    if (auto waited = services.waitForPID(flags.parentPid, services.waitTimeout); !waited) {
      log.Line("wait failed: " + waited.error().Text());
      Box(services, kProduct + " update could not start", waited.error().Text());
      return;
    }
  }
  log.Line(fmt::format("installing package {} into {}", flags.package, target.string()));
  if (auto installed = update::InstallPackage(flags.package, target); !installed) {
    log.Line("installation failed and rollback was attempted: " + installed.error().Text());
    Box(services, kProduct + " update failed", installed.error().Text());
    return;
  }
  log.Line("installation completed");
  CleanUp(flags);

  base::Status started = base::Ok();
  fs::path program;
  if (auto name = RestartName(flags.restart); !name) {
    started = base::Fail(name.error());
  } else {
    program = target / *name;
    started = services.restartApplication(program);
  }
  if (!started) {
    log.Line("restart failed: " + started.error().Text());
    Box(services, kProduct + " was updated but could not restart", started.error().Text());
    return;
  }
  log.Line("restarted " + program.string());
}

int Main(std::span<const std::string> arguments, const Services& services) {
  base::FlagSet set{std::string(brand::Names().updaterExecutable)};
  Flags flags;
  DefineFlags(set, &flags);
  if (auto parsed = set.Parse(arguments); !parsed) return base::FlagExitCode(parsed.error());
  Run(flags, services);
  return 0;
}

fs::path updaterLogPath(const brand::EnvironmentLookup& env) {
  return brand::DataPath(brand::UserDataBase(env), "Logs") / std::string(update::kUpdaterLogFileName);
}

bool canWriteDirectory(const fs::path& folder) {
  fs::path probe = folder / fmt::format(".{}-write-test-{}.tmp", kProduct, ::getpid());
  int fd = ::open(probe.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

}  // namespace updater
