// The cloud storage access data of a logged-in account: the entry of the
// online account client for the archive layer.
//
// GetTevlarAccessData checks the credentials with the account service of the
// account's kind ("GetRedirect"), then finds the account's front-end server
// (cached, or asked of its registration server) and sets up its certificate
// storage below "OnlineBackup/Consumer" or "OnlineBackup/Business" of the
// product's common data folder. It blocks its caller for the account-service
// requests (each retried for up to 55 s while the service cannot be reached)
// and the discovery. Nothing is kept between calls.
//
// Errors: 0x2A00003 "Wrong account type." for a kind other than 1 and 2;
// 0x2A0000B "Invalid account credentials." when the service refused the
// credentials (the service's error is its reason); otherwise the error of
// the failing step (0x12700A7 for a failed check). When no connection
// factory is registered for the kind, 0x12700B0 is thrown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/ustring.h"
#include "online/account_credentials.h"

namespace Backup::Online {

// `passwordText` is handed to the certificate storage's account parameters
// unchanged and never sent to the account service. `out` is emptied first and
// owns a new record only on success.
Common::Error GetTevlarAccessData(const Credentials& credentials, const Common::UString& passwordText,
                                  std::uint32_t kind, std::unique_ptr<TevlarAccessData>& out);

// 0x2A0000B "Invalid account credentials." over `error` when its chain holds
// 0x1270003 (BadCredentials) or 0x1270005 (AccountAbsent); else `error`.
Common::Error ConvertAccountServerError(const Common::Error& error);

}  // namespace Backup::Online
