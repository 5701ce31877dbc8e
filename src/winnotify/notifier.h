// The portable logic behind notify.h (the carrier rule, the fallback set-up,
// the text limits) over a small platform backend, so that it can be tested
// with a fake one.
//
// Thread safety: Notifier is safe to use from any thread, with the platform
// rules of notify.h on top.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "winnotify/notify.h"

namespace winnotify {

// Field sizes in UTF-16 code units, terminator included.
inline constexpr size_t kTipField = 128;
inline constexpr size_t kTitleField = 64;
inline constexpr size_t kTextField = 256;

// The icon's tool tip.
inline constexpr std::string_view kTip = "TAVIKTracker - Marvessa VA";

// The text as a field of fieldUnits UTF-16 code units holds it: surrounding
// white space removed, cut at a NUL character, invalid UTF-8 repaired, and
// cut after fieldUnits - 1 code units without splitting a character (a
// surrogate pair stays whole or goes whole).
std::string FitField(std::string_view text, size_t fieldUnits);

// What the platform does for the notifier. The notifier calls it with its
// texts already fitted.
class Backend {
 public:
  virtual ~Backend() = default;
  // The platform's name, as the pilot reads it ("Linux").
  virtual std::string_view SystemName() const = 0;
  // Adds the icon, with its tip, for the window.
  virtual base::Status AddIcon(WindowHandle window, const std::string& icon, const std::string& tip) = 0;
  // Removes the window's icon; failures do not matter.
  virtual void RemoveIcon(WindowHandle window) = 0;
  // Shows a notification from the icon that window carries; a null window
  // (nothing carries the icon) fails.
  virtual base::Status ShowBalloon(WindowHandle window, const std::string& title, const std::string& text) = 0;
  // Makes the hidden fallback carrier, with a thread and loop of its own
  // that last until the process ends.
  virtual base::Result<WindowHandle> CreateFallbackWindow() = 0;
  // The icon from this file, or nullopt when it cannot be loaded.
  virtual std::optional<std::string> LoadIconFile(const std::filesystem::path& path) = 0;
  // The system's standard application icon, or nullopt.
  virtual std::optional<std::string> StandardIcon() = 0;
  // Gives the window's icon its menu and secondary-activation item.
  virtual base::Status SetIconMenu(WindowHandle window, MenuHandle menu, MenuHandle secondaryItem) {
    (void)window, (void)menu, (void)secondaryItem;
    return base::Fail("the tray icon has no menu on this platform");
  }
  // Asks for the platform's current icon behaviour; the result is ignored.
  virtual void SetIconVersion(WindowHandle window) { (void)window; }
  // The folder of the program's executable, where its icon file lies.
  virtual std::filesystem::path ProgramFolder() = 0;
};

// The platform's backend (libnotify and libayatana-appindicator3 here).
std::shared_ptr<Backend> MakePlatformBackend();

class Notifier {
 public:
  explicit Notifier(std::shared_ptr<Backend> backend);

  base::Status Attach(WindowHandle window, const std::string& icon);
  void Detach();
  base::Status SetMenu(WindowHandle window, MenuHandle menu, MenuHandle secondaryItem);
  base::Status Show(std::string_view title, std::string_view text);

  // The window that carries the icon now, or null.
  WindowHandle CarrierForTesting();

 private:
  std::optional<base::Error> fallbackSetup();

  const std::shared_ptr<Backend> backend_;

  // Serialises Attach and Detach, which are held across the platform calls
  // that change the icon (never taken by Show).
  std::mutex changeMu_;
  std::mutex mu_;  // guards window_ and icon_
  WindowHandle window_ = nullptr;
  std::string icon_;

  // The fallback set-up runs at most once; Attach uses the guard up so that
  // none is made afterwards. Its outcome is final.
  std::once_flag fallbackOnce_;
  std::optional<base::Error> fallbackError_;  // written inside fallbackOnce_
};

// The process's notifier, over the platform backend; notify.h's functions
// use it.
Notifier& ProcessNotifier();

}  // namespace winnotify
