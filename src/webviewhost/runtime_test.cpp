/*
 * Runs NewestVersion over a table of folder listings, and so also checks which names ParseVersion
 * accepts.
 */
#include "webviewhost/runtime.h"

#include <gtest/gtest.h>

namespace webviewhost {
namespace {

TEST(NewestVersion, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"runtime folder listing", {"120.0.2210.91", "121.0.2277.83", "121.0.2277", "canary"}, "121.0.2277.83"},
      {"empty listing", {}, std::nullopt},
      {"no version at all", {"canary", "SetupMetrics", "1.2.3", "1.2.3.4.5", ""}, std::nullopt},
      // Part by part as numbers, not as text.
      {"numeric order", {"9.0.0.0", "10.0.0.0", "2.99.99.99"}, "10.0.0.0"},
      {"later parts decide", {"1.0.0.9", "1.0.0.10", "1.0.0.2"}, "1.0.0.10"},
      // Equal versions: the first listed stays, as it is listed.
      {"first of equals stays", {"1.02.3.4", "1.2.3.4", "01.2.3.4"}, "1.02.3.4"},
      {"empty, signed and spaced parts skipped",
       {"1..2.3", ".1.2.3", "1.2.3.", "+5.0.0.0", "-1.0.0.0", " 4.0.0.0", "4.0.0.0 ", "0.0.0.0"},
       "0.0.0.0"},
      {"a part beyond 64 bits is no version", {"99999999999999999999.0.0.0", "1.0.0.0"}, "1.0.0.0"},
      {"largest 64-bit part", {"18446744073709551615.0.0.0", "1.0.0.0"}, "18446744073709551615.0.0.0"},
  };
  // All rows share one test, so the case's name is printed to tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(NewestVersion(c.names), c.want) << c.name;
}

}  // namespace
}  // namespace webviewhost
