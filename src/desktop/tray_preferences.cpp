// The close-to-tray choice and its file "window-preferences.json".

#include "desktop/app.h"

#include "base/files.h"
#include "base/json_fields.h"

namespace desktop {
namespace {

// Larger files are not read: the choice then counts as on.
constexpr size_t kMaxWindowPreferencesBytes = 16384;

TAVIK_JSON_FIELDS(WindowPreferences) { v("close_to_tray", r.CloseToTray); }

}  // namespace

TAVIK_JSON_RECORD(WindowPreferences)

bool LoadWindowPreferences(const std::filesystem::path& path) {
  if (path.empty()) return true;
  auto prefs = base::json::Decode<WindowPreferences>(base::ReadFileCapped(path, kMaxWindowPreferencesBytes));
  if (!prefs) return true;
  return prefs->CloseToTray;
}

base::Status SaveWindowPreferences(const std::filesystem::path& path, bool on) {
  if (path.empty()) return base::Fail(kInvalidArgument);
  return base::WriteFileAtomic(path, base::json::Encode(WindowPreferences{.CloseToTray = on}));
}

ViewState App::SetCloseToTrayEnabled(bool on) {
  // One change at a time, so the file and the state end with the same choice.
  std::lock_guard write(preferencesWriteMu_);
  ViewState copy;
  {
    base::UniqueLock lock(mu_);
    state_.CloseToTrayEnabled = on;
    publishLocked();
    copy = copyStateLocked();
  }
  const base::Status saved = settingsFiles().SaveCloseToTray(on);
  if (saved) return copy;
  base::UniqueLock lock(mu_);
  state_.Status = "Could not save close-to-tray preference: " + saved.error().Text();
  state_.StatusLevel = StatusLevel::kWarning;
  publishLocked();
  return copyStateLocked();
}

}  // namespace desktop
