/*
 * Checks PeerAddress from both ends: socket addresses built from text must format back to the same
 * text with the port, and unusable input must give an empty peer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "platform/http_engine/http_engine.h"

namespace {

using HttpEngine::PeerAddress;

PeerAddress V4(const char* text, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  EXPECT_EQ(::inet_pton(AF_INET, text, &in.sin_addr), 1);
  return PeerAddress::FromSocketAddress(&in, sizeof(in));
}

// The default scope of 0 stands for no scope, so the text then has no "%" part.
PeerAddress V6(const char* text, std::uint16_t port, std::uint32_t scope = 0) {
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  in6.sin6_scope_id = scope;
  EXPECT_EQ(::inet_pton(AF_INET6, text, &in6.sin6_addr), 1);
  return PeerAddress::FromSocketAddress(&in6, sizeof(in6));
}

TEST(PeerAddressTest, FormatsTheAddressAndPortOnRequest) {
  // IPv6 texts have no brackets, so the port is what follows the last colon: "2001:db8::2:1:80" is
  // port 80. An IPv4-mapped address keeps its IPv6 form.
  const struct {
    PeerAddress peer;
    std::string text;
  } cases[] = {
      {V4("127.0.0.1", 54321), "127.0.0.1:54321"},
      {V4("10.20.30.40", 0), "10.20.30.40:0"},
      {V4("255.255.255.255", 65535), "255.255.255.255:65535"},
      {V6("::1", 8443), "::1:8443"},
      {V6("2001:db8::2:1", 80), "2001:db8::2:1:80"},
      {V6("::ffff:192.0.2.7", 1234), "::ffff:192.0.2.7:1234"},
      {V6("fe80::1", 22, 999999), "fe80::1%999999:22"},  // a scope with no interface of that index
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.peer.Empty()) << c.text;
    EXPECT_EQ(c.peer.ToString(), c.text);
  }
}

TEST(PeerAddressTest, AnythingButAnInternetAddressIsEmpty) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  sockaddr local{};
  local.sa_family = AF_UNIX;
  // In turn: no address, a family that is not IP, an IPv4 address one byte short, and a size too
  // small to hold even the family.
  const struct {
    const void* address;
    std::size_t size;
  } cases[] = {{nullptr, 0}, {&local, sizeof(local)}, {&in, sizeof(in) - 1}, {&in, 1}};
  for (const auto& c : cases) {
    const PeerAddress peer = PeerAddress::FromSocketAddress(c.address, c.size);
    EXPECT_TRUE(peer.Empty());
    EXPECT_EQ(peer.ToString(), "");
  }
  EXPECT_EQ(PeerAddress().ToString(), "");
}

}  // namespace
