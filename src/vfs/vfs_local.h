// The provider of the machine's own files ("avfs:/localos") and the VFS that
// it hands out: the file system root "/" behind a root decorator, so that the
// VFS root reports no path, keeps ".." at the top and hides the special file
// types from listings.
#pragma once

#include <map>
#include <memory>
#include <utility>

#include "net/uri_parts.h"
#include "vfs/vfs.h"

namespace FileManagement {

class VFSProviderBase : public virtual VFSProvider {
 public:
  explicit VFSProviderBase(Common::UriParts root) : root_(std::move(root)) {}
  Common::UriParts GetRootUri() override { return root_; }
  // The directory under which the provider's VFSs live, or none.
  virtual std::unique_ptr<i_dir> OpenBaseDir() = 0;

 private:
  Common::UriParts root_;
};

class VFSProviderLocal : public VFSProviderBase {
 public:
  using VFSProviderBase::VFSProviderBase;
  // A VFS over the base directory: its root for an empty location, else the
  // location below it (a path or a "file:" URI).
  std::unique_ptr<VFS> OpenVfs(const Common::UString& location) override;
  // Throws 0x40007 "Failed to get the root directory." (field "uri") for a
  // URI the provider does not accept, else OpenVfs with the whole text.
  std::unique_ptr<VFS> OpenVfsForUri(const Common::UString& uri) override;
  // "file:" URIs without host, and "avfs:/local".
  bool AcceptsUri(const Common::UriParts& parts) override;
};

class VFSProviderOSFiles : public VFSProviderLocal {
 public:
  using VFSProviderLocal::VFSProviderLocal;
  // Scheme and path equal to the root's (the local rule for "avfs:/local").
  bool AcceptsUri(const Common::UriParts& parts) override;
  // "/".
  std::unique_ptr<i_dir> OpenBaseDir() override;
};

// Forwards every VFS operation to an inner VFS that it owns; OpenDir is the
// shared one over this object's OpenRootDir.
struct DefaultVFSDelegateTraits {};

template <class Traits>
class VFSDelegateTempl : public VFS {
 public:
  explicit VFSDelegateTempl(std::unique_ptr<VFS> inner) : inner_(std::move(inner)) {}

  Common::UString GetUri() override { return inner_->GetUri(); }
  void SetCredentials(const std::pair<Common::UString, Common::UString>& credentials) override {
    inner_->SetCredentials(credentials);
  }
  std::unique_ptr<i_dir> OpenRootDir() override { return inner_->OpenRootDir(); }
  std::unique_ptr<ro_file> CreateFile(bool openExisting) override { return inner_->CreateFile(openExisting); }
  std::unique_ptr<ro_file> CreateFileUnlocked(bool openExisting) override {
    return inner_->CreateFileUnlocked(openExisting);
  }
  Common::UString GetEntryUri(i_dir::iterator& entry) override { return inner_->GetEntryUri(entry); }
  Common::UString GetDirUri(i_dir& directory) override { return inner_->GetDirUri(directory); }
  void GetProperties(std::map<Common::UString, Common::UString>& properties) override {
    inner_->GetProperties(properties);
  }

 private:
  std::unique_ptr<VFS> inner_;
};

// Throws 0x40007 "Failed to get the root directory." (field "uri": the parts
// written back) unless the provider accepts the parts.
void EnsurePathIsLocal(VFSProvider& provider, const Common::UriParts& parts);

}  // namespace FileManagement
