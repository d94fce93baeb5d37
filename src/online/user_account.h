// One account of the online account service, as a client object: one
// operation per service action. Every operation sends a signed request with
// the account's credentials block, reads the answer and returns the
// operation's own error with the cause as its reason (the service's status
// word stays visible at the end of the chain).
//
// A service that cannot be reached (0x12700AE anywhere in the chain) is
// asked again every 5 s for up to 55 s from the first attempt; status and
// parse errors are never repeated. Operations block their caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/non_copyable.h"
#include "common/ustring.h"
#include "online/account_answers.h"
#include "online/account_credentials.h"

namespace Backup::Online {

class RequestFactory;

struct SubaccountDescription {
  Common::UString Name;
  Common::UString Description;
};

class UserAccount : public Common::NonCopyable {
 public:
  virtual ~UserAccount() = default;
  // "GetRedirect": the registration server of the subaccount (-1 consumer,
  // 0 business) and the account's cipher; the outputs change only on success.
  virtual Common::Error GetRedirect(std::int64_t subaccount, Common::UString& host, int& port,
                                    Common::UString& cipher) = 0;
  // Appends the account's subaccounts in answer order.
  virtual Common::Error GetAllSubaccounts(std::vector<SubaccountInfo>& subaccounts) = 0;
  // The first subaccount of the machine.
  virtual Common::Error GetActiveSubaccount(const Common::UString& machineId, SubaccountInfo& subaccount) = 0;
  virtual Common::Error SetDesc(std::uint64_t subaccount, const SubaccountDescription& description) = 0;
  // Sends the size in whole MiB, rounded down.
  virtual Common::Error SetStorageSize(std::uint64_t subaccount, std::uint64_t bytes) = 0;
  virtual Common::Error GetAccessToken(std::uint64_t subaccount, Common::UString& token) = 0;
  // "CheckAccount".
  virtual Common::Error CheckAccount() = 0;
};

// Throws 0x40014 "Access to the file is denied." for an empty login.
std::unique_ptr<UserAccount> CreateUserAccountImpl(const Credentials& credentials,
                                                   std::shared_ptr<RequestFactory> requests);

// Test-only: the clock and the sleep of the retries (a missing function: the
// system's).
struct RetryClock {
  std::function<std::int64_t()> now;  // milliseconds
  std::function<void(unsigned)> sleep;
};
void SetRetryClockForTesting(RetryClock clock);

}  // namespace Backup::Online
