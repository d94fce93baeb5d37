// The cloud storage access data of a login session: fetched from the online
// account service on first use, cached, and fetched anew on request. A fetch
// is also the check of the session's password: a failed fetch throws and
// leaves the cache as it was.
//
// The provider holds its session only weakly; once the session is gone every
// fetch fails with 0x2A0000D, while data fetched earlier is still answered by
// GetAccessData. Fetches of one provider are serialised.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "archive/access_data_provider.h"
#include "common/error.h"
#include "platform/thread_safety.h"

namespace ArchiveServer {

inline constexpr std::uint32_t kErrorSessionGone = 0x2A0000D;

// Asks the account service: (credentials, local path text, account type 1 or
// 2, out data) -> an empty error and the data, or the failure.
using AccessDataFetcher =
    std::function<Common::Error(const Backup::Online::Credentials&, const Common::UString&, std::uint32_t,
                                std::unique_ptr<Backup::Online::TevlarAccessData>&)>;

class AccessDataProviderImpl final : public AccessDataProvider {
 public:
  // accountType: 1 consumer, 2 business.
  AccessDataProviderImpl(std::weak_ptr<CredentialsProvider> credentials, std::int32_t accountType,
                         AccessDataFetcher fetch);

  std::shared_ptr<Backup::Online::TevlarAccessData> GetAccessData(const std::shared_ptr<Tracer>& tracer) override;
  std::shared_ptr<Backup::Online::TevlarAccessData> Refresh(const std::shared_ptr<Tracer>& tracer) override;

 private:
  void Fetch(const std::shared_ptr<Tracer>& tracer) REQUIRES(mutex_);

  Platform::Mutex mutex_;
  const std::weak_ptr<CredentialsProvider> credentials_;
  std::shared_ptr<Backup::Online::TevlarAccessData> cache_ GUARDED_BY(mutex_);
  const std::int32_t accountType_;
  const AccessDataFetcher fetch_;
};

// A login session's provider that asks the online account service
// (GetTevlarAccessData).
std::shared_ptr<AccessDataProvider> CreateAccessDataProvider(std::weak_ptr<CredentialsProvider> credentials,
                                                             std::int32_t accountType);

}  // namespace ArchiveServer
