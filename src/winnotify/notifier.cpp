/*
 * Decides which window carries the tray icon and sends notifications through it. Attach and Detach
 * move the icon under changeMu_, while Show only copies window_ under mu_ and then calls the
 * backend. The first Show with something to say sets up a fallback carrier, unless an Attach with
 * valid arguments has already used up fallbackOnce_. Texts pass through FitField before they reach
 * the backend.
 */
#include "winnotify/notifier.h"

#include "base/text.h"
#include "brand/brand.h"
#include "brand/names.h"

namespace winnotify {
namespace {

// Code units of one UTF-8 sequence in UTF-16 (the text is valid UTF-8).
size_t utf16Units(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }
// Bytes in one character, told from its lead byte: 0xC3 gives 2, 0xE2 gives 3, 0xF0 gives 4.
// FitField steps over whole sequences, so a continuation byte is not passed in.
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::string FitField(std::string_view text, size_t fieldUnits) {
  std::string_view trimmed = base::TrimSpace(text);
  if (size_t nul = trimmed.find('\0'); nul != std::string_view::npos) trimmed = trimmed.substr(0, nul);
  const std::string valid = base::ToValidUTF8(trimmed);
  // Without the test for 0, the unsigned subtraction would wrap to a huge limit and nothing would
  // be cut.
  const size_t limit = fieldUnits == 0 ? 0 : fieldUnits - 1;
  size_t units = 0, i = 0;
  while (i < valid.size()) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    // With a limit of 63 and 61 units used, a four-byte character brings the count to 63 and fits;
    // with 62 used it would make 64, so the loop stops before it.
    if (units + utf16Units(lead) > limit) break;
    units += utf16Units(lead);
    i += sequenceLength(lead);
  }
  return valid.substr(0, i);
}

Notifier::Notifier(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

base::Status Notifier::Attach(WindowHandle window, const std::string& icon) {
  if (window == nullptr || icon.empty()) return base::Fail("invalid ACARS tray window or icon");
  // After this no fallback carrier is made; one being made now is waited for.
  std::call_once(fallbackOnce_, [] {});

  std::lock_guard change(changeMu_);
  WindowHandle old = nullptr;
  {
    std::lock_guard lock(mu_);
    if (window_ == window) return base::Ok();
    old = window_;
    // Cleared before the platform calls, so a failing AddIcon leaves no carrier, and a Show in the
    // meantime reads null instead of the old window.
    window_ = nullptr;
    icon_.clear();
  }
  if (old != nullptr) backend_->RemoveIcon(old);
  TAVIK_RETURN_IF_ERROR(backend_->AddIcon(window, icon, FitField(kTip, kTipField)));
  std::lock_guard lock(mu_);
  window_ = window;
  icon_ = icon;
  return base::Ok();
}

void Notifier::Detach() {
  std::lock_guard change(changeMu_);
  WindowHandle old = nullptr;
  {
    std::lock_guard lock(mu_);
    old = window_;
    window_ = nullptr;
    icon_.clear();
  }
  if (old != nullptr) backend_->RemoveIcon(old);
}

base::Status Notifier::SetMenu(WindowHandle window, MenuHandle menu, MenuHandle secondaryItem) {
  // Held so that the icon cannot move or go while the menu is put in.
  std::lock_guard change(changeMu_);
  {
    std::lock_guard lock(mu_);
    if (window == nullptr || window_ != window) return base::Fail("no ACARS tray icon for this window");
  }
  return backend_->SetIconMenu(window, menu, secondaryItem);
}

std::optional<base::Error> Notifier::fallbackSetup() {
  auto window = backend_->CreateFallbackWindow();
  if (!window) return base::Error::Wrap("notification window creation failed", window.error());
  std::optional<std::string> icon = backend_->LoadIconFile(backend_->ProgramFolder() / brand::kIconFileName);
  if (!icon) icon = backend_->StandardIcon();
  if (!icon) return base::Error::New(std::string(backend_->SystemName()) + " has no notification icon available");
  if (auto st = backend_->AddIcon(*window, *icon, FitField(kTip, kTipField)); !st) return st.error();
  backend_->SetIconVersion(*window);
  // The carrier is recorded only after its icon was added; an earlier return leaves window_ null.
  std::lock_guard lock(mu_);
  window_ = *window;
  icon_ = *icon;
  return std::nullopt;
}

base::Status Notifier::Show(std::string_view title, std::string_view text) {
  const std::string shownTitle = brand::DisplayText(title);
  const std::string shownText = brand::DisplayText(text);
  if (base::TrimSpace(shownTitle).empty() || base::TrimSpace(shownText).empty()) return base::Ok();

  // Concurrent callers wait here until the set-up has ended, so fallbackError_ can be read below
  // without a lock. When Attach used up the guard, the set-up does not run and fallbackError_
  // stays empty.
  std::call_once(fallbackOnce_, [this] { fallbackError_ = fallbackSetup(); });
  if (fallbackError_) return base::Fail(*fallbackError_);

  WindowHandle window;
  {
    std::lock_guard lock(mu_);
    window = window_;
  }
  // Outside the lock: showing may wait on the notification service, and
  // Attach on the GTK thread must not wait for that.
  return backend_->ShowBalloon(window, FitField(shownTitle, kTitleField), FitField(shownText, kTextField));
}

WindowHandle Notifier::CarrierForTesting() {
  std::lock_guard lock(mu_);
  return window_;
}

Notifier& ProcessNotifier() {
  // Made on first use; C++ makes this initialisation run once even when several threads arrive
  // together.
  static Notifier notifier(MakePlatformBackend());
  return notifier;
}

base::Status Attach(WindowHandle window, const std::string& icon) { return ProcessNotifier().Attach(window, icon); }
void Detach() { ProcessNotifier().Detach(); }
base::Status SetMenu(WindowHandle window, MenuHandle menu, MenuHandle secondaryItem) {
  return ProcessNotifier().SetMenu(window, menu, secondaryItem);
}
base::Status Show(std::string_view title, std::string_view text) { return ProcessNotifier().Show(title, text); }

}  // namespace winnotify
