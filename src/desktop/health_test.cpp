#include "desktop/health.h"

#include <memory>

#include <gtest/gtest.h>

#include "api/client.h"
#include "desktop/error_journal.h"
#include "desktop/sync_retry.h"

namespace desktop {
namespace {

base::Error httpError(int status) {
  return base::Error::Wrap("POST /acars/events", base::Error::FromDetail(std::make_shared<api::HTTPError>(status, "no")));
}

TEST(FailureKinds, EveryRuleByTable) {
  struct Case {
    const char* name;
    base::Error err;
    bool connectivity;
    const char* status;
    const char* code;
  };
  const Case cases[] = {
      {"transport", base::Error::New("connection refused"), true, "Degraded / retrying", "connection-or-transport"},
      {"deadline", base::Error::Wrap("GET /x", base::kDeadlineExceeded), true, "Degraded / retrying", "timeout"},
      {"canceled", base::Error::Wrap("GET /x", base::kCanceled), false, "Degraded / retrying", "canceled"},
      {"400", httpError(400), false, "Online / API request failed", "http-400"},
      {"401", httpError(401), false, "Online / authentication required", "http-401"},
      {"403", httpError(403), false, "Online / authentication required", "http-403"},
      {"404", httpError(404), false, "Online / API request failed", "http-404"},
      {"418", httpError(418), false, "Online / API request failed", "http-error"},
      {"422", httpError(422), false, "Online / request rejected", "http-422"},
      {"429", httpError(429), false, "Online / rate limited", "http-429"},
      {"499", httpError(499), false, "Online / API request failed", "http-error"},
      {"500", httpError(500), true, "Degraded / retrying", "http-500"},
      {"501", httpError(501), true, "Degraded / retrying", "http-error"},
      {"503", httpError(503), true, "Degraded / retrying", "http-503"},
      {"302", httpError(302), false, "Degraded / retrying", "http-error"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isConnectivityFailure(c.err), c.connectivity) << c.name;
    EXPECT_EQ(apiFailureStatus(c.err), c.status) << c.name;
    EXPECT_EQ(classifySafeFailure(c.err), c.code) << c.name;
  }
  EXPECT_TRUE(isPermanentValidationError(httpError(422)));
  EXPECT_FALSE(isPermanentValidationError(httpError(429)));
  EXPECT_TRUE(isPayloadRateLimited(httpError(429)));
  EXPECT_FALSE(isPayloadRateLimited(base::Error::New("429")));
}

}  // namespace
}  // namespace desktop
