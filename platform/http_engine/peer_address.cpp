/*
 * Turns a raw socket address into a PeerAddress, and that into text on request. Anything but a
 * complete IPv4 or IPv6 address leaves the peer at its default, which formats as an empty string.
 */
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/http_engine/http_engine.h"

namespace HttpEngine {

PeerAddress PeerAddress::FromSocketAddress(const void* address, std::size_t size) {
  PeerAddress peer;
  if (!address || size < sizeof(sa_family_t)) return peer;
  sa_family_t family;
  // Copied out rather than read through a cast, since the caller's pointer promises neither type
  // nor alignment.
  std::memcpy(&family, static_cast<const char*>(address) + offsetof(sockaddr, sa_family), sizeof(family));
  if (family == AF_INET && size >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof(in));
    peer.family_ = 4;
    peer.port_ = ntohs(in.sin_port);
    // The address stays in network byte order, as inet_ntop expects it; only the port is
    // converted.
    std::memcpy(peer.bytes_, &in.sin_addr, sizeof(in.sin_addr));
  } else if (family == AF_INET6 && size >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof(in6));
    peer.family_ = 6;
    peer.port_ = ntohs(in6.sin6_port);
    peer.scope_ = in6.sin6_scope_id;
    std::memcpy(peer.bytes_, &in6.sin6_addr, sizeof(in6.sin6_addr));
  }
  return peer;
}

std::string PeerAddress::ToString() const {
  if (family_ == 0) return std::string();
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = {};
  if (!::inet_ntop(family_ == 4 ? AF_INET : AF_INET6, bytes_, text, INET6_ADDRSTRLEN)) return std::string();
  std::string result(text);
  if (family_ == 6 && scope_ != 0) {
    char name[IF_NAMESIZE] = {};
    result += '%';
    // An index without an interface name is printed as a number.
    result += ::if_indextoname(scope_, name) ? std::string(name) : std::to_string(scope_);
  }
  result += ':';
  result += std::to_string(port_);
  return result;
}

}  // namespace HttpEngine
