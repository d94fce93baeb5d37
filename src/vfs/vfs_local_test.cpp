/*
 * Checks the local-files provider through its own calls: the VFS it opens for an empty location,
 * the properties that VFS adds, and which URIs are accepted or refused. The tests build the
 * provider directly from a root URI, so they need no start-up and no provider table. The root URI
 * is part of what is tested, because it decides which accept rule applies.
 */
#include "vfs/vfs_local.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "file/posix_dir.h"
#include "vfs/root_decorator.h"
#include "vfs/vfs_test_util.h"

namespace FileManagement {
namespace {

using Testing::Own;
using Testing::ExpectThrown;
using Testing::Thrown;
using Testing::U8;

TEST(OsFilesProviderTest, TheRootVfsIsTheFileSystemRootBehindADecorator) {
  VFSProviderOSFiles provider(Common::UriParts(u"avfs:/localos"));
  auto vfs = provider.OpenVfs(u"");
  EXPECT_EQ(U8(vfs->GetUri()), "avfs:/localos");
  auto root = vfs->OpenRootDir();
  ASSERT_NE(root, nullptr);
  // The decorator reports no full path, while the directory it wraps reports "/", so the cast is
  // needed to reach the inner one and prove which directory lies underneath.
  auto* decorator = dynamic_cast<FilteredRootDir*>(root.get());
  ASSERT_NE(decorator, nullptr);
  EXPECT_EQ(root->GetFullPath(), nullptr);
  EXPECT_EQ(U8(decorator->GetInner()->GetFullPath()), "/");
  // Special directories come from the file library itself.
  EXPECT_NE(dynamic_cast<posix_dir*>(Own(root->OpenSpecialDir(143)).get()), nullptr);
}

TEST(OsFilesProviderTest, PropertiesAreAddedWithoutReplacingValues) {
  VFSProviderOSFiles provider(Common::UriParts(u"avfs:/localos"));
  // "local" is a key the VFS would add too; presetting it to "kept" shows that an existing value
  // survives, while the missing keys arrive with empty values.
  std::map<Common::UString, Common::UString> properties{{u"local", u"kept"}, {u"other", u"x"}};
  provider.OpenVfs(u"")->GetProperties(properties);
  EXPECT_EQ(properties, (std::map<Common::UString, Common::UString>{
                            {u"local", u"kept"}, {u"other", u"x"}, {u"browsable", u""}, {u"resolvable", u""}}));
}

TEST(OsFilesProviderTest, AcceptsOnlyItsOwnSchemeAndPath) {
  struct Case {
    const char16_t* root;
    const char16_t* uri;
    bool accepted;
  } cases[] = {
      {u"avfs:/localos", u"avfs:/localos", true},
      {u"avfs:/localos", u"avfs:/localos?/tmp", true},
      {u"avfs:/localos", u"avfs://host/localos", true},
      {u"avfs:/localos", u"avfs:/local", false},
      {u"avfs:/localos", u"file:///tmp", false},
      {u"avfs:/localos", u"/tmp", false},
      {u"avfs:/localos", u"avfs:/localos/x", false},
      // A provider rooted at "avfs:/local" follows the local rule.
      {u"avfs:/local", u"avfs:/local", true},
      {u"avfs:/local", u"file:///tmp", true},
      {u"avfs:/local", u"/tmp", true},
      {u"avfs:/local", u"file://server/share", false},
      {u"avfs:/local", u"avfs:/localos", false},
  };
  for (const Case& c : cases) {
    VFSProviderOSFiles provider{Common::UriParts(c.root)};
    EXPECT_EQ(provider.AcceptsUri(Common::UriParts(c.uri)), c.accepted) << U8(c.root) << " " << U8(c.uri);
  }
}

TEST(OsFilesProviderTest, OpenVfsForUriRefusesForeignUris) {
  VFSProviderOSFiles provider(Common::UriParts(u"avfs:/localos"));
  Common::Error e = Thrown([&] { provider.OpenVfsForUri(u"file:///tmp/a b"); }, FileErrors::kOpenError);
  EXPECT_EQ(U8(e.Describe()), "Failed to get the root directory.");
  EXPECT_EQ(U8(e.GetWideTextField("uri")), "file:/tmp/a%20b");
  EXPECT_STREQ(e.GetLocation().function, "EnsurePathIsLocal");
  ExpectThrown([&] { provider.OpenVfsForUri(u""); }, 0x260001);
  EXPECT_NE(provider.OpenVfsForUri(u"avfs:/localos"), nullptr);
}

}  // namespace
}  // namespace FileManagement
