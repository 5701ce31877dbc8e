#include "desktop/health.h"

#include "api/client.h"

namespace desktop {

bool isConnectivityFailure(const base::Error& err) {
  if (const int status = api::HTTPStatusCode(err); status != 0) return status >= 500;
  return !base::Is(err, base::kCanceled);
}

std::string apiFailureStatus(const base::Error& err) {
  const int status = api::HTTPStatusCode(err);
  if (status == 401 || status == 403) return "Online / authentication required";
  if (status == 422) return "Online / request rejected";
  if (status == 429) return "Online / rate limited";
  if (status >= 400 && status <= 499) return "Online / API request failed";
  return "Degraded / retrying";
}

}  // namespace desktop
