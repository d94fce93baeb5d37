/*
 * Builds the VFS over the machine's files in layers: OpenBaseDir supplies the directory,
 * MakeFilteredRootDir hides its path, a simple VFS does the work, and VfsLocalImpl adds the
 * property names. A derived provider changes the result through the virtual OpenBaseDir and
 * AcceptsUri. URIs are checked before anything is opened.
 */
#include "vfs/vfs_local.h"

#include "common/message_catalog.h"
#include "common/trace.h"
#include "file/posix_dir.h"
#include "vfs/root_decorator.h"
#include "vfs/vfs_base.h"

namespace FileManagement {

namespace {

const Common::ErrorFieldKind kUriKind("uri,$module", {{"uri", Common::ErrorFieldType::WideText}});

// The local VFS: properties "local", "browsable" and "resolvable".
class VfsLocalImpl : public VFSDelegateTempl<DefaultVFSDelegateTraits> {
 public:
  using VFSDelegateTempl::VFSDelegateTempl;

  // The inner VFS is not asked, as both simple VFSs add no properties of their own.
  void GetProperties(std::map<Common::UString, Common::UString>& properties) override {
    for (const Common::UChar* key : {u"local", u"browsable", u"resolvable"}) properties.try_emplace(key);
  }
};

// Host and query are left out of the comparison, so "avfs:/localos?/tmp" still matches the root
// "avfs:/localos".
bool SameSchemeAndPath(const Common::UriParts& a, const Common::UriParts& b) {
  return a.Scheme == b.Scheme && a.Path == b.Path;
}

// The rule of a provider rooted at "avfs:/local".
bool AcceptsLocalUri(const Common::UriParts& parts) {
  if (parts.Scheme == u"file" && parts.Host.empty()) return true;
  return SameSchemeAndPath(parts, Common::UriParts(u"avfs:/local"));
}

}  // namespace

void EnsurePathIsLocal(VFSProvider& provider, const Common::UriParts& parts) {
  if (provider.AcceptsUri(parts)) return;
  Common::UriParts copy = parts;
  Common::Error error(FileErrors::kOpenError, Common::GetMessageText(Common::Msg::VfsRootDirFailed), kUriKind,
                      {Common::UnparseUri(copy)}, ERROR_LOCATION_AT("EnsurePathIsLocal", 99));
  Common::TraceError(Common::kTraceDebug, error);
  Common::ThrowError(error);
}

std::unique_ptr<VFS> VFSProviderLocal::OpenVfs(const Common::UString& location) {
  Common::UriParts root = GetRootUri();
  const Common::UString rootText = Common::UnparseUri(root);
  std::unique_ptr<i_dir> directory = MakeFilteredRootDir(OpenBaseDir());
  // An empty location needs the plain VFS, whose URI is the root text without a query.
  std::unique_ptr<VFS> vfs = location.empty() ? CreateSimpleVFS(std::move(directory), rootText)
                                              : CreateSimpleVFS2(rootText, std::move(directory), location);
  return std::make_unique<VfsLocalImpl>(std::move(vfs));
}

std::unique_ptr<VFS> VFSProviderLocal::OpenVfsForUri(const Common::UString& uri) {
  EnsurePathIsLocal(*this, Common::UriParts(uri));
  // The text is passed on whole because SimpleVFS2 takes a "file:" location apart itself.
  return OpenVfs(uri);
}

bool VFSProviderLocal::AcceptsUri(const Common::UriParts& parts) { return AcceptsLocalUri(parts); }

bool VFSProviderOSFiles::AcceptsUri(const Common::UriParts& parts) {
  Common::UriParts root = GetRootUri();
  // Only a root written exactly "avfs:/local" also accepts "file:" URIs; with "avfs:/localos" they
  // are refused.
  if (Common::UnparseUri(root) == u"avfs:/local") return AcceptsLocalUri(parts);
  return SameSchemeAndPath(parts, root);
}

std::unique_ptr<i_dir> VFSProviderOSFiles::OpenBaseDir() {
  std::unique_ptr<posix_dir> working = OpenWorkingDir();
  // The path is absolute, so the result does not depend on the working directory. A null result is
  // passed on, and the failure shows when the VFS root is opened.
  return std::unique_ptr<i_dir>(working->OpenDir(u"/"));
}

}  // namespace FileManagement
