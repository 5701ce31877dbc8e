// The sign-in session as the core keeps it beside the view state: the
// store of the remembered sign-in token, a generation that tells a restore
// of the remembered sign-in that a sign-in or sign-out overtook it, what the
// pilot is to be told after the next sign-in, and the last schedule search
// (for its next pages). The App owns one; its sign-in operations and the
// flight lists use it.
//
// Thread safety: none of its own. Members whose names end in Locked run
// with the App's lock held (for writing when they change something); the
// token store's members touch only the store, and the App serialises its
// writes with the sign-in state they belong to (a lock taken before its
// own).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/error.h"
#include "desktop/services.h"
#include "desktop/state.h"

namespace desktop {

class SignInSession {
 public:
  // The remembered token lives in tokenStore (none: nothing is remembered).
  explicit SignInSession(std::shared_ptr<const CredentialStore> tokenStore);
  SignInSession(const SignInSession&) = delete;
  SignInSession& operator=(const SignInSession&) = delete;

  // The remembered token; fails with credentials::kNotFound when none is
  // kept, credentials::kUnsupported without a store, or the store's error.
  base::Result<std::string> LoadToken() const;
  // Remembers token; false when there is no store or it refused.
  bool SaveToken(std::string_view token) const;
  // Forgets the remembered token (errors ignored: nothing is kept then).
  void ForgetToken() const;

  // A sign-in or sign-out changes who is signed in: a restore begun before
  // drops its result.
  void BeginChangeLocked() { ++generation_; }
  uint64_t GenerationLocked() const { return generation_; }
  // Whether a restore begun at generation was overtaken: a pilot is signed
  // in, or a sign-in or sign-out came since.
  bool OvertakenLocked(uint64_t generation, const ViewState& state) const;
  // The signed-out session: a change, and no last search.
  void SignedOutLocked();

  // Adds a sentence for the next sign-in (a damaged file found at start, a
  // cancellation still owed).
  void AddStartNoticeLocked(std::string sentence) { startNotices_.push_back(std::move(sentence)); }
  // The start notices as one sentence, "" without any.
  std::string StartNoticesLocked() const;
  // Appends the start notices to the status sentence (level "warning") and
  // forgets them; without notices the state stays as it is.
  void TellStartNoticesLocked(ViewState& state);

  // The last schedule search request, for paging.
  const api::FlightSearchRequest& LastSearchLocked() const { return lastSearch_; }
  void SetLastSearchLocked(const api::FlightSearchRequest& request) { lastSearch_ = request; }

 private:
  const std::shared_ptr<const CredentialStore> tokenStore_;
  uint64_t generation_ = 0;
  std::vector<std::string> startNotices_;
  api::FlightSearchRequest lastSearch_;
};

}  // namespace desktop
