// The handler of GET "/stat": the server's statistics for monitoring, read
// from the session manager's statistics history. The query field
// "time_interval" (read like strtol; empty, absent or without digits is 0)
// picks the report: a negative number, or no period closed yet, gives the open
// period; N >= 0 merges the newest N + 1 closed periods. The answer is never
// cached ("Expires" in the past, "Cache-Control: no-cache"). No login session
// is needed. Without a session manager a request completes with the error 1
// "The server statistics are not available." and no answer.
#pragma once

#include <memory>

#include "http/handler_store.h"
#include "http/session.h"

namespace Http {

inline constexpr char kStatisticsExpires[] = "Thu, 1 Jan 2015 00:00:00 GMT";

std::unique_ptr<Server::RequestHandler> CreateStatisticsHandler(std::shared_ptr<SessionManager> sessionManager);

}  // namespace Http
