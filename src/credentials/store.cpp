#include "credentials/store.h"

#include "base/text.h"

namespace credentials {

const base::Error kNotFound = base::Error::Sentinel("saved credential not found", base::kNotFound);
const base::Error kUnsupported =
    base::Error::Sentinel("secure credential storage is unsupported on this platform", base::kUnsupported);

SystemStore NewStore() { return SystemStore(std::string(kRememberMeTarget)); }

SystemStore NewNamedStore(std::string target) { return SystemStore(std::move(target)); }

base::Result<std::string> SystemStore::Load() const {
  TAVIK_ASSIGN_OR_RETURN(std::optional<std::string> raw, detail::readSecret(target_));
  if (!raw) return base::Fail(kNotFound);
  std::string_view secret = base::TrimSpace(*raw);
  if (secret.empty()) return base::Fail(kNotFound);
  return std::string(secret);
}

base::Status SystemStore::Save(std::string_view secret) const {
  std::string_view trimmed = base::TrimSpace(secret);
  // The same words for every target: the pilot only ever saves tokens and keys
  // through the program.
  if (trimmed.empty()) return base::Fail("cannot save an empty TAVIKTracker token");
  // Refused here, before the bus sees any of it.
  if (trimmed.size() > kMaxSecretBytes) {
    return base::Failf("cannot save a TAVIKTracker token of {} bytes: at most {} bytes fit", trimmed.size(),
                       kMaxSecretBytes);
  }
  return detail::writeSecret(target_, trimmed);
}

base::Status SystemStore::Delete() const { return detail::deleteSecret(target_); }

}  // namespace credentials
