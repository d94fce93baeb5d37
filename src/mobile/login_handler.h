// Login and logout ("/session"). A login posts either {"jwt": token, "user":
// {...}} or {"username", "password", "accountType"}; it runs on a thread of
// its own and answers 204 with the session cookie, or an error document.
//
// A login changes nothing before its credentials are proven: a token by its
// signature (with the server's key; none configured refuses every token),
// its times and its expiry claim; a password by the account service, asked
// through a provider made for the attempt alone. Only then is the session
// opened or handed the new credentials. User names must be one path
// component. Cookies are set one header line each, HttpOnly and
// SameSite=Strict, and Secure over HTTPS.
//
// Every login that sets the session cookie is a login of its own with a new
// random cookie value (SessionManager::OpenLogin); a password login that
// came with the live cookie of the same user and password keeps that one.
// Logout ends the login of the request's session cookie (its archive access
// tokens with it) and answers 204; the session and its other logins stay.
#pragma once

#include <memory>

#include "http/handler_store.h"
#include "http/session.h"
#include "mobile/login_session.h"

namespace Http {

struct LoginSettings {
  // The listener speaks HTTPS.
  bool secureCookies = false;
  // Makes the provider whose Refresh proves a login's credentials. Without
  // one every login is refused.
  AccessDataProviderFactory accessData;
};

std::unique_ptr<Server::RequestHandler> CreateLoginHandler(std::shared_ptr<SessionManager> manager,
                                                           LoginSettings settings);
std::unique_ptr<Server::RequestHandler> CreateLogoutHandler(std::shared_ptr<SessionManager> manager);

}  // namespace Http
