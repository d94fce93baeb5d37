// Request handlers and the store they are registered in. A registration is a
// path pattern of one of three kinds (exact, wildcard, regular expression), a
// method byte (kMethodAny for handlers that dispatch by method themselves), a
// flags word passed on unchanged, and the handler. The store is filled once on
// the main thread and then only visited, in registration order; it owns the
// registrations, and they share their handlers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/non_copyable.h"
#include "common/ustring.h"
#include "http/async.h"
#include "http/request.h"

namespace Http {

// Glob match: "*" is any run of bytes, also an empty one; every other byte
// must equal (letter case counts), and the text must end where the pattern ends.
bool MatchWildcard(const char* pattern, std::size_t patternLength, const char* text, std::size_t textLength);

namespace Server {

class RequestHandler : public Common::NonCopyable {
 public:
  virtual ~RequestHandler() = default;
  // Called on an engine worker thread. Takes the request, stores the response
  // in `response` and completes `handler` exactly once: before returning (and
  // returns null) or later from any thread (and returns a job the engine may
  // cancel; the work still ends by completing `handler`).
  virtual std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                             Async::ActionHandler& handler) = 0;
};

struct PathRecord {
  std::string pattern;
  std::uint8_t method = 0;
};
struct SimplePath : PathRecord {};
struct WildcardPath : PathRecord {};
struct RegexPath : PathRecord {};

class HandlerVisitor : public Common::NonCopyable {
 public:
  virtual ~HandlerVisitor() = default;
  virtual void OnHandler(const SimplePath& path, std::int32_t flags, RequestHandler& handler) = 0;
  virtual void OnHandler(const WildcardPath& path, std::int32_t flags, RequestHandler& handler) = 0;
  virtual void OnHandler(const RegexPath& path, std::int32_t flags, RequestHandler& handler) = 0;
};

class HandlerRegistry : public Common::NonCopyable {
 public:
  virtual ~HandlerRegistry() = default;
  virtual void Register(const SimplePath& path, std::int32_t flags, std::unique_ptr<RequestHandler> handler) = 0;
  virtual void Register(const WildcardPath& path, std::int32_t flags, std::unique_ptr<RequestHandler> handler) = 0;
  virtual void Register(const RegexPath& path, std::int32_t flags, std::unique_ptr<RequestHandler> handler) = 0;
  // Every registration, in registration order, with its kind.
  virtual void Visit(HandlerVisitor& visitor) = 0;
};

class HandlerStore : public HandlerRegistry {
 public:
  class HandlerDescBase : public Common::NonCopyable {
   public:
    virtual ~HandlerDescBase() = default;
    virtual void Accept(HandlerVisitor& visitor) = 0;
  };

  template <typename Path>
  class HandlerDesc final : public HandlerDescBase {
   public:
    HandlerDesc(std::int32_t flags, std::shared_ptr<RequestHandler> handler, const Path& path)
        : flags_(flags), handler_(std::move(handler)), path_(path) {}
    void Accept(HandlerVisitor& visitor) override { visitor.OnHandler(path_, flags_, *handler_); }

   private:
    std::int32_t flags_;
    std::shared_ptr<RequestHandler> handler_;
    Path path_;
  };

  // Duplicates are kept, in order. The handler is taken even when the
  // registration fails for lack of memory.
  void Register(const SimplePath& path, std::int32_t flags, std::unique_ptr<RequestHandler> handler) override;
  void Register(const WildcardPath& path, std::int32_t flags, std::unique_ptr<RequestHandler> handler) override;
  void Register(const RegexPath& path, std::int32_t flags, std::unique_ptr<RequestHandler> handler) override;
  void Visit(HandlerVisitor& visitor) override;

 private:
  template <typename Path>
  void Add(const Path& path, std::int32_t flags, std::unique_ptr<RequestHandler> handler);
  std::vector<std::shared_ptr<HandlerDescBase>> handlers_;
};

// The exec-handler mode's visitor: finds the one wildcard registration whose
// method equals the request's and whose pattern matches its path. A second
// match fails the visit with code 1 "Handler aldready matched.".
class SyncHandlerExecution : public HandlerVisitor {
 public:
  SyncHandlerExecution(std::uint8_t method, std::string path, Common::UString responseFile)
      : method_(method), path_(std::move(path)), responseFile_(std::move(responseFile)) {}

  void OnHandler(const SimplePath&, std::int32_t, RequestHandler&) override {}
  void OnHandler(const WildcardPath& path, std::int32_t flags, RequestHandler& handler) override;
  void OnHandler(const RegexPath&, std::int32_t, RequestHandler&) override {}

  RequestHandler* GetMatched() const { return matched_; }
  const Common::UString& GetResponseFile() const { return responseFile_; }

 private:
  std::uint8_t method_;
  std::string path_;
  Common::UString responseFile_;
  RequestHandler* matched_ = nullptr;
};

}  // namespace Server
}  // namespace Http
