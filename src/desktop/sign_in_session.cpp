/*
 * Keeps a sign-in restore from applying a stale result and hands over the token and the start
 * notices. A restore notes the generation first; a change raises it, so the later comparison
 * fails.
 */
#include "desktop/sign_in_session.h"

#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace desktop {

SignInSession::SignInSession(std::shared_ptr<const CredentialStore> tokenStore) : tokenStore_(std::move(tokenStore)) {}

base::Result<std::string> SignInSession::LoadToken() const {
  if (!tokenStore_) return base::Fail(credentials::kUnsupported);
  return tokenStore_->Load();
}

bool SignInSession::SaveToken(std::string_view token) const {
  return tokenStore_ && static_cast<bool>(tokenStore_->Save(token));
}

void SignInSession::ForgetToken() const {
  if (tokenStore_) (void)tokenStore_->Delete();
}

bool SignInSession::OvertakenLocked(uint64_t generation, const ViewState& state) const {
  // A restore begun at generation 4 is overtaken once a sign-out makes it 5, even with nobody
  // signed in.
  return state.Authenticated || generation_ != generation;
}

void SignInSession::SignedOutLocked() {
  ++generation_;
  lastSearch_ = api::FlightSearchRequest{};
}

std::string SignInSession::StartNoticesLocked() const { return fmt::format("{}", fmt::join(startNotices_, " ")); }

void SignInSession::TellStartNoticesLocked(ViewState& state) {
  // Otherwise an empty list would still raise the level to warning.
  if (startNotices_.empty()) return;
  state.Status += " " + StartNoticesLocked();
  state.StatusLevel = StatusLevel::kWarning;
  startNotices_.clear();
}

}  // namespace desktop
