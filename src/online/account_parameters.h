// What the cloud-storage client side asks about an account: where its
// registration server is, with the account's cipher, its login, password and
// kind ("Consumer" or "Business"). Implemented by the cloud storage access
// data of the online account client.
#pragma once

#include <string>

#include "common/non_copyable.h"
#include "common/ustring.h"

namespace Tevlar {

class AccountParameters : public Common::NonCopyable {
 public:
  virtual ~AccountParameters() = default;
  virtual void GetRegistrationServer(Common::UString& host, int& port, std::string& cipher) = 0;
  virtual Common::UString GetLogin() = 0;
  virtual Common::UString GetPassword() = 0;
  virtual Common::UString GetAccountKind() = 0;
};

}  // namespace Tevlar
