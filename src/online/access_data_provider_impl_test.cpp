/*
 * Tests the provider's caching, its failure handling, its weak hold on the session and its trace,
 * with a fake in place of the account service. The fake numbers its records by the count of calls
 * so far, so a port shows which call produced the record in hand. Failures are queued in the fake
 * before the call that should meet them. The fixture owns the session and the fake, and each test
 * builds its own provider on them.
 */
#include "online/access_data_provider_impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.h"
#include "concurrency/trace_capture_test_util.h"
#include "http/archive_tracer.h"

namespace ArchiveServer {
namespace {

constexpr char16_t kPassword[] = u"s3cret-Pa55";
// The tests check that this code reaches the caller unchanged; it differs from kErrorSessionGone,
// so the two failures can't be confused.
constexpr std::uint32_t kInvalidCredentials = 0x2A0000B;

class Session final : public CredentialsProvider {
 public:
  Backup::Online::Credentials GetAccountCredentials() override {
    Backup::Online::Credentials credentials;
    credentials.Login = u"u@x.io";
    credentials.Password = kPassword;
    return credentials;
  }
  Common::UString GetLocalPath() override { return u"tenant-7"; }
};

// Answers a new record per call, numbered by its port, or the queued failure.
struct FakeService {
  struct Call {
    Backup::Online::Credentials credentials;
    Common::UString localPath;
    std::uint32_t type;
  };
  std::vector<Call> calls;
  std::vector<Common::Error> failures;

  AccessDataFetcher Fetcher() {
    // The lambda keeps a pointer to this object, so the FakeService must outlive the provider that
    // holds the fetcher.
    return [this](const Backup::Online::Credentials& credentials, const Common::UString& localPath, std::uint32_t type,
                  std::unique_ptr<Backup::Online::TevlarAccessData>& out) {
      // The call is recorded before the failure queue is looked at, so failed calls count towards
      // the port numbers too.
      calls.push_back({credentials, localPath, type});
      if (!failures.empty()) {
        Common::Error failure = failures.front();
        failures.erase(failures.begin());
        return failure;
      }
      out = std::make_unique<Backup::Online::TevlarAccessData>();
      out->FesHost = "fes";
      out->FesPort = static_cast<int>(calls.size());
      return Common::Error();
    };
  }
};

class AccessDataProviderTest : public ::testing::Test {
 protected:
  // This is the owning reference; providers get a weak one, so resetting it ends the session for
  // them.
  std::shared_ptr<Session> session_ = std::make_shared<Session>();
  FakeService service_;
  std::shared_ptr<Tracer> tracer_ = CreateArchiveTracer("login");
};

TEST_F(AccessDataProviderTest, CachedDataIsFetchedOnceAndRefreshAlwaysFetches) {
  AccessDataProviderImpl provider(session_, 1, service_.Fetcher());
  EXPECT_TRUE(service_.calls.empty());  // nothing before the first use
  EXPECT_EQ(provider.GetAccessData(tracer_)->FesPort, 1);
  EXPECT_EQ(provider.GetAccessData(tracer_)->FesPort, 1);
  EXPECT_EQ(provider.Refresh(tracer_)->FesPort, 2);
  EXPECT_EQ(provider.GetAccessData(tracer_)->FesPort, 2);
  EXPECT_EQ(provider.Refresh(tracer_)->FesPort, 3);
  // A fatal check, because the lines below index into the vector.
  ASSERT_EQ(service_.calls.size(), 3u);
  EXPECT_EQ(service_.calls[0].credentials.Login, u"u@x.io");
  EXPECT_EQ(service_.calls[0].credentials.Password, kPassword);
  EXPECT_EQ(service_.calls[0].localPath, u"tenant-7");
  EXPECT_EQ(service_.calls[0].type, 1u);
}

// A refresh is the password check of a login: when it fails, the error
// reaches the caller and the data fetched before stays.
TEST_F(AccessDataProviderTest, AFailedFetchThrowsAndChangesNothing) {
  AccessDataProviderImpl provider(session_, 2, service_.Fetcher());
  service_.failures.push_back(Common::Error(kInvalidCredentials, "Invalid account credentials.", ERROR_LOCATION));
  try {
    provider.GetAccessData(tracer_);
    // FAIL records the failure and returns from the test; it is reached if the call above didn't
    // throw.
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kInvalidCredentials);
  }
  const auto first = provider.GetAccessData(tracer_);  // the cache stayed empty
  // The failed call was number 1, so the first record carries port 2.
  EXPECT_EQ(first->FesPort, 2);

  service_.failures.push_back(Common::Error(kInvalidCredentials, "Invalid account credentials.", ERROR_LOCATION));
  EXPECT_THROW(provider.Refresh(tracer_), Common::Error);
  // Compares pointers: the very same record must come back, not an equal one fetched again.
  EXPECT_EQ(provider.GetAccessData(tracer_), first);
  // One failed call, one good one and the failed refresh; the last GetAccessData came from the
  // cache.
  EXPECT_EQ(service_.calls.size(), 3u);
}

TEST_F(AccessDataProviderTest, AProviderThatOutlivedItsSessionFetchesNoMore) {
  AccessDataProviderImpl provider(session_, 1, service_.Fetcher());
  const auto cached = provider.GetAccessData(tracer_);
  session_.reset();
  try {
    provider.Refresh(tracer_);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), kErrorSessionGone);
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "Access data provider has outlived it's session");
  }
  EXPECT_EQ(provider.GetAccessData(tracer_), cached);
  // The count is still 1: the refresh failed at the session check, before it reached the service.
  EXPECT_EQ(service_.calls.size(), 1u);

  // An empty weak pointer behaves like an expired one, and with nothing cached even GetAccessData
  // has to throw.
  AccessDataProviderImpl orphan(std::weak_ptr<CredentialsProvider>(), 1, service_.Fetcher());
  EXPECT_THROW(orphan.GetAccessData(tracer_), Common::Error);
}

TEST_F(AccessDataProviderTest, TheTraceNamesLoginAndTypeButNeverThePassword) {
  // The 7 shows that a type other than 1 is traced as business.
  const struct {
    std::int32_t type;
    const char16_t* word;
  } cases[] = {{1, u"type = consumer"}, {2, u"type = business"}, {7, u"type = business"}};
  for (const auto& c : cases) {
    AppBackup::Testing::TraceCapture capture;
    AccessDataProviderImpl(session_, c.type, service_.Fetcher()).Refresh(tracer_);
    // The password must be missing from every captured text, while one text with both the login
    // and the type word is enough.
    bool named = false;
    for (const auto& traced : capture.Texts()) {
      EXPECT_EQ(traced.text.find(kPassword), std::u16string::npos);
      if (traced.text.find(u"Getting access data for account: u@x.io, ") != std::u16string::npos &&
          traced.text.find(c.word) != std::u16string::npos) {
        named = true;
      }
    }
    EXPECT_TRUE(named) << c.type;
  }
}

}  // namespace
}  // namespace ArchiveServer
