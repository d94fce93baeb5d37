/*
 * Tests the provider table and the wrapper around each added provider. Some tests use the real
 * local provider and compare its listings with the disk; the others use a recording provider,
 * whose call list shows which method and which location came through the wrapper. The table lasts
 * as long as the process and entries are never removed, so tests that run together share it, and a
 * new test needs a root of its own unless it means to replace an entry.
 */
#include "vfs/vfs_provider_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "file/temp_dir_test_util.h"
#include "vfs/file_obj_delegate.h"
#include "vfs/vfs_test_util.h"

namespace FileManagement {
namespace {

using Testing::Own;
using Testing::ExpectThrown;
using Testing::Thrown;
using Testing::U8;

// Records the locations it is asked for; opens nothing.
class RecordingProvider : public VFSProvider {
 public:
  explicit RecordingProvider(Common::UriParts root) : root_(std::move(root)) {}
  std::unique_ptr<VFS> OpenVfs(const Common::UString& location) override {
    // The method name goes into the record because the wrapper may turn an OpenVfsForUri call into
    // OpenVfs, and the tests must tell the two apart.
    calls.push_back("OpenVfs " + U8(location));
    return nullptr;
  }
  std::unique_ptr<VFS> OpenVfsForUri(const Common::UString& uri) override {
    calls.push_back("OpenVfsForUri " + U8(uri));
    return nullptr;
  }
  bool AcceptsUri(const Common::UriParts&) override {
    calls.push_back("AcceptsUri");
    return false;
  }
  Common::UriParts GetRootUri() override { return root_; }

  std::vector<std::string> calls;

 private:
  Common::UriParts root_;
};

std::shared_ptr<RecordingProvider> Recording(const char16_t* root) {
  return std::make_shared<RecordingProvider>(Common::UriParts(root));
}

// Can run before each test: installing "avfs:/localos" again just replaces the earlier entry.
void StartUp() {
  std::shared_ptr<VfsProvidersRepo> repo = CreateVfsProvidersRepo();
  AddOSFilesProvider(*repo);
  SetProvider(*repo);
}

// Gives the names as a set, so that order does not matter when compared with the disk. `types` may
// be null when only the names are wanted.
std::set<std::string> ListedNames(i_dir& dir, std::set<std::uint32_t>* types) {
  std::set<std::string> names;
  auto entry = Own(dir.GetIterator());
  EXPECT_NE(entry, nullptr);
  // The end of a listing is itself an error state, so this loop stops both at the end and on a
  // failure. The check after it tells them apart by requiring kEndOfFile.
  for (; entry && !entry->HasError(); entry->Next()) {
    names.insert(U8(entry->GetName()));
    if (types) types->insert(entry->GetFileType());
  }
  if (entry) {
    EXPECT_EQ(entry->LastError().GetCode(), FileErrors::kEndOfFile);
  }
  return names;
}

std::set<std::string> NamesOnDisk(const std::string& path) {
  std::set<std::string> names;
  // The standard iterator skips "." and "..", so a listing equal to this set must leave them out
  // as well.
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.insert(entry.path().filename().string());
  return names;
}

TEST(VfsProviderRegistryTest, LocalOsListsTheFileSystemRootWithoutSpecialTypes) {
  StartUp();
  auto vfs = GetProvider(u"avfs:/localos");
  ASSERT_NE(vfs, nullptr);
  EXPECT_EQ(U8(vfs->GetUri()), "avfs:/localos");
  auto root = vfs->OpenRootDir();
  std::set<std::uint32_t> types;
  EXPECT_EQ(ListedNames(*root, &types), NamesOnDisk("/"));
  EXPECT_EQ(types.count(kHiddenFileTypeA) + types.count(kHiddenFileTypeB), 0u);

  // ".." on the root gives the root.
  auto up = Own(root->OpenDir(u".."));
  ASSERT_NE(up, nullptr);
  // The parent of the root behaves like the root itself: it has no full path, compares equal with
  // 0 and lists the same names.
  EXPECT_EQ(up->GetFullPath(), nullptr);
  EXPECT_EQ(root->CompareDir(up.get()), 0);
  EXPECT_EQ(ListedNames(*up, nullptr), NamesOnDisk("/"));
  EXPECT_EQ(vfs->OpenDir(u"..")->GetFullPath(), nullptr);
}

TEST(VfsProviderRegistryTest, TheQueryIsTheLocationInsideTheProvider) {
  StartUp();
  TestTempDir temp;
  temp.Write("a.txt", "a");
  auto vfs = GetProvider(u"avfs:/localos?" + Common::ConvertFromUtf8(temp.Path()));
  // The VFS reports its location as part of its URI, whereas the empty location gives plain
  // "avfs:/localos".
  EXPECT_EQ(U8(vfs->GetUri()), "avfs:/localos?" + temp.Path());
  EXPECT_EQ(ListedNames(*vfs->OpenRootDir(), nullptr), std::set<std::string>{"a.txt"});
}

TEST(VfsProviderRegistryTest, UnknownProvidersAndForeignSchemesAreNotSupported) {
  StartUp();
  // `scheme` is the URI text expected in the error. A plain path is parsed as a file URI, so
  // "/tmp/a b" is reported as "file:/tmp/a%20b". "avfs:/localos/x" fails although "avfs:/localos"
  // is registered, because the whole path must match.
  struct Case {
    const char16_t* uri;
    const char* scheme;
  } cases[] = {
      {u"avfs:/nothing", "avfs:/nothing"}, {u"avfs:/localos/x", "avfs:/localos/x"},
      {u"avfs:/local", "avfs:/local"},     {u"file:///tmp", "file:/tmp"},
      {u"/tmp/a b", "file:/tmp/a%20b"},    {u"http://localos/", "http://localos/"},
  };
  for (const Case& c : cases) {
    Common::Error e = Thrown([&] { GetProvider(c.uri); }, kErrorSchemeNotSupported);
    EXPECT_EQ(U8(e.Describe()), "The specified URI scheme is not supported") << U8(c.uri);
    EXPECT_EQ(U8(e.GetWideTextField("scheme")), c.scheme);
    EXPECT_STREQ(e.GetLocation().function, "GetProvider");
  }
  // Empty text already fails while being parsed, before any lookup, and so gives a different code.
  ExpectThrown([&] { GetProvider(u""); }, 0x260001);
}

TEST(VfsProviderRegistryTest, ALaterProviderOfTheSameRootWins) {
  auto first = Recording(u"avfs:/test-same");
  auto second = Recording(u"avfs:/test-same");
  auto repo = CreateVfsProvidersRepo();
  repo->Add({first, 7});
  repo->Add({second, 8});
  SetProvider(*repo);
  // The recording provider returns a null VFS, which GetProvider passes on; only the recorded call
  // matters here.
  GetProvider(u"avfs:/test-same?where");
  EXPECT_TRUE(first->calls.empty());
  EXPECT_EQ(second->calls, std::vector<std::string>{"OpenVfs where"});
}

TEST(VfsProviderRegistryTest, RootsMustBeginWithTheAvfsScheme) {
  // The foreign root is added between two valid ones to show where SetProvider stops: the entry
  // before it can be opened afterwards, the one after it was never installed.
  auto before = Recording(u"avfs:/test-before");
  auto after = Recording(u"avfs:/test-after");
  auto repo = CreateVfsProvidersRepo();
  repo->Add({before, 0});
  repo->Add({Recording(u"file:/test-foreign"), 0});
  repo->Add({after, 0});
  Common::Error e = Thrown([&] { SetProvider(*repo); }, kErrorSchemeNotSupported);
  EXPECT_EQ(U8(e.GetWideTextField("scheme")), "file:/test-foreign");
  EXPECT_STREQ(e.GetLocation().function, "SetProvider");
  GetProvider(u"avfs:/test-before");
  EXPECT_EQ(before->calls.size(), 1u);
  ExpectThrown([&] { GetProvider(u"avfs:/test-after"); }, kErrorSchemeNotSupported);

  // "avfs:" alone (an empty path) is a valid root.
  Common::UriParts bare;
  // The scheme is set directly and the path left empty, so the root text is "avfs:". The URI
  // "avfs:?q" also has an empty path and leads to the same key.
  bare.Scheme = u"avfs";
  auto empty = std::make_shared<RecordingProvider>(bare);
  auto second = CreateVfsProvidersRepo();
  second->Add({empty, 0});
  SetProvider(*second);
  GetProvider(u"avfs:?q");
  EXPECT_EQ(empty->calls, std::vector<std::string>{"OpenVfs q"});
}

TEST(VfsProvidersRepoTest, AddWrapsAndAddRangeDoesNot) {
  auto inner = Recording(u"avfs:/test-wrap");
  auto repo = CreateVfsProvidersRepo();
  repo->Add({inner, 5});
  // The same provider goes in both ways, so comparing pointers shows whether the stored entry is a
  // wrapper or the provider itself.
  repo->AddRange({{inner, 6}});
  std::vector<VfsProviderEntry> all = repo->GetAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].Provider, inner);
  EXPECT_EQ(all[0].Tag, 5u);
  EXPECT_EQ(all[1].Provider, inner);
  EXPECT_EQ(all[1].Tag, 6u);
}

TEST(VfsProviderWrapperTest, MapsAvfsUrisToLocations) {
  auto inner = Recording(u"avfs:/test-wrap");
  auto repo = CreateVfsProvidersRepo();
  repo->Add({inner, 0});
  // GetAll returns a copy that is gone after this statement; the reference stays valid because the
  // repository still holds the wrapper.
  VFSProvider& wrapper = *repo->GetAll()[0].Provider;
  wrapper.OpenVfs(u"avfs:/test-wrap");
  // OpenVfs does not compare the path with the root: any "avfs:" URI is reduced to its query, here
  // "/some/where".
  wrapper.OpenVfs(u"avfs:/other?/some/where");
  wrapper.OpenVfs(u"/plain/path");
  wrapper.OpenVfs(u"");
  wrapper.OpenVfsForUri(u"avfs:/test-wrap");
  wrapper.OpenVfsForUri(u"avfs:/test-wrap?/x");
  // The fifth call was made as OpenVfsForUri with the bare root but arrives as OpenVfs with an
  // empty location; the sixth has a query and keeps its method.
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"OpenVfs ", "OpenVfs /some/where", "OpenVfs /plain/path",
                                                    "OpenVfs ", "OpenVfs ", "OpenVfsForUri /x"}));
  Common::UriParts root = wrapper.GetRootUri();
  EXPECT_EQ(U8(Common::UnparseUri(root)), "avfs:/test-wrap");

  inner->calls.clear();
  EXPECT_TRUE(wrapper.AcceptsUri(Common::UriParts(u"avfs:/test-wrap?q")));
  EXPECT_FALSE(wrapper.AcceptsUri(Common::UriParts(u"avfs:/test-wrap/x")));
  // The wrapper answers for "avfs:" URIs by itself, so the inner provider has seen nothing yet;
  // only the file URI below is passed on to it.
  EXPECT_TRUE(inner->calls.empty());
  EXPECT_FALSE(wrapper.AcceptsUri(Common::UriParts(u"file:///tmp")));
  EXPECT_EQ(inner->calls, std::vector<std::string>{"AcceptsUri"});
}

}  // namespace
}  // namespace FileManagement
