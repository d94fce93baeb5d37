#include "server/route_table.h"

#include <memory>
#include <utility>

#include "download/download_handlers.h"
#include "http/method.h"
#include "http/url_processor.h"
#include "mobile/add_password_handler.h"
#include "mobile/api_versions_handler.h"
#include "mobile/archive_handlers.h"
#include "mobile/archive_list_handler.h"
#include "mobile/archive_session_handler.h"
#include "mobile/backup_list_handler.h"
#include "mobile/category_tree_handler.h"
#include "mobile/delete_slice_handler.h"
#include "mobile/device_info_handler.h"
#include "mobile/json_data_handlers.h"
#include "mobile/login_handler.h"
#include "mobile/new_backup_session_handler.h"
#include "mobile/root_handler.h"
#include "mobile/statistics_handler.h"

namespace Http::Server {

// The table, in registration order (exact and wildcard patterns take no
// version prefix; most regular expressions start with "^(/v[0-9]+)?"):
//
//  #  kind      pattern                                          method  handler (made by)
//  1  exact     "/"                                              GET     RootHandler (CreateRootHandler: version, schemes)
//  2  exact     "/stat"                                          GET     StatisticsHandler
//  3  exact     "/session"                                       POST    LoginHandler
//  4  exact     "/session"                                       PUT     LoginHandler (a second instance)
//  5  exact     "/session"                                       DELETE  LogoutHandler
//     RegisterArchiveRoutes: row 6, then patterns from "^(/v[0-9]+)?"
//     "/archives/" and a tail, each handler made, given its extractor and
//     registered before the next:
//  6  regex     "/v[0-9]+/$"                                     GET     ApiVersionsHandler (no session manager)
//  7  regex     prefix "[^/]+/$"                                 DELETE  DeleteArchiveHandler, ArchiveIdExtractor("/archives/", "/")
//  8  regex     prefix "$"                                       GET     ArchiveListHandler
//  9  regex     prefix "$"                                       POST    NewArchiveHandler
// 10  regex     "^(/v[0-9]+)?/archives/[^/]+/session/?$"         PUT     RegisterArchiveSessionHandlers (rows 10, 11)
// 11  regex     "^(/v[0-9]+)?/archives/[^/]+/session/?$"         GET
// 12  regex     prefix "[^/]+/passwords/"                        POST    AddPasswordHandler, ArchiveIdExtractor("/archives/", "/passwords/")
//     Rows 13 to 16 are made first in the order commit, backup list, new
//     backup session, slice deletion, then registered in table order:
// 13  regex     "/backups/([^/]+)$"                              DELETE  DeleteSliceHandler
// 14  regex     "/backups/[^/]+/$"                               GET     BackupListHandler, ArchiveIdExtractor("/backups/", "/")
// 15  regex     "/backups/[^/]+/$"                               POST    NewBackupSessionHandler, ArchiveIdExtractor("/backups/", "/")
// 16  wildcard  "*/backups/*/commit"                             POST    CommitSessionHandler, ArchiveIdExtractor("/backups/", "/commit")
// 17  regex     "^(/v[0-9]+)?/downloads/$"                       POST    RegisterDownloadHandlers (rows 17 to 19)
// 18  regex     "^(/v[0-9]+)?/downloads/[^/]+$"                  GET
// 19  regex     "^(/v[0-9]+)?/downloads/[^/]+/content$"          GET
// 20  wildcard  "/tree/*/"                                       GET     BrowseTreeHandler (PrefixPathExtractor("/tree/"))
// 21  regex     "^(/v[0-9]+)?/backups/.*/data/.*/$"              any     RegisterJsonDataHandlers
// 22  regex     "^(/v[0-9]+)?/archives/[^/]+/mobile/device_info/" GET    RegisterDeviceInfoHandler
namespace {

constexpr char kArchivesPrefix[] = "^(/v[0-9]+)?/archives/";

// Rows 6 to 12.
void RegisterArchiveRoutes(HandlerStore& store, const std::shared_ptr<SessionManager>& manager) {
  store.Register(RegexPath{{"/v[0-9]+/$", kMethodGet}}, 0, CreateApiVersionsHandler());
  const std::string prefix = kArchivesPrefix;
  store.Register(RegexPath{{prefix + "[^/]+/$", kMethodDelete}}, 0,
                 CreateDeleteArchiveHandler(manager, std::make_shared<ArchiveIdExtractor>("/archives/", "/")));
  store.Register(RegexPath{{prefix + "$", kMethodGet}}, 0, CreateArchiveListHandler(manager));
  store.Register(RegexPath{{prefix + "$", kMethodPost}}, 0, CreateNewArchiveHandler(manager));
  RegisterArchiveSessionHandlers(store, manager);
  store.Register(RegexPath{{prefix + "[^/]+/passwords/", kMethodPost}}, 0,
                 CreateAddPasswordHandler(manager, std::make_shared<ArchiveIdExtractor>("/archives/", "/passwords/")));
}

// Rows 13 to 16.
void RegisterBackupRoutes(HandlerStore& store, const std::shared_ptr<SessionManager>& manager) {
  auto commit = CreateCommitSessionHandler(manager, std::make_unique<ArchiveIdExtractor>("/backups/", "/commit"));
  auto list = CreateBackupListHandler(manager, std::make_unique<ArchiveIdExtractor>("/backups/", "/"));
  auto newBackup = CreateNewBackupSessionHandler(manager, std::make_unique<ArchiveIdExtractor>("/backups/", "/"));
  auto deleteSlice = CreateDeleteSliceHandler(manager);
  store.Register(RegexPath{{"/backups/([^/]+)$", kMethodDelete}}, 0, std::move(deleteSlice));
  store.Register(RegexPath{{"/backups/[^/]+/$", kMethodGet}}, 0, std::move(list));
  store.Register(RegexPath{{"/backups/[^/]+/$", kMethodPost}}, 0, std::move(newBackup));
  store.Register(WildcardPath{{"*/backups/*/commit", kMethodPost}}, 0, std::move(commit));
}

}  // namespace

void RegisterRoutes(HandlerStore& store, const RouteContext& context) {
  store.Register(SimplePath{{"/", kMethodGet}}, 0, CreateRootHandler(context.version, context.schemes));
  store.Register(SimplePath{{"/stat", kMethodGet}}, 0, CreateStatisticsHandler(context.sessionManager));
  LoginSettings login;
  login.secureCookies = context.secureCookies;
  login.accessData = context.accessData;
  store.Register(SimplePath{{"/session", kMethodPost}}, 0, CreateLoginHandler(context.sessionManager, login));
  store.Register(SimplePath{{"/session", kMethodPut}}, 0, CreateLoginHandler(context.sessionManager, login));
  store.Register(SimplePath{{"/session", kMethodDelete}}, 0, CreateLogoutHandler(context.sessionManager));
  RegisterArchiveRoutes(store, context.sessionManager);
  RegisterBackupRoutes(store, context.sessionManager);
  ArchiveServer::RegisterDownloadHandlers(store, context.sessionManager);
  store.Register(WildcardPath{{"/tree/*/", kMethodGet}}, 0,
                 CreateBrowseTreeHandler(context.sessionManager, std::make_shared<PrefixPathExtractor>("/tree/")));
  ArchiveServer::Handlers::RegisterJsonDataHandlers(store, context.sessionManager);
  RegisterDeviceInfoHandler(store, context.sessionManager);
}

}  // namespace Http::Server
