#include "base/net_address.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace base {
namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

Result<HostPort> SplitHostPort(std::string_view text) {
  auto fail = [&](std::string_view why) { return Failf("address {}: {}", text, why); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  HostPort out;
  size_t noOpen = 0, noClose = 0;  // '[' and ']' may not appear from here on
  if (text[0] == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == text.size()) return fail(kMissingPort);
    if (end + 1 != colon) return fail(text[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = std::string(text.substr(1, end - 1));
    noOpen = 1;
    noClose = end + 1;
  } else {
    out.host = std::string(text.substr(0, colon));
    if (out.host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (text.substr(noOpen).find('[') != std::string_view::npos) return fail("unexpected '[' in address");
  if (text.substr(noClose).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  out.port = std::string(text.substr(colon + 1));
  return out;
}

std::optional<IPAddress> IPAddress::Parse(std::string_view text) {
  // inet_pton takes neither zones nor blanks; it needs a terminated copy.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string copy(text);
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, copy.c_str(), v4.data()) == 1) return V4(v4);
  std::array<uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, copy.c_str(), v6.data()) == 1) return V6(v6);
  return std::nullopt;
}

IPAddress IPAddress::V4(std::array<uint8_t, 4> bytes) {
  IPAddress ip;
  std::memcpy(ip.bytes_.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size());
  std::memcpy(ip.bytes_.data() + 12, bytes.data(), 4);
  return ip;
}

IPAddress IPAddress::V6(std::array<uint8_t, 16> bytes) {
  IPAddress ip;
  ip.bytes_ = bytes;
  return ip;
}

bool IPAddress::Is4() const { return std::memcmp(bytes_.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size()) == 0; }

std::array<uint8_t, 4> IPAddress::Bytes4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }

std::string IPAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (Is4()) {
    auto b = Bytes4();
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
  }
  ::inet_ntop(AF_INET6, bytes_.data(), buf, sizeof(buf));
  return buf;
}

}  // namespace base
