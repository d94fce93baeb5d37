// The HTTP engine: an HTTP/1.1 server (plain or TLS) on a pool of worker
// threads that dispatches each request to a handler learned from a route
// table and sends the answer the handler completes it with.
//
// One engine and one server per process, driven from one thread:
//   HTTP_Initialize -> HTTP_Server_Initialize -> HTTP_Server_Run -> (serving)
//   -> HTTP_Server_Stop (any number of times) -> HTTP_Server_Uninitialize
//   -> HTTP_Uninitialize.
// Errors come back as handles; a null handle means success. A handle is read
// with HTTP_SerializeError (the version-1 error byte form) and freed with
// HTTP_DeleteError.
//
// Requests are read whole (bodies up to kMaxRequestBody bytes, larger ones get
// 413) and handed to the handler on a worker thread. A request whose body
// framing is unsound (Transfer-Encoding not ending in chunked, or with
// Content-Length) or that lacks its one Host is refused (400, or 501 for a
// transfer coding the engine does not decode) and its connection closed.
// Every answer carries Date. Over TLS (1.2 with ECDHE and AEAD ciphers, or
// 1.3; key exchange on X25519, P-256 or P-384 only), plain HTTP gets a plain
// 400. The handler completes its Completion exactly once, from any thread;
// the engine then sends the answer: with the handler's Content-Length, else
// the body's known size, else chunked, writing the body piece by piece as the
// body hands pieces to the stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct HTTP_ErrorData;
using HTTP_Error = HTTP_ErrorData*;

// The server's settings, filled by the caller.
struct HTTP_ServerSettings {
  std::uint64_t reserved = 0;    // must be 0
  std::uint32_t backlog = 1024;  // listen backlog; 0 takes the system's default
  std::uint16_t workers = 2;     // worker threads; 0 is taken as 1
  // Open connections at most. Out of connections (at this cap or at the
  // open-file limit), a new client takes the place of the connection idle
  // longest (one that waits for a request, with none in hand); with none
  // idle, further clients wait in the listen backlog until one closes.
  // 0: the open-file limit less a quarter (at most 256) kept for the files
  // the handlers open.
  std::uint32_t maxConnections = 0;
  std::uint8_t https = 0;       // 1: TLS with the two PEM files below
  std::string certificatePath;  // PEM certificate chain
  std::string privateKeyPath;   // PEM private key
  std::string serverName;       // sent as "Server" when not empty
};

namespace HttpEngine {

// Method bytes; kMethodAny in a route means any method.
inline constexpr std::uint8_t kMethodGet = 0;
inline constexpr std::uint8_t kMethodHead = 1;
inline constexpr std::uint8_t kMethodPost = 2;
inline constexpr std::uint8_t kMethodPut = 3;
inline constexpr std::uint8_t kMethodDelete = 4;
inline constexpr std::uint8_t kMethodMkcol = 5;
inline constexpr std::uint8_t kMethodCopy = 6;
inline constexpr std::uint8_t kMethodMove = 7;
inline constexpr std::uint8_t kMethodOptions = 8;
inline constexpr std::uint8_t kMethodPropfind = 9;
inline constexpr std::uint8_t kMethodProppatch = 10;
inline constexpr std::uint8_t kMethodLock = 11;
inline constexpr std::uint8_t kMethodUnlock = 12;
inline constexpr std::uint8_t kMethodTrace = 13;
inline constexpr std::uint8_t kMethodConnect = 14;
inline constexpr std::uint8_t kMethodPatch = 15;
inline constexpr std::uint8_t kMethodCount = 16;
inline constexpr std::uint8_t kMethodAny = 17;
// Version bytes.
inline constexpr std::uint8_t kHttp10 = 1;
inline constexpr std::uint8_t kHttp11 = 2;

// Bodies larger than this are refused with 413.
inline constexpr std::uint64_t kMaxRequestBody = 64ull << 20;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Refills a header list in place: the entries it reuses keep their strings'
// storage. Entries are handed out in order; the list is cut to the ones handed
// out when the refill ends.
class HeaderListRefill {
 public:
  explicit HeaderListRefill(HeaderList& list) : list_(list) {}
  HeaderListRefill(const HeaderListRefill&) = delete;
  HeaderListRefill& operator=(const HeaderListRefill&) = delete;
  ~HeaderListRefill() { list_.resize(used_); }
  // The next entry, to be assigned by the caller.
  std::pair<std::string, std::string>& Next() {
    if (used_ == list_.size()) list_.emplace_back();
    return list_[used_++];
  }

 private:
  HeaderList& list_;
  std::size_t used_ = 0;
};

// A run of bytes; `data` keeps them alive.
struct Block {
  std::shared_ptr<unsigned char> data;
  std::uint64_t size = 0;
};

// A client's address as its socket gave it, formatted only when asked.
class PeerAddress {
 public:
  PeerAddress() = default;
  // From a socket address of `size` bytes; anything but IPv4 and IPv6 gives
  // an empty address.
  static PeerAddress FromSocketAddress(const void* address, std::size_t size);
  bool Empty() const { return family_ == 0; }
  // "address:port" (IPv6 without brackets, a scope as "%name"); "" when empty.
  std::string ToString() const;

 private:
  std::uint8_t family_ = 0;  // 0 (none), 4 or 6
  std::uint16_t port_ = 0;
  std::uint32_t scope_ = 0;
  unsigned char bytes_[16] = {};
};

// A request as read from the wire. A connection keeps one and fills it anew
// for each of its requests, so that its strings and lists keep their storage.
struct Request {
  std::uint8_t method = 0;
  std::uint8_t version = kHttp11;
  std::string target;   // the raw request target
  std::string path;     // the target up to "?", undecoded
  std::string query;    // after "?", undecoded
  PeerAddress peer;     // the client
  bool secure = false;  // arrived over TLS
  HeaderList headers;   // in arrival order, names with each word capitalised
  Block body;           // the whole body; data null when empty
};

// Work that may be asked to stop; the work still reports its end.
class Job {
 public:
  virtual ~Job() = default;
  virtual void Cancel() = 0;
};

// Told once when a write ended; null means success, else the callee owns the
// error handle.
class WriteHandler {
 public:
  virtual ~WriteHandler() = default;
  virtual void OnWritten(HTTP_Error error) = 0;
};

// Told once when a whole body ended. A body that failed closes the connection.
class BodyHandler {
 public:
  virtual ~BodyHandler() = default;
  virtual void OnBodyWritten(bool success) = 0;
};

// The engine's output for one answer body. Two writes at a time: one that
// is being sent and the next, which waits behind it (and starts, in order, as
// soon as the first is on the socket); a write started while two are in
// progress fails. The stream belongs to its answer until the body's end has
// been told (BodyHandler::OnBodyWritten): the connection serves its next
// request with the same stream, so a body uses neither afterwards.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends the blocks' bytes in order; `handler` is told (on an engine thread)
  // when they are on the socket or the write failed. The stream keeps its own
  // references to the bytes; the list itself is not needed after the call.
  virtual void Write(std::span<const Block> blocks, std::shared_ptr<WriteHandler> handler) = 0;
  // Abandons the answer: the write in progress fails and the connection closes.
  virtual HTTP_Error Cancel() = 0;
};

// An answer as the handler side gives it.
class Response {
 public:
  virtual ~Response() = default;
  virtual std::uint16_t Status() const = 0;
  // Makes `headers` the answer's headers; the strings already in the list may
  // be reused (the engine hands the same list to each answer of a connection).
  virtual void Headers(HeaderList& headers) const = 0;
  virtual bool IsSizeKnown() const = 0;
  virtual std::uint64_t Size() const = 0;
  // Writes the whole body into `stream` and tells `done` once at the end.
  // Both outlive the write. May return a job that cancels the write.
  virtual std::shared_ptr<Job> WriteBody(ResponseStream& stream, BodyHandler& done) = 0;
};

// The engine's side of one request. Completed exactly once: with an answer,
// or with none (the handler failed), which gives 500.
class Completion {
 public:
  virtual ~Completion() = default;
  virtual void Complete(std::unique_ptr<Response> response) = 0;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // Called on a worker thread. Completes `completion` before returning (and
  // returns null) or later from any thread (and may return a job the engine
  // cancels when the client goes away). `completion` lives until completed.
  // `request` is lent for the call only: the handler moves or copies out what
  // it keeps.
  virtual std::shared_ptr<Job> Handle(Request& request, Completion& completion) = 0;
};

enum class PatternKind : std::uint8_t { Exact, Wildcard, Regex };

class RouteVisitor {
 public:
  virtual ~RouteVisitor() = default;
  virtual void OnRoute(PatternKind kind, const std::string& pattern, std::uint8_t method, std::int32_t flags,
                       Handler& handler) = 0;
};

// The routes the server serves, visited once when it starts; the engine keeps
// the table (and so every handler it lends) alive until the server ends.
// Exact patterns are tried first, then wildcard ("*" is any run of bytes) and
// regular-expression (the ECMAScript subset of route_pattern.h, searched in
// the path, in linear time) patterns in visiting order; a route's method must equal the request's or be kMethodAny.
// Patterns are matched against the raw path. No route: 404; an unknown method: 501.
class RouteTable {
 public:
  virtual ~RouteTable() = default;
  virtual void Visit(RouteVisitor& visitor) = 0;
};

// The engine's glob match: "*" is any run of bytes, also an empty one; every
// other byte must equal (letter case counts), and the text must end where the
// pattern ends. Linear in the text for a fixed pattern, with no recursion.
// Http::MatchWildcard is this match too.
bool MatchGlob(std::string_view pattern, std::string_view text);

}  // namespace HttpEngine

HTTP_Error HTTP_Initialize(bool https);
// Makes the one server; false when the engine is not initialised or a server
// exists. Running it raises the process's soft open-file limit to the hard
// one. A port of 0 takes a free port (see HTTP_Server_GetPort).
bool HTTP_Server_Initialize(const char* address, std::uint16_t port, const HTTP_ServerSettings* settings);
// Listens and starts the workers, then returns.
HTTP_Error HTTP_Server_Run(std::shared_ptr<HttpEngine::RouteTable> routes);
// Stops listening, closes every connection and joins the workers; harmless
// when the server is not running.
HTTP_Error HTTP_Server_Stop();
// The port the running server listens on, 0 when none.
std::uint16_t HTTP_Server_GetPort();
void HTTP_Server_Uninitialize();
void HTTP_Uninitialize();

// The error's byte form into `buffer` when it fits; the size it needs.
std::uint32_t HTTP_SerializeError(HTTP_Error error, unsigned char* buffer, std::uint32_t capacity);
void HTTP_DeleteError(HTTP_Error error);
