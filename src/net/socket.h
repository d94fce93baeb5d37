// A small TCP socket layer: plain blocking TCP sockets, interruptible stream
// sockets whose blocking sends and receives another thread can wake
// (Interrupt), a registry of the live interruptible sockets, host-name
// resolution with a NetBIOS fallback, and a connection method that connects
// directly.
//
// Interruptible sockets are non-blocking underneath: a send or receive that
// would block waits in poll() on the socket and on a self-pipe ("stopper")
// per direction. Interrupt sets a request on both stoppers and writes a byte
// into each pipe; the waiting call sees the request and gives up. A socket
// whose send or receive failed is broken: waiting threads are woken and
// later sends that would block give up at once.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/non_copyable.h"

namespace Common {
class Event;
}

namespace Network {

inline constexpr std::uint32_t kErrorStopperPipe = 0x3042E;
inline constexpr std::uint32_t kErrorStopperPoll = 0x3042F;
inline constexpr std::uint32_t kErrorConnect = 0x3043D;

// The owner of a descriptor given up by a socket; closes it unless released.
class SocketDescriptor : public Common::NonCopyable {
 public:
  virtual ~SocketDescriptor() = default;
  virtual bool IsValid() const = 0;
  virtual int Get() const = 0;
  // Returns the descriptor and forgets it.
  virtual int Release() = 0;
  virtual std::int64_t Get64() const = 0;
};

// The owner of one descriptor (-1: none).
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  virtual ~Socket();
  // Closes a held descriptor.
  virtual void Close();
  int Descriptor() const { return fd_; }

 protected:
  int fd_;
};

class StreamSocket {
 public:
  virtual ~StreamSocket() = default;
  virtual bool SetNoDelay(bool on) = 0;
  virtual bool SetKeepAlive() = 0;
  // True when every byte of the three buffers went out.
  virtual bool Send(const void* data1, std::size_t size1, const void* data2 = nullptr, std::size_t size2 = 0,
                    const void* data3 = nullptr, std::size_t size3 = 0) = 0;
  // Fills the first buffer, then the second; returns the byte count. Without
  // `partial` it waits until both are full or the peer closed.
  virtual std::size_t Receive(void* data1, std::size_t size1, void* data2, std::size_t size2, bool partial) = 0;
  // Wakes a thread blocked in Send or Receive; false when not supported.
  virtual bool Interrupt() = 0;
  // Shuts the sending side down.
  virtual void Shutdown() = 0;
  // Moves the descriptor into `descriptor`; `kind` receives the socket type.
  virtual void Detach(std::vector<std::uint8_t>& kind, std::unique_ptr<SocketDescriptor>& descriptor) = 0;
  virtual Socket* GetSocket() = 0;
  // 0 plain TCP, 2 interruptible.
  virtual int GetType() const = 0;
};

class InterruptibleSocket : public StreamSocket {};

// A socket over a connected descriptor, which it takes over (also on
// failure). Throws 0x3042E when a stopper pipe cannot be made.
std::unique_ptr<InterruptibleSocket> CreateInterruptibleSocket(int fd);

// The live interruptible sockets.
std::size_t GetLiveSocketCount();
// Manual-reset event, signalled while no interruptible socket lives.
Common::Event& GetNoLiveSocketEvent();

class ConnectionEstablishmentMethod {
 public:
  // A connected interruptible socket in `socket`, or 0x3043D.
  virtual Common::Error ConnectTo(const sockaddr* address, socklen_t length, std::uint32_t timeoutMs,
                                  std::unique_ptr<StreamSocket>& socket) = 0;
  virtual Common::Error ConnectTo(const char* host, std::uint16_t port, std::uint32_t timeoutMs,
                                  std::unique_ptr<StreamSocket>& socket) = 0;
  virtual ~ConnectionEstablishmentMethod() = default;
};

std::unique_ptr<ConnectionEstablishmentMethod> CreateDirectConnection();

struct SocketAddress {
  static constexpr std::size_t kMaxSize = 110;  // the size of a local-socket address
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Fills `addresses` (emptied first) for `host`. Family AF_UNIX gives one local
// address whose path is `host` (at most 107 bytes). Otherwise getaddrinfo;
// when it fails and `noNetbios` is false, the NetBIOS name of `host`. False
// when nothing was found.
bool ResolveAddresses(std::vector<SocketAddress>& addresses, const char* host, int family, int socketType, int protocol,
                      std::uint16_t port, bool noNetbios);
// The path of a local address, or the numeric host (its name with `names`).
bool AddressToText(const sockaddr* address, socklen_t length, char* out, std::size_t size, bool names);

}  // namespace Network
