/*
 * Resolves "avfs:" URIs to providers through one map that the whole process shares. Providers are
 * first collected in a repository, whose Add puts a translating wrapper around each; SetProvider
 * then copies the entries into the map, and GetProvider splits a URI into the key to look up and
 * the location to open. Until SetProvider has run, every lookup fails as an unsupported scheme.
 */
#include "vfs/vfs_provider_manager.h"

#include <map>
#include <utility>

#include "common/message_catalog.h"
#include "common/safe_assert.h"
#include "common/trace.h"
#include "platform/thread_safety.h"
#include "vfs/vfs_local.h"

namespace FileManagement {

namespace {

const Common::ErrorFieldKind kSchemeKind("scheme,$module", {{"scheme", Common::ErrorFieldType::WideText}});

constexpr Common::UStringView kAvfsPrefix = u"avfs:";

// Both callers pass the whole URI text as `scheme`, and their own location, so that the error
// names SetProvider or GetProvider and not this helper.
[[noreturn]] void ThrowSchemeNotSupported(const Common::UString& scheme, Common::ErrorLocation location) {
  Common::Error error(kErrorSchemeNotSupported, Common::GetMessageText(Common::Msg::VfsSchemeNotSupported), kSchemeKind,
                      {scheme}, location);
  Common::TraceError(Common::kTraceDebug, error);
  Common::ThrowError(error);
}

Common::UString RootText(VFSProvider& provider) {
  Common::UriParts root = provider.GetRootUri();
  return Common::UnparseUri(root);
}

// Maps "avfs:" URIs to locations for the provider it wraps.
class VfsProviderWrapper : public VFSProvider {
 public:
  explicit VfsProviderWrapper(std::shared_ptr<VFSProvider> inner) : inner_(std::move(inner)) {}

  std::unique_ptr<VFS> OpenVfs(const Common::UString& text) override {
    if (text == RootText(*this)) return inner_->OpenVfs(Common::UString());
    return inner_->OpenVfs(Location(text));
  }

  std::unique_ptr<VFS> OpenVfsForUri(const Common::UString& text) override {
    // For "avfs:/localos" Location would give an empty text, and the local provider's
    // OpenVfsForUri throws on that; the bare root therefore goes to OpenVfs, where an empty
    // location is valid.
    if (text == RootText(*this)) return inner_->OpenVfs(Common::UString());
    return inner_->OpenVfsForUri(Location(text));
  }

  bool AcceptsUri(const Common::UriParts& parts) override {
    if (!IsAvfs(parts)) return inner_->AcceptsUri(parts);
    const Common::UriParts root = GetRootUri();
    if (!IsAvfs(root) || !IsAvfs(parts)) Common::SafeAssertFailed("IsAvfs(root) && IsAvfs(target)", __FILE__, 62);
    Common::UString rootPath = root.Path;
    // A root path is compared in its absolute form: "localos" becomes "/localos" and an empty path
    // becomes "/". The match is on the whole path and ignores the query, so "/localos/x" is
    // refused.
    if (rootPath.empty() || rootPath[0] != u'/') rootPath.insert(rootPath.begin(), u'/');
    return parts.Path == rootPath;
  }

  Common::UriParts GetRootUri() override { return inner_->GetRootUri(); }

 private:
  // The query of an "avfs:" URI, any other text unchanged.
  static Common::UString Location(const Common::UString& text) {
    // Parsing an empty text throws, yet an empty location is valid and must reach the inner
    // provider.
    if (text.empty()) return text;
    Common::UriParts parts(text);
    return IsAvfs(parts) ? parts.Query : text;
  }

  std::shared_ptr<VFSProvider> inner_;
};

class VfsProvidersRepoImpl : public VfsProvidersRepo {
 public:
  void Add(const VfsProviderEntry& entry) override {
    entries_.push_back({std::make_shared<VfsProviderWrapper>(entry.Provider), entry.Tag});
  }
  std::vector<VfsProviderEntry> GetAll() override { return entries_; }
  void AddRange(const std::vector<VfsProviderEntry>& entries) override {
    entries_.insert(entries_.end(), entries.begin(), entries.end());
  }

 private:
  std::vector<VfsProviderEntry> entries_;
};

// The providers of the process by root URI text.
class ProviderTable {
 public:
  void Install(const Common::UString& rootText, const VfsProviderEntry& entry) EXCLUDES(mutex_) {
    Platform::MutexLock lock(mutex_);
    entries_[rootText] = entry;
  }

  // The shared pointer is copied while the lock is held, so the provider stays alive for the
  // caller even if Install replaces the entry right afterwards. The VFS is opened after the lock
  // is released.
  std::shared_ptr<VFSProvider> Find(const Common::UString& key) EXCLUDES(mutex_) {
    Platform::MutexLock lock(mutex_);
    auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second.Provider;
  }

 private:
  Platform::Mutex mutex_;
  std::map<Common::UString, VfsProviderEntry> entries_ GUARDED_BY(mutex_);
};

ProviderTable& Table() {
  static ProviderTable table;
  return table;
}

}  // namespace

bool IsAvfs(const Common::UriParts& parts) { return parts.Scheme == u"avfs"; }

std::shared_ptr<VfsProvidersRepo> CreateVfsProvidersRepo() { return std::make_shared<VfsProvidersRepoImpl>(); }

void AddOSFilesProvider(VfsProvidersRepo& repo) {
  repo.Add({std::make_shared<VFSProviderOSFiles>(Common::UriParts(u"avfs:/localos")), 1});
}

void SetProvider(VfsProvidersRepo& repo) {
  for (const VfsProviderEntry& entry : repo.GetAll()) {
    const Common::UString rootText = RootText(*entry.Provider);
    // The text tested here becomes the map key. GetProvider builds only keys that start with this
    // prefix, so an entry under any other text could never be found.
    if (!Common::UStringView(rootText).starts_with(kAvfsPrefix)) {
      ThrowSchemeNotSupported(rootText, ERROR_LOCATION_AT("SetProvider", 190));
    }
    Table().Install(rootText, entry);
  }
}

std::unique_ptr<VFS> GetProvider(const Common::UString& uri) {
  Common::UriParts parts(uri);
  std::shared_ptr<VFSProvider> provider;
  // For "avfs:/localos?/tmp" the key is "avfs:/localos" and the location "/tmp". A foreign scheme
  // leaves the pointer null and so ends in the same error as an unknown path.
  if (IsAvfs(parts)) provider = Table().Find(Common::UString(kAvfsPrefix) + parts.Path);
  if (!provider) ThrowSchemeNotSupported(Common::UnparseUri(parts), ERROR_LOCATION_AT("GetProvider", 167));
  return provider->OpenVfs(parts.Query);
}

}  // namespace FileManagement
