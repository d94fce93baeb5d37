/*
 * Answers a statistics request with a report made anew each time. The handler copies the request
 * to get decoded query fields, turns "time_interval" into a number and has the session manager's
 * statistics build the report.
 */
#include "mobile/statistics_handler.h"

#include <json/value.h>

#include <string>
#include <utility>

#include "common/error.h"
#include "http/fetch_request.h"
#include "http/json_response.h"
#include "http/request_handler_utils.h"
#include "http/statistics.h"
#include "http/sync_request_handler.h"

namespace Http {
namespace {

class StatisticsHandler final : public Server::SyncRequestHandler {
 public:
  explicit StatisticsHandler(std::shared_ptr<SessionManager> sessionManager)
      : sessionManager_(std::move(sessionManager)) {}

  std::unique_ptr<Response> HandleSync(std::unique_ptr<Request> request) override {
    // Checked before the request is read, as everything after it needs the manager.
    if (!sessionManager_) {
      Common::ThrowError(Common::Error(1, "The server statistics are not available.", ERROR_LOCATION));
    }
    // The engine's request keeps its query as text only; the copy has it as
    // decoded fields.
    const std::unique_ptr<Request> copy = Mobile::FetchRequest(*request);
    const std::string text = GetQueryParameter(copy->GetUri().GetQueryFields(), "time_interval");
    // With closed periods at hand, "0" or no field reports the newest one and "2" merges the
    // newest three.
    const Json::Value report = sessionManager_->GetStatistics().GetReport(Statistics::ParseTimeInterval(text));
    return MakeJsonResponseWithHeaders({{"Expires", kStatisticsExpires}, {"Cache-Control", "no-cache"}}, report);
  }

 private:
  // Shared ownership keeps the manager alive as long as the handler.
  const std::shared_ptr<SessionManager> sessionManager_;
};

}  // namespace

std::unique_ptr<Server::RequestHandler> CreateStatisticsHandler(std::shared_ptr<SessionManager> sessionManager) {
  return std::make_unique<StatisticsHandler>(std::move(sessionManager));
}

}  // namespace Http
