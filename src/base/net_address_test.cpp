#include "base/net_address.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(NetAddressTest, SplitHostPortAsGo) {
  struct Case {
    std::string_view in;
    std::string_view host, port, error;
  };
  const Case cases[] = {
      {":49777", "", "49777", ""},
      {"0.0.0.0:50000", "0.0.0.0", "50000", ""},
      {"[::1]:5", "::1", "5", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {"host:", "host", "", ""},
      {"0.0.0.0", "", "", "address 0.0.0.0: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:5", "", "", "address [::1]x:5: missing port in address"},
      {"[::1]:5:6", "", "", "address [::1]:5:6: too many colons in address"},
      {"[::1:5", "", "", "address [::1:5: missing ']' in address"},
      {"a[b:5", "", "", "address a[b:5: unexpected '[' in address"},
      {"a]b:5", "", "", "address a]b:5: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto got = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(got->host, c.host) << c.in;
      EXPECT_EQ(got->port, c.port) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

TEST(NetAddressTest, ParsesIPv4AndIPv6Only) {
  struct Case {
    std::string_view in;
    bool ok, is4;
    std::string_view text;
  };
  const Case cases[] = {
      {"192.168.1.1", true, true, "192.168.1.1"},
      {"::ffff:192.168.1.1", true, true, "192.168.1.1"},
      {"::1", true, false, "::1"},
      {"FD00::0001", true, false, "fd00::1"},
      {"fe80::1%eth0", false, false, ""},
      {"1.2.3", false, false, ""},
      {"1.2.3.256", false, false, ""},
      {"01.2.3.4", false, false, ""},
      {" 1.2.3.4", false, false, ""},
      {"garbage", false, false, ""},
      {"", false, false, ""},
  };
  for (const auto& c : cases) {
    auto ip = IPAddress::Parse(c.in);
    ASSERT_EQ(ip.has_value(), c.ok) << c.in;
    if (!ip) continue;
    EXPECT_EQ(ip->Is4(), c.is4) << c.in;
    EXPECT_EQ(ip->String(), c.text) << c.in;
  }
}

}  // namespace
}  // namespace base
