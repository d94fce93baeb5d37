/*
 * Keeps handlers in the order they were registered, each in a descriptor that remembers the type
 * of its path, and replays them to a visitor. SyncHandlerExecution is one such visitor: it picks
 * the wildcard handler for its method and path.
 */
#include "http/handler_store.h"

#include "common/message_catalog.h"
#include "platform/http_engine/http_engine.h"

namespace Http {

bool MatchWildcard(const char* pattern, std::size_t patternLength, const char* text, std::size_t textLength) {
  // The engine's router matches the same registrations: one matcher serves both.
  return HttpEngine::MatchGlob({pattern, patternLength}, {text, textLength});
}

namespace Server {

template <typename Path>
void HandlerStore::Add(const Path& path, std::int32_t flags, std::unique_ptr<RequestHandler> handler) {
  std::shared_ptr<RequestHandler> shared(std::move(handler));
  auto desc = std::make_shared<HandlerDesc<Path>>(flags, std::move(shared), path);
  handlers_.push_back(std::move(desc));
}

void HandlerStore::Register(const SimplePath& path, std::int32_t flags, std::unique_ptr<RequestHandler> handler) {
  Add(path, flags, std::move(handler));
}

void HandlerStore::Register(const WildcardPath& path, std::int32_t flags, std::unique_ptr<RequestHandler> handler) {
  Add(path, flags, std::move(handler));
}

void HandlerStore::Register(const RegexPath& path, std::int32_t flags, std::unique_ptr<RequestHandler> handler) {
  Add(path, flags, std::move(handler));
}

void HandlerStore::Visit(HandlerVisitor& visitor) {
  // Accept lets each descriptor pass its own path type on, so the visitor needs no casts.
  for (const auto& desc : handlers_) desc->Accept(visitor);
}

void SyncHandlerExecution::OnHandler(const WildcardPath& path, std::int32_t, RequestHandler& handler) {
  if (path.method != method_) return;
  if (!MatchWildcard(path.pattern.data(), path.pattern.size(), path_.data(), path_.size())) return;
  // Order gives no priority: if "/a*" and "/ab*" are registered for one method, the path "/abc"
  // matches both, and the second match throws instead of being ignored.
  if (matched_) {
    Common::ThrowError(Common::Error(1, Common::GetMessageText(Common::Msg::HandlerAlreadyMatched), ERROR_LOCATION));
  }
  // A plain pointer that owns nothing, so the handler must outlive its use here.
  matched_ = &handler;
}

}  // namespace Server
}  // namespace Http
