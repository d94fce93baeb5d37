/*
 * Runs the client binding against an engine process created for each test. A provider with fixed
 * bytes records the reasons it is asked for, which shows when the engine calls back, and the
 * failure tests read the text and fields of the thrown errors.
 */
#include "archive/tevlr_client_remote.h"

#include <gtest/gtest.h>

#include <cstring>

#include "archive/archive_errors.h"
#include "common/utf8.h"

namespace Kelvet::TevlrClient::Remote {
namespace {

// Fills a fixed certificate and key, counting the engine's requests.
class FixedProvider final : public CertificateProvider {
 public:
  int RenewCertificate(int reason, const CertificateOutput& output) override {
    reasons.push_back(reason);
    // Both buffers share this record, which must be initialized before the first __vqn_malloc.
    static vqn_malloc_item item;
    static bool registered = (vqn_malloc_item_init(&item, __FILE__, __LINE__), true);
    (void)registered;
    *output.certificate = static_cast<std::uint8_t*>(__vqn_malloc(&item, 1, 3));
    std::memcpy(*output.certificate, "crt", 3);
    *output.certificateSize = 3;
    *output.key = static_cast<std::uint8_t*>(__vqn_malloc(&item, 1, 3));
    std::memcpy(*output.key, "key", 3);
    *output.keySize = 3;
    *output.keyType = 1;
    return 0;
  }
  std::vector<int> reasons;
};

class TevlrClientTest : public ::testing::Test {
 protected:
  TevlrClientTest() {
    EXPECT_EQ(vqn_process_alloc(&process_), 0);
    client_ = Client::Create(CreateErrorFactory(), process_);
  }
  ~TevlrClientTest() override {
    // The client goes first because its handle was allocated from the process; left to member
    // destruction, it would be released after vqn_process_free.
    client_.reset();
    vqn_process_free(process_);
  }
  vqn_process* process_ = nullptr;
  std::shared_ptr<Client> client_;
};

TEST_F(TevlrClientTest, ProviderIsAskedAtRegistration) {
  auto provider = std::make_shared<FixedProvider>();
  client_->SetHost("front.example:443");
  client_->SetIdentity("lumvarin", 1, 0, 1);
  client_->SetCertificateProvider(provider);
  // The comparison right after the call proves that the request came during registration, exactly
  // once and with the "not found" reason.
  EXPECT_EQ(provider->reasons, std::vector<int>{VQN_ERR_NOT_FOUND});
}

TEST_F(TevlrClientTest, FailuresRaiseTheClientErrors) {
  try {
    // An address without a port is refused at once, and the error carries it in the "Item" field.
    client_->SetHost("no-port");
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "Failed to set cloud storage address.");
    EXPECT_STREQ(error.GetTextField("Item"), "no-port");
    EXPECT_EQ(error.GetCode(), ArchiveServer::kErrorGeneric);
  }
  // A provider that is gone fails the renewal.
  auto provider = std::make_shared<FixedProvider>();
  std::weak_ptr<CertificateProvider> weak = provider;
  // With the last owner gone, lock() in the callback gives null and the renewal answers
  // kRenewalFailed, which makes the registration itself fail.
  provider.reset();
  try {
    client_->SetCertificateProvider(weak);
    FAIL() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(Common::WideToAscii(error.Describe()), "Failed to setup cloud storage certificate renewal.");
  }
}

}  // namespace
}  // namespace Kelvet::TevlrClient::Remote
