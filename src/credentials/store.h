// The credential store: one secret text per target, kept by the platform's
// secure store for the signed-in user (the Secret Service here). The store
// never shows, logs or returns a secret except to its caller through Load.
//
// Thread safety: a store holds nothing but its target and may be used from
// any thread; concurrent calls on one target are ordered only by the platform
// store (the last write wins).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace credentials {

// Load found no usable secret: "saved credential not found"; also a
// base::kNotFound.
extern const base::Error kNotFound;
// The platform has no secure store to keep secrets in: "secure credential
// storage is unsupported on this platform". Callers treat it like a missing
// secret when they read and ignore it when they save. Also a
// base::kUnsupported.
extern const base::Error kUnsupported;

// The targets in use.
inline constexpr std::string_view kRememberMeTarget = "MarvessaVA.TAVIKTracker.RememberMe";
inline constexpr std::string_view kRemoteSimulatorTarget = "MarvessaVA.TAVIKTracker.RememberMe.RemoteSimulator";
// The user name the credentials are kept under.
inline constexpr std::string_view kUserName = "Marvessa VA Pilot";
// The longest secret Save takes (after trimming), far above any token or key.
// A message of 64 MiB makes the session bus drop the connection, and GLib then
// ends the process.
inline constexpr size_t kMaxSecretBytes = 64 * 1024;

class Store {
 public:
  virtual ~Store() = default;
  // Removes the secret; a secret that does not exist counts as removed.
  virtual base::Status Delete() const = 0;
  // The secret with surrounding white space removed; kNotFound when there
  // is none or it is blank.
  virtual base::Result<std::string> Load() const = 0;
  // Stores the secret with surrounding white space removed, replacing an
  // older one; a blank secret, or one longer than kMaxSecretBytes, is refused
  // and leaves the older one in place.
  virtual base::Status Save(std::string_view secret) const = 0;
};

// The platform store for one target: a plain value, copied freely, holding
// no handle and no cache.
class SystemStore final : public Store {
 public:
  explicit SystemStore(std::string target) : target_(std::move(target)) {}
  const std::string& Target() const { return target_; }

  base::Status Delete() const override;
  base::Result<std::string> Load() const override;
  base::Status Save(std::string_view secret) const override;

 private:
  std::string target_;
};

// The store of the remembered sign-in token.
SystemStore NewStore();
// A store bound to another target (the bridge pairing key's).
SystemStore NewNamedStore(std::string target);

namespace detail {
// The platform layer: raw bytes by target. ReadSecret gives nullopt when the
// target holds nothing.
base::Result<std::optional<std::string>> readSecret(const std::string& target);
base::Status writeSecret(const std::string& target, std::string_view secret);
base::Status deleteSecret(const std::string& target);
}  // namespace detail

}  // namespace credentials
