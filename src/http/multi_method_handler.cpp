/*
 * Routes each request by its method byte to a handler from a map fixed at construction; a method
 * without one is answered here.
 */
#include "http/multi_method_handler.h"

namespace Http {
namespace {

class MultiMethodRequestHandler final : public Server::RequestHandler {
 public:
  explicit MultiMethodRequestHandler(const MethodHandlerMap& handlers) : handlers_(handlers) {}

  std::shared_ptr<Async::Job> Handle(std::unique_ptr<Request> request, std::unique_ptr<Response>& response,
                                     Async::ActionHandler& handler) override {
    auto it = handlers_.find(request->GetMethod());
    // The chosen handler takes over the request, the response and the completion call, and its job
    // is returned unchanged.
    if (it != handlers_.end()) return it->second->Handle(std::move(request), response, handler);
    response = std::make_unique<SimpleResponse>(404);
    // The response is set before completion is signalled, so it is there for whoever is notified.
    handler.OnComplete(Common::Error());
    return nullptr;
  }

 private:
  const MethodHandlerMap handlers_;
};

}  // namespace

std::unique_ptr<Server::RequestHandler> CreateMultiMethodRequestHandler(const MethodHandlerMap& handlers) {
  return std::make_unique<MultiMethodRequestHandler>(handlers);
}

}  // namespace Http
