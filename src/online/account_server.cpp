/*
 * Carries an account action to the transport and decides whether a failed attempt is repeated. The
 * account server builds a chain of two factories: the inner one makes the signed document, the
 * outer one wraps each request in an attempt loop. An attempt opens a connection, posts the
 * document and hands the answer to the response; errors thrown on the way become return values.
 * The loop asks a filter whether a failure qualifies, then a handler, which may put the question
 * to an interaction object. Requests share ownership of the filter and the handler, so they do not
 * depend on the server's lifetime.
 */
#include "online/account_server.h"

#include "common/safe_assert.h"
#include "online/account_config.h"
#include "online/account_errors.h"
#include "online/http_connection.h"

namespace Backup::Online {
namespace {

constexpr char16_t kInvalidUsage[] = u"Invalid usage.";

// Find returns a failure when `error` holds `code` and a success when it does not, so IsFailure
// here means "found".
bool Holds(const Common::Error& error, std::uint32_t code) { return error.Find(code).IsFailure(); }

// Needs one code and excludes another: an error with both kErrorConnection and kErrorAccessDenied
// is final at once.
class DefaultErrorFilter : public ErrorFilter {
 public:
  bool Accepts(const Common::Error& error) override {
    return Holds(error, kErrorConnection) && !Holds(error, kErrorAccessDenied);
  }
};

// The reverse of the default filter's approach: everything is accepted except errors that hold one
// of two codes.
class ServerSideErrorsFilter : public ErrorFilter {
 public:
  bool Accepts(const Common::Error& error) override {
    return !Holds(error, kErrorServerSide1) && !Holds(error, kErrorServerSide2);
  }
};

class ResponseOverDeserializer : public Response {
 public:
  // Only a reference is kept, so the reader must outlive this response.
  explicit ResponseOverDeserializer(ResponseDeserializer& reader) : reader_(reader) {}
  void TakeBody(const Common::UString& body) override { reader_.Parse(body); }

 private:
  ResponseDeserializer& reader_;
};

class DefaultRequest : public Request {
 public:
  DefaultRequest(std::shared_ptr<HttpConnectionFactory> connections, Common::UString body)
      : connections_(std::move(connections)), body_(std::move(body)) {}

  // A Common::Error thrown by the connection, the post or the response is returned, which lets the
  // attempt loop judge it. Exceptions of other types pass through.
  Common::Error Perform(Response& response) override {
    try {
      Common::UString answer;
      {
        // The inner scope destroys the connection before the answer is parsed, so none is held
        // during TakeBody.
        std::unique_ptr<HttpConnection> connection = connections_->Create();
        answer = connection->SendPostRequest(PostData{body_, u"text/xml"});
      }
      response.TakeBody(answer);
      return Common::Error();
    } catch (const Common::Error& error) {
      return error;
    }
  }

 private:
  std::shared_ptr<HttpConnectionFactory> connections_;
  Common::UString body_;
};

class DefaultRequestFactory : public RequestFactory {
 public:
  explicit DefaultRequestFactory(std::shared_ptr<HttpConnectionFactory> connections)
      : connections_(std::move(connections)) {}

  std::unique_ptr<Request> Create(const Common::UString& action, const RequestElements& parameters) override {
    // The signing key is read for each new request, so a changed key applies to the next one. A
    // missing key throws out of Create, not out of Perform, and callers have to expect that.
    return std::make_unique<DefaultRequest>(connections_, BuildRequestDocument(action, parameters, ReadSigningKey()));
  }

 private:
  std::shared_ptr<HttpConnectionFactory> connections_;
};

class ReattemptingRequest : public Request {
 public:
  ReattemptingRequest(std::unique_ptr<Request> inner, std::shared_ptr<ErrorFilter> filter,
                      std::shared_ptr<RequestHandler> handler)
      : inner_(std::move(inner)), filter_(std::move(filter)), handler_(std::move(handler)) {}

  Common::Error Perform(Response& response) override {
    // Each attempt gets the same response object. A failed post leaves it untouched, because
    // TakeBody runs only after an answer has arrived. The captures by reference hold, since the
    // loop ends before Perform returns.
    return PerformAttempts([&] { return inner_->Perform(response); }, *filter_, *handler_);
  }

 private:
  std::unique_ptr<Request> inner_;
  std::shared_ptr<ErrorFilter> filter_;
  std::shared_ptr<RequestHandler> handler_;
};

class ReattemptingRequestFactory : public RequestFactory {
 public:
  ReattemptingRequestFactory(std::unique_ptr<RequestFactory> inner, std::shared_ptr<ErrorFilter> filter,
                             std::shared_ptr<RequestHandler> handler)
      : inner_(std::move(inner)), filter_(std::move(filter)), handler_(std::move(handler)) {}

  std::unique_ptr<Request> Create(const Common::UString& action, const RequestElements& parameters) override {
    // The inner factory runs once per action, outside the loop. The filter and the handler are
    // shared by all requests of this factory.
    return std::make_unique<ReattemptingRequest>(inner_->Create(action, parameters), filter_, handler_);
  }

 private:
  std::unique_ptr<RequestFactory> inner_;
  std::shared_ptr<ErrorFilter> filter_;
  std::shared_ptr<RequestHandler> handler_;
};

class InteractingRequestHandler : public RequestHandler {
 public:
  explicit InteractingRequestHandler(std::shared_ptr<InteractionObject> interaction)
      : interaction_(std::move(interaction)) {}
  bool OnError(const Common::Error& error) override {
    // Has to come first, because it clears Error and Kind as well. It also sets Answer to 0, which
    // asks for another attempt, so Ask must set a nonzero answer to end the loop.
    interaction_->Reset();
    interaction_->Error = error;
    interaction_->Kind = 1;
    interaction_->Ask();
    return interaction_->Answer == 0;
  }
  void OnFinish() override {}

 private:
  std::shared_ptr<InteractionObject> interaction_;
};

class AccountServerImpl : public AccountServer {
 public:
  AccountServerImpl(std::shared_ptr<HttpConnectionFactory> connections, std::shared_ptr<RequestHandler> handler)
      : handler_(std::move(handler)) {
    // Without a handler the requests are attempted once.
    if (!handler_) {
      static_cast<void>(Common::SafeAssertFailed("Handler && \"Handler must be valid\"", __FILE__, 33));
      // Must precede the creation of requests_, which takes its own copy of the pointer.
      handler_ = std::make_shared<NullHandler>();
    }
    requests_ = std::make_shared<ReattemptingRequestFactory>(
        std::make_unique<DefaultRequestFactory>(std::move(connections)), CreateDefaultErrorFilter(), handler_);
  }

  Common::Error CreateUserAccount(const Credentials& credentials, std::unique_ptr<UserAccount>& account) override {
    try {
      // The assignment follows a completed creation, so on a throw `account` keeps what it held.
      account = CreateUserAccountImpl(credentials, requests_);
      return Common::Error();
    } catch (const Common::Error& error) {
      return error;
    }
  }

  Common::Error IsValidAccount(const Credentials& credentials, Common::Error& reason) override {
    // Set before the check, so that every failing path leaves it in place; the actual error is the
    // return value.
    reason =
        Common::Error(kErrorAccessDenied, u"Access to the file is denied.", ERROR_LOCATION_AT("IsValidAccount", 52));
    Common::Error result;
    try {
      // The account is a temporary that lives for this check only. A returned error and a thrown
      // one both end up in `result`.
      result = CreateUserAccountImpl(credentials, requests_)->CheckAccount();
    } catch (const Common::Error& error) {
      result = error;
    }
    if (result.IsSuccess()) reason = Common::Error();
    return result;
  }

 private:
  std::shared_ptr<RequestHandler> handler_;
  std::shared_ptr<RequestFactory> requests_;
};

}  // namespace

DelegatingRequestHandler::DelegatingRequestHandler(std::shared_ptr<RequestHandler> inner) : inner_(std::move(inner)) {
  // Tests the member, since the parameter is empty after the move. Later calls can then use inner_
  // without a check.
  if (!inner_) {
    Common::ThrowError(
        Common::Error(kErrorInvalidUsage, kInvalidUsage, ERROR_LOCATION_AT("DelegatingRequestHandler", 227)));
  }
}

FilteringErrorHandler::FilteringErrorHandler(std::shared_ptr<RequestHandler> inner, std::unique_ptr<ErrorFilter> filter)
    : DelegatingRequestHandler(std::move(inner)), filter_(std::move(filter)) {
  // The base constructor has already run, so with both arguments null the handler is the one
  // reported.
  if (!filter_) {
    Common::ThrowError(
        Common::Error(kErrorInvalidUsage, kInvalidUsage, ERROR_LOCATION_AT("FilteringErrorHandler", 303)));
  }
}

// A rejected error gives false without reaching the inner handler, which ends the attempts.
// OnFinish is not filtered and is passed on.
bool FilteringErrorHandler::OnError(const Common::Error& error) {
  return filter_->Accepts(error) && DelegatingRequestHandler::OnError(error);
}

std::unique_ptr<AccountServer> CreateAccountServer(std::shared_ptr<HttpConnectionFactory> connections,
                                                   std::shared_ptr<RequestHandler> handler) {
  return std::make_unique<AccountServerImpl>(std::move(connections), std::move(handler));
}

std::unique_ptr<RequestHandler> CreateRequestHandler(std::shared_ptr<InteractionObject> interaction) {
  // Without an object nobody can be asked, and CreateInteractingHandler would throw on null.
  if (!interaction) return std::make_unique<NullHandler>();
  return BlockServerSideErrors(CreateInteractingHandler(std::move(interaction)));
}

std::unique_ptr<RequestHandler> CreateInteractingHandler(std::shared_ptr<InteractionObject> interaction) {
  if (!interaction) {
    Common::ThrowError(
        Common::Error(kErrorInvalidUsage, kInvalidUsage, ERROR_LOCATION_AT("CreateInteractingHandler", 241)));
  }
  return std::make_unique<InteractingRequestHandler>(std::move(interaction));
}

// A null `handler` becomes an empty shared pointer, which the constructor below refuses with
// kErrorInvalidUsage.
std::unique_ptr<RequestHandler> BlockServerSideErrors(std::unique_ptr<RequestHandler> handler) {
  return std::make_unique<FilteringErrorHandler>(std::shared_ptr<RequestHandler>(std::move(handler)),
                                                 std::make_unique<ServerSideErrorsFilter>());
}

// For failures that the filter accepts, the handler alone ends the loop; there is no count or
// delay. With two connection failures answered by true and then false, `attempt` runs twice and
// the second error is returned.
Common::Error PerformAttempts(const std::function<Common::Error()>& attempt, ErrorFilter& filter,
                              RequestHandler& handler) {
  for (;;) {
    Common::Error error = attempt();
    if (error.IsSuccess()) {
      // Also reached when earlier attempts failed and OnError asked for a repeat.
      handler.OnFinish();
      return Common::Error();
    }
    if (!filter.Accepts(error)) {
      // The handler is not asked about this failure, but still learns that the attempts are over.
      handler.OnFinish();
      return error;
    }
    // OnFinish is not called here, because the handler ended the attempts itself. The error is
    // that of the latest attempt.
    if (!handler.OnError(error)) return error;
  }
}

std::unique_ptr<ErrorFilter> CreateDefaultErrorFilter() { return std::make_unique<DefaultErrorFilter>(); }

std::unique_ptr<Response> CreateResponseOverDeserializer(ResponseDeserializer& reader) {
  return std::make_unique<ResponseOverDeserializer>(reader);
}

}  // namespace Backup::Online
