/*
 * Opens stream connections, resolves and prints addresses, and moves data over sockets whose waits
 * another thread can end. DirectConnection connects with a short-lived blocking TCPSocket,
 * detaches its descriptor and passes it to CreateInterruptibleSocket. The resulting socket is
 * non-blocking: Send and Receive try the system call first and, when it would block, wait in
 * poll() on the descriptor together with a self-pipe. It has separate pipes for reading and
 * writing, so both directions can wait at the same time. A process-wide registry counts the live
 * interruptible sockets and signals an event when none is left.
 */
#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "common/event.h"
#include "common/message_catalog.h"
#include "common/mutex.h"
#include "common/safe_assert.h"
#include "common/safe_close.h"
#include "common/trace.h"
#include "common/utf8.h"
#include "platform/smb/smb.h"

namespace Network {

namespace {

constexpr std::uint32_t kSocketFacility = 3;

// Reads the flags first and changes a single bit, so that the other status flags of the descriptor
// survive.
bool SetBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool SetOption(int fd, int level, int name, int value) {
  return fd >= 0 && ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The descriptors of the live interruptible sockets; its event is signalled
// while the set is empty.
class SocketRegistry {
 public:
  void Register(const InterruptibleSocket* socket) {
    Common::MutexLock lock(mutex_);
    // The event changes only when the set goes from empty to filled, and back in Unregister. Both
    // happen under the mutex, so the event and the set cannot drift apart.
    if (sockets_.empty()) empty_.Reset();
    sockets_.insert(socket);
  }
  void Unregister(const InterruptibleSocket* socket) {
    Common::MutexLock lock(mutex_);
    // erase() returns 0 for a socket that is not in the set, and the event is then left alone.
    if (sockets_.erase(socket) && sockets_.empty()) empty_.Set();
  }
  std::size_t Count() {
    Common::MutexLock lock(mutex_);
    return sockets_.size();
  }
  Common::Event& Empty() { return empty_; }

 private:
  Common::Mutex mutex_;
  std::set<const InterruptibleSocket*> sockets_ GUARDED_BY(mutex_);
  Common::Event empty_{true, true};
};

SocketRegistry& Registry() {
  static SocketRegistry registry;
  return registry;
}

// Owns a detached descriptor and closes it on destruction unless Release() has handed it on.
class SocketDescriptorDefault final : public SocketDescriptor {
 public:
  explicit SocketDescriptorDefault(int fd) : fd_(fd) {}
  ~SocketDescriptorDefault() override {
    if (fd_ >= 0) SafeClose(fd_);
  }
  bool IsValid() const override { return fd_ >= 0; }
  int Get() const override { return fd_; }
  int Release() override {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  std::int64_t Get64() const override { return fd_; }

 private:
  int fd_;
};

// The operations that plain and interruptible sockets share.
template <typename Interface>
class SocketBase : public Socket, public Interface {
 public:
  using Socket::Socket;
  bool SetNoDelay(bool on) override { return SetOption(fd_, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0); }
  bool SetKeepAlive() override { return SetOption(fd_, SOL_SOCKET, SO_KEEPALIVE, 1); }
  void Shutdown() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  // Hands the descriptor over together with one byte that tells the type of socket. fd_ becomes -1
  // afterwards, so closing or destroying this object no longer touches the connection.
  void Detach(std::vector<std::uint8_t>& kind, std::unique_ptr<SocketDescriptor>& descriptor) override {
    kind.assign(1, static_cast<std::uint8_t>(this->GetType()));
    descriptor = std::make_unique<SocketDescriptorDefault>(fd_);
    fd_ = -1;
  }
  Socket* GetSocket() override { return this; }
};

class TCPSocket final : public SocketBase<StreamSocket> {
 public:
  TCPSocket(const sockaddr* address, socklen_t length, std::uint32_t timeoutMs) { Connect(address, length, timeoutMs); }

  // Tries the resolved addresses in order and keeps the first that connects. The timeout applies
  // to each attempt, not to the whole: three silent addresses at 5000 ms can take 15 seconds. If
  // none connects, the descriptor stays negative, which is how callers recognise failure.
  TCPSocket(const char* host, std::uint16_t port, std::uint32_t timeoutMs) {
    std::vector<SocketAddress> addresses;
    ResolveAddresses(addresses, host, AF_UNSPEC, SOCK_STREAM, 0, port, false);
    for (const SocketAddress& a : addresses) {
      if (Connect(reinterpret_cast<const sockaddr*>(&a.address), a.length, timeoutMs)) break;
    }
  }

  // Close() is called here because the base destructor can no longer reach this class's override,
  // and the shutdown would be left out.
  ~TCPSocket() override { Close(); }

  void Close() override {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
    Socket::Close();
  }

  bool Send(const void* data1, std::size_t size1, const void* data2, std::size_t size2, const void* data3,
            std::size_t size3) override {
    if (fd_ < 0) return false;
    iovec pieces[3] = {
        {const_cast<void*>(data1), size1}, {const_cast<void*>(data2), size2}, {const_cast<void*>(data3), size3}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 3;
    // MSG_NOSIGNAL makes a connection closed by the peer show up as an error instead of raising
    // SIGPIPE, which would end the process by default.
    ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    // There is one attempt and no loop, so a partly sent message counts as failure, and the caller
    // does not learn how many bytes went out.
    return sent >= 0 && static_cast<std::size_t>(sent) == size1 + size2 + size3;
  }

  std::size_t Receive(void* data1, std::size_t size1, void* data2, std::size_t size2, bool partial) override {
    if (fd_ < 0) return 0;
    iovec pieces[2] = {{data1, size1}, {data2, size2}};
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = 2;
    // Unless partial is set, the call waits for both buffers to fill, though the end of the stream
    // can cut it short. An error and an orderly end both come back as 0.
    ssize_t received = ::recvmsg(fd_, &message, partial ? 0 : MSG_WAITALL);
    return received > 0 ? static_cast<std::size_t>(received) : 0;
  }

  bool Interrupt() override { return false; }
  int GetType() const override { return 0; }

 private:
  bool Connect(const sockaddr* address, socklen_t length, std::uint32_t timeoutMs) {
    if (length == 0) return false;
    fd_ = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    bool connected;
    // A timeout of 0 means a plain blocking connect(), which lasts as long as the system allows.
    if (timeoutMs == 0) {
      connected = ::connect(fd_, address, length) == 0;
    } else {
      connected = SetBlocking(fd_, false);
      if (connected && ::connect(fd_, address, length) != 0) {
        connected = false;
        if (errno == EINPROGRESS) {
          pollfd entry{fd_, POLLOUT, 0};
          int error = 0;
          socklen_t size = sizeof error;
          // The timeout is capped because poll() takes an int and a negative value would wait
          // without limit. Being writable does not prove success, since a refused connection wakes
          // poll() too; SO_ERROR tells the real outcome.
          connected = ::poll(&entry, 1, static_cast<int>(timeoutMs > 0x7FFFFFFF ? 0x7FFFFFFF : timeoutMs)) == 1 &&
                      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
        }
      }
      // The send and receive calls of this class rely on a blocking descriptor, so the mode used
      // for the timed connect must be undone.
      connected = connected && SetBlocking(fd_, true);
    }
    // Resets fd_ to -1, so that the next address starts with a new socket and a final failure can
    // be seen from the descriptor.
    if (!connected) Socket::Close();
    return connected;
  }
};

// A self-pipe that wakes a thread waiting in poll().
class SocketStopper {
 public:
  enum Mode { kRead, kWrite };
  enum Result { kReady, kRequest, kWakeUp, kFailure };

  SocketStopper() {
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
      Common::ThrowError(Common::MakePosixError(ERROR_LOCATION, kErrorStopperPipe));
    }
    // The reading end must not block: Wait() empties the pipe by reading until a read comes back
    // short, and with exactly 32 bytes pending the second read finds nothing.
    SetBlocking(pipe_[0], false);
  }
  SocketStopper(const SocketStopper&) = delete;
  SocketStopper& operator=(const SocketStopper&) = delete;
  ~SocketStopper() {
    for (int fd : pipe_) {
      if (SafeClose(fd) != 0) SAFE_ASSERT(!"close failed!");
    }
  }

  // Sets the request flag (when `request`) and wakes the waiter.
  void Wake(bool request) {
    // The flag is set before the byte is written, so a waiter woken by that byte finds the
    // request.
    if (request) request_.store(1);
    const char byte = 0;
    [[maybe_unused]] ssize_t n = ::write(pipe_[1], &byte, 1);
  }
  void ClearRequest() { request_.store(0); }

  // Blocks without a time limit until the descriptor is ready or a wake byte arrives. A byte
  // written before the call stays in the pipe, so an early Wake() is not lost but ends the next
  // wait at once.
  Result Wait(int fd, int mode) {
    SAFE_ASSERT(mode == kRead || mode == kWrite);
    pollfd entries[2] = {{pipe_[0], POLLIN, 0}, {fd, static_cast<short>(mode == kRead ? POLLIN : POLLOUT), 0}};
    int ready;
    do {
      ready = ::poll(entries, 2, -1);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) {
      Common::Trace(Common::kTraceDebug, kSocketFacility, kErrorStopperPoll & 0xFFFF, "poll() failed.");
      return kFailure;
    }
    // The pipe is looked at first and wins if both are ready. kReady also covers an error or
    // hang-up on fd, which the caller's next send or receive then reports.
    if (entries[0].revents == 0) return kReady;
    char buffer[32];
    while (::read(pipe_[0], buffer, sizeof buffer) == static_cast<ssize_t>(sizeof buffer)) {
    }
    // Taking the request also clears it, so several Wake() calls before a wait are answered
    // together and later waits go on normally.
    return request_.exchange(0) ? kRequest : kWakeUp;
  }

 private:
  int pipe_[2] = {-1, -1};
  std::atomic<int> request_{0};
};

class InterruptibleSocketImpl final : public SocketBase<InterruptibleSocket> {
 public:
  // The descriptor is taken only once both stoppers exist, so that a failed
  // stopper leaves it to the caller.
  explicit InterruptibleSocketImpl(int fd) {
    fd_ = fd;
    SetNoDelay(true);
    SetBlocking(fd_, false);
    Registry().Register(this);
  }

  ~InterruptibleSocketImpl() override {
    Interrupt();
    Registry().Unregister(this);
    Close();
  }

  // Sends all three pieces or returns false, going on after partial sends. A false result after an
  // interrupt or an error may leave part of the data sent. If all pieces are empty, it returns
  // true without a system call.
  bool Send(const void* data1, std::size_t size1, const void* data2, std::size_t size2, const void* data3,
            std::size_t size3) override {
    if (fd_ < 0) return false;
    iovec pieces[3] = {
        {const_cast<void*>(data1), size1}, {const_cast<void*>(data2), size2}, {const_cast<void*>(data3), size3}};
    std::size_t first = 0;  // the first piece with bytes left
    auto skipEmpty = [&] {
      while (first < 3 && pieces[first].iov_len == 0) ++first;
    };
    skipEmpty();
    while (first < 3) {
      msghdr message{};
      message.msg_iov = pieces + first;
      message.msg_iovlen = 3 - first;
      ssize_t sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (sent >= 0) {
        std::size_t left = static_cast<std::size_t>(sent);
        // Steps over the pieces that went out whole, then cuts the one sent in part. With pieces
        // of 3, 0 and 5 bytes and 4 sent, the first two are passed, left is 1, and the third goes
        // on one byte further with 4 to go.
        for (; first < 3 && left >= pieces[first].iov_len; ++first) left -= pieces[first].iov_len;
        if (first < 3) {
          pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
          pieces[first].iov_len -= left;
        }
        skipEmpty();
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitUntilReady(SocketStopper::kWrite)) return false;
      } else if (errno != EINTR) {
        MarkBroken();
        Common::Trace(Common::kTraceDebug, kSocketFacility, 0, "send() failed.");
        return false;
      }
    }
    return true;
  }

  // Fills data1 and then data2, and returns the bytes received so far when the stream ends, a wait
  // is interrupted or an error occurs. With partial set, the first successful read is enough.
  std::size_t Receive(void* data1, std::size_t size1, void* data2, std::size_t size2, bool partial) override {
    if (fd_ < 0 || size1 + size2 == 0) return 0;
    std::size_t total = 0;
    for (;;) {
      iovec pieces[2];
      int count = 0;
      if (total < size1) pieces[count++] = {static_cast<char*>(data1) + total, size1 - total};
      // Works out from the total where the next byte belongs. With sizes 4 and 10 and 6 bytes
      // received, the first buffer is full and reading goes on at offset 2 of the second with 8
      // bytes of room.
      const std::size_t inSecond = total > size1 ? total - size1 : 0;
      if (inSecond < size2) pieces[count++] = {static_cast<char*>(data2) + inSecond, size2 - inSecond};
      msghdr message{};
      message.msg_iov = pieces;
      message.msg_iovlen = static_cast<std::size_t>(count);
      ssize_t received = ::recvmsg(fd_, &message, 0);
      if (received >= 0) {
        total += static_cast<std::size_t>(received);
        if (received == 0 || partial || total == size1 + size2) return total;
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitUntilReady(SocketStopper::kRead)) return total;
      } else if (errno != EINTR) {
        MarkBroken();
        Common::Trace(Common::kTraceDebug, kSocketFacility, 0, "recv() failed.");
        return total;
      }
    }
  }

  // Ends a running wait in either direction, or the next one if none is running. The socket is not
  // marked broken, so it can be used again afterwards.
  bool Interrupt() override {
    writeStopper_.Wake(true);
    readStopper_.Wake(true);
    return true;
  }

  int GetType() const override { return 2; }

 private:
  // False when the caller must give up.
  bool WaitUntilReady(SocketStopper::Mode mode) {
    const bool writing = mode == SocketStopper::kWrite;
    // Writers do not wait on a broken socket. Readers are still let through, as data that arrived
    // earlier may be left to read, and recvmsg() itself reports the end or the error.
    if (writing && broken_.load()) return false;
    switch ((writing ? writeStopper_ : readStopper_).Wait(fd_, mode)) {
      case SocketStopper::kReady:
      // A plain wake-up sends the caller back to its system call, unless the other direction has
      // found the connection broken in the meantime and this is the writer.
      case SocketStopper::kWakeUp: return !(writing && broken_.load());
      case SocketStopper::kRequest: return false;
      case SocketStopper::kFailure: MarkBroken(); return false;
    }
    return false;
  }

  void MarkBroken() {
    // Set before the wake bytes are written, so that a writer woken by them sees it. Pending
    // requests are cleared first, which makes the waiters see a plain wake-up and not an
    // interrupt.
    broken_.store(1);
    writeStopper_.ClearRequest();
    readStopper_.ClearRequest();
    writeStopper_.Wake(false);
    readStopper_.Wake(false);
  }

  std::atomic<int> broken_{0};
  SocketStopper writeStopper_;
  SocketStopper readStopper_;
};

class DirectConnection final : public ConnectionEstablishmentMethod {
 public:
  Common::Error ConnectTo(const sockaddr* address, socklen_t length, std::uint32_t timeoutMs,
                          std::unique_ptr<StreamSocket>& socket) override {
    TCPSocket tcp(address, length, timeoutMs);
    if (tcp.Descriptor() < 0) {
      // Starts as an empty text, so that the message simply names no target if the address cannot
      // be printed.
      char text[NI_MAXHOST] = "";
      AddressToText(address, length, text, sizeof text, false);
      return Failure(text);
    }
    return Wrap(tcp, socket);
  }

  Common::Error ConnectTo(const char* host, std::uint16_t port, std::uint32_t timeoutMs,
                          std::unique_ptr<StreamSocket>& socket) override {
    TCPSocket tcp(host, port, timeoutMs);
    // A null host resolves to no address and ends up here, so it needs a replacement before it is
    // used as text.
    if (tcp.Descriptor() < 0) return Failure(host ? host : "");
    return Wrap(tcp, socket);
  }

 private:
  static Common::Error Failure(const char* target) {
    Common::UString name;
    Common::TryConvertFromUtf8(name, target, -1);  // malformed bytes show as U+FFFD
    const Common::UString text = Common::GetMessageText(Common::Msg::SocketConnectFailed) + name;
    return Common::Error(kErrorConnect, text, ERROR_LOCATION);
  }

  // Moves the connection from the temporary socket into an interruptible one. The descriptor is
  // released before the call because CreateInterruptibleSocket closes it on failure, and the
  // holder must not close it a second time. A Common::Error becomes the return value; other
  // exceptions pass through.
  static Common::Error Wrap(TCPSocket& tcp, std::unique_ptr<StreamSocket>& socket) {
    std::vector<std::uint8_t> kind;
    std::unique_ptr<SocketDescriptor> descriptor;
    tcp.Detach(kind, descriptor);
    try {
      socket = CreateInterruptibleSocket(descriptor->Release());
    } catch (const Common::Error& error) {
      return error;
    }
    return {};
  }
};

}  // namespace

Socket::~Socket() { Close(); }

// Setting fd_ to -1 makes a repeated call harmless, which matters because derived destructors call
// Close() before the base destructor does.
void Socket::Close() {
  if (fd_ >= 0) {
    SafeClose(fd_);
    fd_ = -1;
  }
}

// Takes over fd in either case: the caller must not use or close it again, even when this throws.
std::unique_ptr<InterruptibleSocket> CreateInterruptibleSocket(int fd) {
  try {
    return std::make_unique<InterruptibleSocketImpl>(fd);
  } catch (...) {
    SafeClose(fd);  // the stoppers made so far were closed by their destructors
    throw;
  }
}

// Counts interruptible sockets alone, and the number may be out of date as soon as it is returned
// when other threads open or close some.
std::size_t GetLiveSocketCount() { return Registry().Count(); }

Common::Event& GetNoLiveSocketEvent() { return Registry().Empty(); }

std::unique_ptr<ConnectionEstablishmentMethod> CreateDirectConnection() { return std::make_unique<DirectConnection>(); }

// Replaces the contents of addresses and returns true exactly when at least one was found. For
// AF_UNIX, host is a path and the port is not used; otherwise the system resolver is asked first,
// and the NetBIOS lookup follows when that fails and noNetbios is not set.
bool ResolveAddresses(std::vector<SocketAddress>& addresses, const char* host, int family, int socketType, int protocol,
                      std::uint16_t port, bool noNetbios) {
  addresses.clear();
  if (!host || !*host) return false;
  if (family == AF_UNIX) {
    sockaddr_un local{};
    // The path needs room for its zero byte: with the 108 bytes Linux provides, 107 characters are
    // the longest that fit.
    if (std::strlen(host) >= sizeof local.sun_path) return false;  // never a cut-short path
    local.sun_family = AF_UNIX;
    std::strcpy(local.sun_path, host);
    SocketAddress& a = addresses.emplace_back();
    std::memcpy(&a.address, &local, sizeof local);
    a.length = sizeof local;
    return true;
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socketType;
  hints.ai_protocol = protocol;
  const bool useHints = family != 0 || socketType != 0 || protocol != 0;
  char service[8];
  std::snprintf(service, sizeof service, "%u", static_cast<unsigned>(port));
  addrinfo* found = nullptr;
  // With port 0 no service is passed, and the port in the results stays 0. Hints are left out when
  // family, type and protocol are all 0.
  if (::getaddrinfo(host, port ? service : nullptr, useHints ? &hints : nullptr, &found) == 0) {
    for (addrinfo* p = found; p; p = p->ai_next) {
      // An address too large for the fixed storage is skipped, not cut. If none remains, the
      // result is false and the NetBIOS lookup is not tried.
      if (p->ai_addrlen > SocketAddress::kMaxSize) continue;
      SocketAddress& a = addresses.emplace_back();
      std::memcpy(&a.address, p->ai_addr, p->ai_addrlen);
      a.length = p->ai_addrlen;
    }
    ::freeaddrinfo(found);
    return !addresses.empty();
  }
  if (noNetbios) return false;
  const std::string text = LinuxEx::ResolveNetbiosName(host);
  in_addr_t ip = ::inet_addr(text.c_str());
  if (text.empty() || ip == INADDR_NONE) return false;
  sockaddr_in ipv4{};
  ipv4.sin_family = AF_INET;
  ipv4.sin_port = htons(port);
  // inet_addr() already returns network byte order, so unlike the port this value must not be
  // converted.
  ipv4.sin_addr.s_addr = ip;
  SocketAddress& a = addresses.emplace_back();
  std::memcpy(&a.address, &ipv4, sizeof ipv4);
  a.length = sizeof ipv4;
  return true;
}

// Writes the address without its port as zero-terminated text. The minimum length covers the
// family field, which must be there before it can be read; on Linux that is also where sun_path
// begins, so the subtraction below cannot go under zero.
bool AddressToText(const sockaddr* address, socklen_t length, char* out, std::size_t size, bool names) {
  if (!address || length < static_cast<socklen_t>(sizeof(sa_family_t)) || size == 0) return false;
  if (address->sa_family == AF_UNIX) {
    const auto* local = reinterpret_cast<const sockaddr_un*>(address);
    const std::size_t room = length - offsetof(sockaddr_un, sun_path);
    const char* path = local->sun_path;
    std::size_t max = room;
    // An abstract name starts with a zero byte, which is skipped so that the name does not read as
    // empty. An unnamed socket has no room at all and gives an empty text.
    if (max > 0 && path[0] == 0) {  // an abstract name
      ++path;
      --max;
    }
    // The path may fill its field without a zero byte, so the search is bounded by the given
    // length.
    const std::size_t n = strnlen(path, max);
    // A text that does not fit is refused, not shortened: 4 characters need a size of at least 5.
    if (n + 1 > size) return false;
    std::memcpy(out, path, n);
    out[n] = 0;
    return true;
  }
  // With names set, a host name is looked up, which may take time; otherwise the numeric form is
  // produced without a lookup.
  return ::getnameinfo(address, length, out, static_cast<socklen_t>(size), nullptr, 0, names ? 0 : NI_NUMERICHOST) == 0;
}

}  // namespace Network
