// Network address texts in the forms Go's net package reads them: "host:port"
// splitting and IP address parsing.
//
// Thread safety: pure functions and a plain value type.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // may be empty ("host:")
};

// Go's net.SplitHostPort: "host:port", "[v6]:port". Fails with
// "address <text>: missing port in address", "...: too many colons in
// address" and the bracket errors Go gives.
Result<HostPort> SplitHostPort(std::string_view text);

// An IPv4 or IPv6 address. An IPv4 address written as IPv4-mapped IPv6
// ("::ffff:10.0.0.1") counts as IPv4.
class IPAddress {
 public:
  // Dotted IPv4 or RFC 4291 IPv6 text; nullopt for anything else, an IPv6
  // zone suffix ("fe80::1%eth0") included.
  static std::optional<IPAddress> Parse(std::string_view text);
  static IPAddress V4(std::array<uint8_t, 4> bytes);
  static IPAddress V6(std::array<uint8_t, 16> bytes);

  // True for IPv4, also when written as IPv4-mapped IPv6.
  bool Is4() const;
  // The four bytes of an IPv4 address (Is4()).
  std::array<uint8_t, 4> Bytes4() const;
  // The sixteen bytes, IPv4 in its mapped form.
  const std::array<uint8_t, 16>& Bytes16() const { return bytes_; }
  // "10.0.0.1" for IPv4 (mapped ones too), else the IPv6 text.
  std::string String() const;

  friend bool operator==(const IPAddress&, const IPAddress&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace base
