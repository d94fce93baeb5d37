// The machinery between the account operations and the transport: the
// account server that makes user accounts, the request factory chain that
// turns an action and its parameters into a signed document posted once per
// attempt, and the attempt loop with its error filters and handlers.
//
// The chain of an account server: a re-attempting factory (filter: transport
// failures 0x12700AE that do not hold 0x40014) over the default factory,
// which builds the document when the request is made, so every attempt posts
// the same text. A handler decides whether a failed attempt is repeated;
// NullHandler never repeats. Nothing here starts a thread or takes a lock.
#pragma once

#include <functional>
#include <memory>

#include "common/error.h"
#include "common/non_copyable.h"
#include "common/ustring.h"
#include "online/account_credentials.h"
#include "online/request_document.h"
#include "online/user_account.h"

namespace Backup::Online {

class HttpConnectionFactory;
class ResponseDeserializer;

class Response : public Common::NonCopyable {
 public:
  virtual ~Response() = default;
  virtual void TakeBody(const Common::UString& body) = 0;
};

class Request : public Common::NonCopyable {
 public:
  virtual ~Request() = default;
  virtual Common::Error Perform(Response& response) = 0;
};

class RequestFactory : public Common::NonCopyable {
 public:
  virtual ~RequestFactory() = default;
  virtual std::unique_ptr<Request> Create(const Common::UString& action, const RequestElements& parameters) = 0;
};

class ErrorFilter : public Common::NonCopyable {
 public:
  virtual ~ErrorFilter() = default;
  virtual bool Accepts(const Common::Error& error) = 0;
};

class RequestHandler : public Common::NonCopyable {
 public:
  virtual ~RequestHandler() = default;
  // True asks for another attempt.
  virtual bool OnError(const Common::Error& error) = 0;
  // The attempts ended without OnError.
  virtual void OnFinish() = 0;
};

class NullHandler : public RequestHandler {
 public:
  bool OnError(const Common::Error&) override { return false; }
  void OnFinish() override {}
};

class DelegatingRequestHandler : public RequestHandler {
 public:
  // 0x4001F "Invalid usage." for a null handler.
  explicit DelegatingRequestHandler(std::shared_ptr<RequestHandler> inner);
  bool OnError(const Common::Error& error) override { return inner_->OnError(error); }
  void OnFinish() override { inner_->OnFinish(); }

 private:
  std::shared_ptr<RequestHandler> inner_;
};

class FilteringErrorHandler : public DelegatingRequestHandler {
 public:
  // 0x4001F "Invalid usage." for a null handler or filter.
  FilteringErrorHandler(std::shared_ptr<RequestHandler> inner, std::unique_ptr<ErrorFilter> filter);
  bool OnError(const Common::Error& error) override;

 private:
  std::unique_ptr<ErrorFilter> filter_;
};

// What an interacting handler asks: Ask shows Error (of Kind) and sets Answer;
// 0 asks for another attempt.
class InteractionObject {
 public:
  virtual ~InteractionObject() = default;
  virtual void Ask() = 0;
  void Reset() {
    Error = Common::Error();
    Kind = 0;
    Answer = 0;
  }
  Common::Error Error;
  std::int32_t Kind = 0;
  std::int32_t Answer = 0;
};

class AccountServer : public Common::NonCopyable {
 public:
  virtual ~AccountServer() = default;
  // Replaces `account` on success; errors (an empty login) are returned.
  virtual Common::Error CreateUserAccount(const Credentials& credentials, std::unique_ptr<UserAccount>& account) = 0;
  // "CheckAccount"; `reason` is 0x40014 unless the check succeeds.
  virtual Common::Error IsValidAccount(const Credentials& credentials, Common::Error& reason) = 0;
};

std::unique_ptr<AccountServer> CreateAccountServer(std::shared_ptr<HttpConnectionFactory> connections,
                                                   std::shared_ptr<RequestHandler> handler);

// NullHandler for a null object; else BlockServerSideErrors over an
// interacting handler.
std::unique_ptr<RequestHandler> CreateRequestHandler(std::shared_ptr<InteractionObject> interaction);
// 0x4001F for a null object.
std::unique_ptr<RequestHandler> CreateInteractingHandler(std::shared_ptr<InteractionObject> interaction);
// Asks `handler` only about errors that hold neither 0x980060 nor 0x980061.
std::unique_ptr<RequestHandler> BlockServerSideErrors(std::unique_ptr<RequestHandler> handler);

// The attempt loop: repeats while the filter accepts the failure and the
// handler asks for another attempt.
Common::Error PerformAttempts(const std::function<Common::Error()>& attempt, ErrorFilter& filter,
                              RequestHandler& handler);

// The filter of account servers: 0x12700AE without 0x40014.
std::unique_ptr<ErrorFilter> CreateDefaultErrorFilter();
// A response that hands the body to the reader's Parse.
std::unique_ptr<Response> CreateResponseOverDeserializer(ResponseDeserializer& reader);

}  // namespace Backup::Online
