/*
 * Fetches cloud storage access data with the session's credentials and keeps the last good record
 * in cache_. GetAccessData and Refresh hold mutex_ for the whole of Fetch, so when two threads ask
 * first at once, the second waits and finds the record that the first one cached. Fetch writes
 * cache_ as its last step, after the checks that can throw.
 */
#include "online/access_data_provider_impl.h"

#include <utility>

#include "archive/archive_errors.h"
#include "common/utf8.h"
#include "http/archive_tracer.h"
#include "online/tevlar_access_data.h"

namespace ArchiveServer {

AccessDataProviderImpl::AccessDataProviderImpl(std::weak_ptr<CredentialsProvider> credentials, std::int32_t accountType,
                                               AccessDataFetcher fetch)
    : credentials_(std::move(credentials)), accountType_(accountType), fetch_(std::move(fetch)) {}

void AccessDataProviderImpl::Fetch(const std::shared_ptr<Tracer>& tracer) {
  // This strong reference keeps the session alive until Fetch returns, even if its owner lets go
  // during the request.
  const std::shared_ptr<CredentialsProvider> session = credentials_.lock();
  if (!session) {
    Common::ThrowError(MakeStatusError(kErrorSessionGone, "Access data provider has outlived it's session", 0,
                                       ERROR_LOCATION_AT("Refresh", __LINE__)));
  }
  const Backup::Online::Credentials credentials = session->GetAccountCredentials();
  const Common::UString localPath = session->GetLocalPath();
  // The login only: the password never reaches a trace.
  tracer->Trace(Common::kTraceInformation, kArchiveTraceFacility, "Getting access data for account: %s, type = %s",
                Common::ConvertToUtf8(credentials.Login).c_str(), accountType_ == 1 ? "consumer" : "business");
  std::unique_ptr<Backup::Online::TevlarAccessData> data;
  const Common::Error error = fetch_(credentials, localPath, static_cast<std::uint32_t>(accountType_), data);
  if (error.IsFailure()) Common::ThrowError(error);
  // Success with no data also counts as a failure; otherwise the assignment below would replace a
  // good record with null.
  if (!data) {
    Common::ThrowError(MakeStatusError(kErrorGeneric, "No cloud storage access data.", 0, ERROR_LOCATION));
  }
  // Callers that still hold the previous record keep it alive through their own shared_ptr.
  cache_ = std::move(data);
}

std::shared_ptr<Backup::Online::TevlarAccessData> AccessDataProviderImpl::GetAccessData(
    const std::shared_ptr<Tracer>& tracer) {
  Platform::MutexLock lock(mutex_);
  if (!cache_) Fetch(tracer);
  // The pointer is copied for the caller before the lock is released.
  return cache_;
}

std::shared_ptr<Backup::Online::TevlarAccessData> AccessDataProviderImpl::Refresh(
    const std::shared_ptr<Tracer>& tracer) {
  Platform::MutexLock lock(mutex_);
  Fetch(tracer);
  return cache_;
}

std::shared_ptr<AccessDataProvider> CreateAccessDataProvider(std::weak_ptr<CredentialsProvider> credentials,
                                                             std::int32_t accountType) {
  return std::make_shared<AccessDataProviderImpl>(std::move(credentials), accountType,
                                                  Backup::Online::GetTevlarAccessData);
}

}  // namespace ArchiveServer
