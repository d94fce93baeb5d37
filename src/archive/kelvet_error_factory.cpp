// The archive layer's error factory: engine statuses become errors of the
// facility 0x2A0 whose records keep the status and, for an item, its text.
#include "archive/archive_api_remote.h"
#include "archive/archive_errors.h"
#include "common/error.h"

namespace Kelvet {

namespace {

// True when kind carries every bit of bits. A kind of just KIND_ARCHIVE fails the test for
// KIND_ARCHIVE | KIND_ITEM, where a plain "any bit" test would let it through.
bool AllSet(std::uint32_t kind, std::uint32_t bits) { return (kind & bits) == bits; }

class KelvetErrorFactory final : public ErrorFactory {
 public:
  void Throw(int status, std::uint32_t kind, const char* text, const Common::ErrorLocation& location) override {
    Common::ThrowError(ArchiveServer::MakeStatusError(GetErrorCode(status, kind), text, status, location));
  }
  void ThrowForItem(int status, std::uint32_t kind, const char* text, const std::string& item,
                    const Common::ErrorLocation& location) override {
    Common::ThrowError(ArchiveServer::MakeItemError(GetErrorCode(status, kind), text, item, status, location));
  }
};

}  // namespace

std::uint32_t GetErrorCode(int status, std::uint32_t kind) {
  switch (status) {
    case AR_ERR_NOT_FOUND:
      // The narrower test comes first: a kind with both bits also passes the archive test below,
      // so in the other order a missing item would be reported as a missing archive.
      if (AllSet(kind, KIND_ARCHIVE | KIND_ITEM)) return ArchiveServer::kErrorLibraryNotFound;
      if (AllSet(kind, KIND_ARCHIVE)) return ArchiveServer::kErrorArchiveNotFound;
      break;
    case AR_ERR_LOCKED:
    case AR_ERR_BUSY:
      if (AllSet(kind, KIND_ARCHIVE)) return ArchiveServer::kErrorArchiveLocked;
      break;
    // From here the kind does not matter: lack of space and encryption have one code each.
    case AR_ERR_NO_SPACE: return ArchiveServer::kErrorQuotaExceeded;
    case AR_ERR_ENCRYPTED: return ArchiveServer::kErrorEncrypted;
    case AR_ERR_EXISTS:
      // Without the link bit an existing name ends as kErrorGeneric.
      if (AllSet(kind, KIND_ARCHIVE | KIND_ITEM | KIND_LINK)) return ArchiveServer::kErrorLinkExists;
      break;
    default: break;
  }
  return ArchiveServer::kErrorGeneric;
}

std::shared_ptr<ErrorFactory> CreateErrorFactory() { return std::make_shared<KelvetErrorFactory>(); }

}  // namespace Kelvet
