// Interfaces and the host name on Linux.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <ctime>

#include "bridge_program.h"

namespace bridgeprogram {

std::vector<InterfaceAddress> ListInterfaceAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // The list has one node per address, so an interface with several addresses appears several
  // times under the same name.
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    InterfaceAddress entry;
    entry.interface = a->ifa_name != nullptr ? a->ifa_name : "";
    entry.up = (a->ifa_flags & IFF_UP) != 0;
    entry.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // An interface may come without an address. It is still listed, with address left unset, and
    // PrivateAddresses skips it.
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      entry.address = base::IPAddress::V4(b);
    } else if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      entry.address = base::IPAddress::V6(b);
    }
    out.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return out;
}

namespace detail {

std::string hostName() {
  // Zero-filled and passed one byte short, so even a name that is cut off ends in a zero.
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return "";
  return name.data();
}

}  // namespace detail
}  // namespace bridgeprogram
