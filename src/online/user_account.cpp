/*
 * Runs each account operation as a small lambda inside Run, which turns a failure of the work into
 * the operation's own error. The lambda builds an element list from the credentials, chooses a
 * reader for the answer and calls PerformRequest, which sends the request and repeats it after
 * connection errors. Results go from the reader to the caller's outputs only once PerformRequest
 * has returned. The retry clock is shared by the whole process behind a mutex, and each
 * PerformRequest works on its own copy.
 */
#include "online/user_account.h"

#include <functional>

#include "common/date_time.h"
#include "common/text_format.h"
#include "common/thread.h"
#include "common/value_text.h"
#include "online/account_errors.h"
#include "online/account_server.h"
#include "online/request_document.h"
#include "platform/thread_safety.h"

namespace Backup::Online {
namespace {

constexpr char16_t kAccessDenied[] = u"Access to the file is denied.";

// With attempts that fail at once, requests start at 0, 5, 10 and so on up to 55 s, which makes 12
// attempts before the error is passed on.
constexpr std::int64_t kRetryWindowMs = 55000;
constexpr unsigned kRetryPauseMs = 5000;

struct ClockState {
  Platform::Mutex mu;
  RetryClock clock GUARDED_BY(mu);
};

// The state is created on first use, which C++ makes safe between threads, and is never deleted,
// so it can still be used while other static objects are being destroyed.
ClockState& Clock() {
  static ClockState* state = new ClockState;
  return *state;
}

// Returns a copy so that the lock is released before now or sleep is called; a pause of 5 s would
// otherwise block SetRetryClockForTesting. Missing functions are filled in on the copy alone, and
// the stored clock keeps its gaps.
RetryClock CurrentClock() {
  ClockState& state = Clock();
  Platform::MutexLock lock(state.mu);
  RetryClock clock = state.clock;
  if (!clock.now) clock.now = [] { return GetSystemTimeMs(); };
  if (!clock.sleep) clock.sleep = [](unsigned ms) { Common::SleepMilliseconds(ms); };
  return clock;
}

// What Run needs to report an operation's failure. firstLine goes into the location of the empty
// login error and secondLine into that of the error wrapped around a failed work; a firstLine of 0
// turns the login test in Run off.
struct OperationSite {
  const char* name;
  int firstLine;
  int secondLine;
  std::uint32_t code;
  const char16_t* text;
};

constexpr OperationSite kGetRedirect{"GetRedirect", 398, 402, kErrorGetRedirect,
                                     u"Failed to get the address of the registration server."};
constexpr OperationSite kGetAllSubaccounts{"GetAllSubaccounts", 420, 424, kErrorGetAllSubaccounts,
                                           u"Failed to get subscriptions from the server."};
constexpr OperationSite kGetActiveSubaccount{"GetActiveSubaccount", 431, 435, kErrorGetActiveSubaccount,
                                             u"Failed to get subscriptions from the server."};
constexpr OperationSite kSetDesc{"SetDesc", 453, 457, kErrorSetDesc,
                                 u"Failed to set the description for the subscription on the server."};
constexpr OperationSite kSetStorageSize{"SetStorageSize", 475, 479, kErrorSetStorageSize,
                                        u"Failed to set the occupied space value."};
constexpr OperationSite kGetAccessToken{"GetAccessToken", 508, 512, kErrorGetAccessToken,
                                        u"Failed to retrieve the access token from the server."};
// The 0 skips the login test in Run, so this operation relies on the constructor's check alone.
constexpr OperationSite kCheckAccount{"CheckAccount", 0, 518, kErrorCheckAccount,
                                      u"Failed to check the user account on the server."};

class UserAccountImpl : public UserAccount {
 public:
  UserAccountImpl(const Credentials& credentials, std::shared_ptr<RequestFactory> requests)
      : credentials_(credentials), requests_(std::move(requests)) {
    // A constructor has no error to return, so an empty login is thrown here, while the operations
    // hand their errors back as return values.
    if (credentials_.Login.empty()) {
      Common::ThrowError(
          Common::Error(kErrorAccessDenied, kAccessDenied, ERROR_LOCATION_AT("ThrowIfEmptyCredentials", 525)));
    }
  }

  Common::Error GetRedirect(std::int64_t subaccount, Common::UString& host, int& port,
                            Common::UString& cipher) override {
    return Run(kGetRedirect, [&] {
      SimpleStringDeserializer reader(u"Url");
      RequestElements parameters = MakeCredentialElements(credentials_);
      parameters.Insert(RequestElement(u"Subaccount", Common::IntegerToWide(subaccount)));
      PerformRequest(u"GetRedirect", parameters, reader);
      // The answer is parsed into a local before an output is assigned, so a throw from the
      // request or the parsing leaves host, port and cipher as they were.
      const RedirectionDetails details = ParseRedirectionDetails(reader.Result);
      host = details.Host;
      port = details.Port;
      cipher = details.Cipher;
    });
  }

  Common::Error GetAllSubaccounts(std::vector<SubaccountInfo>& subaccounts) override {
    return Run(kGetAllSubaccounts, [&] {
      SubaccountDeserializer reader;
      PerformRequest(u"GetSubaccountsList", MakeCredentialElements(credentials_), reader);
      subaccounts.insert(subaccounts.end(), reader.Subaccounts.begin(), reader.Subaccounts.end());
    });
  }

  Common::Error GetActiveSubaccount(const Common::UString& machineId, SubaccountInfo& subaccount) override {
    return Run(kGetActiveSubaccount, [&] {
      SubaccountDeserializer reader;
      RequestElements parameters = MakeCredentialElements(credentials_);
      // The action is the same as in GetAllSubaccounts; the additional MachineId element is what
      // sets this request apart.
      parameters.Insert(RequestElement(u"MachineId", machineId));
      PerformRequest(u"GetSubaccountsList", parameters, reader);
      // An empty list passes PerformRequest as a success, so it is turned into an error here.
      // Being thrown outside the retry loop, it is not asked for again, and Run attaches it as the
      // reason of the operation's error.
      if (reader.Subaccounts.empty()) {
        Common::ThrowError(
            Common::Error(kErrorSubaccountNotFound,
                          Common::FormatPlaceholders(
                              u"The subscription assigned to the machine with ID '{0}' is not found.", {machineId}),
                          ERROR_LOCATION_AT("DoGetActiveSubaccount", 178)));
      }
      subaccount = reader.Subaccounts.front();
    });
  }

  Common::Error SetDesc(std::uint64_t id, const SubaccountDescription& description) override {
    return Run(kSetDesc, [&] {
      // The elements are nested from the inside out: id, Name and Description form Subaccount,
      // which goes into Subaccounts next to the credentials.
      RequestElements entry;
      entry.Insert(RequestElement(u"id", Common::UnsignedToWide(id)));
      entry.Insert(RequestElement(u"Name", description.Name));
      entry.Insert(RequestElement(u"Description", description.Description));
      RequestElements subaccount;
      subaccount.Insert(RequestElement(u"Subaccount", entry));
      RequestElements parameters = MakeCredentialElements(credentials_);
      parameters.Insert(RequestElement(u"Subaccounts", subaccount));
      UpdateSubaccountDeserializer reader;
      PerformRequest(u"UpdateSubaccounts", parameters, reader);
      // The reader refuses an answer without entries.
      const SubaccountStatus& first = reader.Statuses.front();
      // The entry has a status of its own besides the one PerformRequest has checked for the whole
      // answer, so a request that went through can still fail here.
      if (Common::Error error = MakeErrorForStatus(first.Status, ERROR_LOCATION_AT("UpdateSubaccount", 349));
          error.IsFailure()) {
        Common::ThrowError(error);
      }
    });
  }

  Common::Error SetStorageSize(std::uint64_t id, std::uint64_t bytes) override {
    return Run(kSetStorageSize, [&] {
      RequestElements parameters = MakeCredentialElements(credentials_);
      parameters.Insert(RequestElement(u"Subaccount", Common::UnsignedToWide(id)));
      // The shift by 20 divides by 1048576 and drops the rest: 3145727 bytes, one short of 3 MiB,
      // are sent as 2, and anything below 1 MiB as 0.
      parameters.Insert(RequestElement(u"CurrentStorageSize", Common::UnsignedToWide(bytes >> 20)));
      EmptyDeserializer reader;
      PerformRequest(u"UpdateStorageSize", parameters, reader);
    });
  }

  Common::Error GetAccessToken(std::uint64_t id, Common::UString& token) override {
    return Run(kGetAccessToken, [&] {
      RequestElements parameters = MakeCredentialElements(credentials_);
      parameters.Insert(RequestElement(u"Subaccount", Common::UnsignedToWide(id)));
      SimpleStringDeserializer reader(u"Token");
      PerformRequest(u"GetMachineToken", parameters, reader);
      token = reader.Result;
    });
  }

  Common::Error CheckAccount() override {
    return Run(kCheckAccount, [&] {
      // No result is taken from the reader; the account counts as valid when PerformRequest
      // returns without throwing.
      EmptyDeserializer reader;
      PerformRequest(u"CheckAccount", MakeCredentialElements(credentials_), reader);
    });
  }

 private:
  // The frame of every operation: the login test, the work, and the
  // operation's own error over the work's.
  template <typename Work>
  Common::Error Run(const OperationSite& site, Work&& work) {
    if (site.firstLine != 0 && credentials_.Login.empty()) {
      return Common::Error(kErrorAccessDenied, kAccessDenied, ERROR_LOCATION_AT(site.name, site.firstLine));
    }
    // Only Common::Error becomes a return value. Other exceptions, such as std::bad_alloc, pass
    // through to the caller of the operation.
    try {
      work();
      return Common::Error();
    } catch (const Common::Error& cause) {
      Common::Error error(site.code, site.text, ERROR_LOCATION_AT(site.name, site.secondLine));
      error.AddReason(cause);
      return error;
    }
  }

  void PerformRequest(const Common::UString& action, const RequestElements& parameters, ResponseDeserializer& reader) {
    // The clock is taken once, so the deadline and the later checks use the same time source even
    // if the test clock is replaced meanwhile.
    const RetryClock clock = CurrentClock();
    const std::int64_t deadline = clock.now() + kRetryWindowMs;
    for (;;) {
      try {
        std::unique_ptr<Request> request = requests_->Create(action, parameters);
        std::unique_ptr<Response> response = CreateResponseOverDeserializer(reader);
        // A failed transfer is thrown into the handler below, so that transfer and status errors
        // meet the same retry decision. The status is asked for only after the transfer has
        // succeeded.
        if (Common::Error error = request->Perform(*response); error.IsFailure()) Common::ThrowError(error);
        if (Common::Error error = reader.GetStatusError(ERROR_LOCATION_AT("PerformRequest", 368)); error.IsFailure()) {
          Common::ThrowError(error);
        }
        return;
      } catch (const Common::Error& error) {
        // The next attempt must start inside the window.
        if (error.Find(kErrorConnection).IsSuccess() ||
            clock.now() + static_cast<std::int64_t>(kRetryPauseMs) > deadline) {
          throw;
        }
      }
      clock.sleep(kRetryPauseMs);
    }
  }

  Credentials credentials_;
  std::shared_ptr<RequestFactory> requests_;
};

}  // namespace

std::unique_ptr<UserAccount> CreateUserAccountImpl(const Credentials& credentials,
                                                   std::shared_ptr<RequestFactory> requests) {
  return std::make_unique<UserAccountImpl>(credentials, std::move(requests));
}

// Takes effect with the next PerformRequest, not with one already running. Passing an empty
// RetryClock brings the system's clock and sleep back.
void SetRetryClockForTesting(RetryClock clock) {
  ClockState& state = Clock();
  Platform::MutexLock lock(state.mu);
  state.clock = std::move(clock);
}

}  // namespace Backup::Online
