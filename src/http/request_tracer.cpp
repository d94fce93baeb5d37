/*
 * Puts together the text that opens a request's trace lines. CreateRequestTracer hands its
 * arguments to a class local to this file, whose constructor masks the session id once, so the
 * plain id is not kept. FormatPrefix then joins the stored parts at each call.
 */
#include "http/request_tracer.h"

#include <cstdio>

#include "http/request_utils.h"

namespace Http {

namespace {

constexpr char kNoSession[] = "[no session]";

class RequestTracer final : public ArchiveServer::BaseTracer {
 public:
  RequestTracer(std::uint64_t number, std::string handlerName, const std::string& sessionId)
      : number_(number),
        handlerName_(std::move(handlerName)),
        session_(sessionId.empty() ? kNoSession : MaskSecret(sessionId)) {}

  // The result is snprintf's count for the whole prefix, even when `size` cuts the text short.
  int FormatPrefix(char* buffer, std::size_t size, char kind) const override {
    return std::snprintf(buffer, size, "%c+%llu %s %s:%c", 'S', static_cast<unsigned long long>(number_),
                         handlerName_.c_str(), session_.c_str(), kind);
  }

 private:
  const std::uint64_t number_;
  const std::string handlerName_;
  // Already masked.
  const std::string session_;
};

}  // namespace

std::unique_ptr<ArchiveServer::BaseTracer> CreateRequestTracer(std::uint64_t requestNumber,
                                                               const std::string& handlerName,
                                                               const std::string& sessionId) {
  return std::make_unique<RequestTracer>(requestNumber, handlerName, sessionId);
}

}  // namespace Http
