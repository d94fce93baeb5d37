// The ".version" item of a backup, written and read back over the real engine.
#include <gtest/gtest.h>
#include <json/value.h>

#include "archive/archive_session.h"
#include "archive/archive_test_util.h"
#include "archive/scheme_storage.h"
#include "common/error.h"

namespace ArchiveServer {
namespace {

// A session that only hands out items readers of the fixture's archive.
class ReadingSession final : public ArchiveSession {
 public:
  using ReaderFactory =
      std::function<std::shared_ptr<ItemsReader>(std::uint32_t, const Common::UString&, std::uint64_t, bool, bool)>;
  explicit ReadingSession(ReaderFactory factory) : factory_(std::move(factory)) {}

  // The scheme storage must ask for a single item, with no page offset and no depth limit of its
  // own. Offset and depth are checked here because the factory does not receive them. The checks
  // do not stop the call, so a wrong argument is reported and the read still goes on.
  std::shared_ptr<ItemsReader> CreateItemsReader(const Common::UString& path, std::uint32_t kind,
                                                 const PageOffset& offset, std::uint64_t sliceId, std::int32_t depth,
                                                 bool showDeleted, bool showChanges) override {
    EXPECT_EQ(kind, kItemsReaderSingle);
    EXPECT_EQ(offset.index, -1);
    EXPECT_EQ(depth, -1);
    return factory_(kind, path, sliceId, showDeleted, showChanges);
  }

  // This and the overrides below fail the test when called, which proves that loading a scheme
  // needs nothing but an items reader.
  Common::UString GetArchiveId() override { return Unused<Common::UString>(); }
  std::shared_ptr<ArchiveScheme> GetScheme(std::uint64_t) override { return Unused<std::shared_ptr<ArchiveScheme>>(); }
  std::shared_ptr<ItemWriter> CreateItemWriter(int, const std::shared_ptr<ArchiveScheme>&) override {
    return Unused<std::shared_ptr<ItemWriter>>();
  }
  std::shared_ptr<ItemWriter> CreateItemWriter(int, const std::shared_ptr<ArchiveScheme>&, std::uint64_t) override {
    return Unused<std::shared_ptr<ItemWriter>>();
  }
  SliceList ListSlices(const SliceQuery&) override { return Unused<SliceList>(); }
  bool FindLastSlice(SliceInfo&) override { return Unused<bool>(); }
  bool FindOpenedSlice(SliceInfo&) override { return Unused<bool>(); }
  // A void operation has no result to give, so it uses the helper with int and drops the value.
  void RemoveSlice(std::uint32_t) override { Unused<int>(); }
  Common::UString GetMeta(MetaId) override { return Unused<Common::UString>(); }
  void SetMeta(MetaId, const Common::UString&) override { Unused<int>(); }
  bool GetEncryptionAlgorithm() override { return Unused<bool>(); }
  void SetEncryptionAlgorithm(const std::string&, const Common::UString&) override { Unused<int>(); }
  bool UseEncryptionPassword(const std::string&, const Common::UString&) override { return Unused<bool>(); }
  void SetEncryptionPassword(const std::string&, const Common::UString&) override { Unused<int>(); }
  void Noop() override { Unused<int>(); }
  void Commit() override { Unused<int>(); }
  void Commit(std::uint64_t) override { Unused<int>(); }

 private:
  template <typename T>
  static T Unused() {
    // ADD_FAILURE records the failure without returning, so it can be used in a function with a
    // result; the caller then gets a null pointer, false or an empty value.
    ADD_FAILURE() << "not used by the scheme storage";
    return T();
  }
  ReaderFactory factory_;
};

// Connects the session to the fixture's own Reader and loads two schemes with different versions,
// so a test can tell the stored scheme from the default one.
class SliceSchemeTest : public Testing::ArchiveTest {
 protected:
  ReadingSession session_{[this](std::uint32_t kind, const Common::UString& path, std::uint64_t slice, bool showDeleted,
                                 bool showChanges) { return Reader(kind, path, slice, showDeleted, showChanges); }};
  std::shared_ptr<ArchiveScheme> v2_ = FindArchiveScheme(LoadArchiveSchemes({"v2"}), 2);
  std::shared_ptr<ArchiveScheme> v3_ = FindArchiveScheme(LoadArchiveSchemes({"v3"}), 3);
};

// Writes with version 3 and reads with version 2 as the default, so a 3 in the result can only
// come from the stored item.
TEST_F(SliceSchemeTest, ABackupIsReadWithTheSchemeItWasWrittenWith) {
  // Both schemes must exist before going on, since v3_ is dereferenced below.
  ASSERT_NE(v2_, nullptr);
  ASSERT_NE(v3_, nullptr);
  auto root = StartSlice(1);
  WriteSchemeVersionItem(*root, *v3_);
  PutItem(*root, u"device", R"({"id": "D"})");
  root.reset();
  // The slice number is taken before the commit, while the slice just written is still the current
  // one.
  const std::uint32_t slice = CurrentSlice();
  CommitSlice();

  // The item holds the whole document as its properties, and no other stream.
  const std::string properties = EngineRead(".version", slice, kPropertiesStreamId);
  EXPECT_EQ(properties, FormatPropertiesText(v3_->GetJson()));
  EXPECT_EQ(EngineRead(".version", slice, 0), "<no stream>");

  const std::shared_ptr<ArchiveScheme> scheme = LoadSliceScheme(session_, slice, v2_);
  ASSERT_NE(scheme, nullptr);
  // Different pointers show that the default was not handed back.
  EXPECT_NE(scheme, v2_);
  EXPECT_EQ(scheme->GetVersion(), 3u);
  EXPECT_EQ(scheme->GetJson(), v3_->GetJson());
  // Resolving a path shows that the loaded scheme can be walked, not only printed.
  EXPECT_EQ(scheme->GetStoragePath("social-fb/X/posts"), "social-fb/X/posts");
}

TEST_F(SliceSchemeTest, ABackupWithoutVersionItemIsReadWithTheDefault) {
  auto root = StartSlice(1);
  PutItem(*root, u"device", R"({"id": "D"})");
  root.reset();
  const std::uint32_t slice = CurrentSlice();
  CommitSlice();
  // Compares pointers: without a ".version" item the caller gets the default object itself, not an
  // equal copy.
  EXPECT_EQ(LoadSliceScheme(session_, slice, v2_), v2_);
}

// Loading accepts an item whose JSON is no scheme and still answers an object; the error comes
// only from the calls that need a scheme value. Both the version and the path lookup are tried, as
// each has to raise by itself.
TEST_F(SliceSchemeTest, AVersionItemThatHoldsNoSchemeFailsWhenUsed) {
  auto root = StartSlice(1);
  PutItem(*root, u".version", R"({"x": 1})");
  root.reset();
  const std::uint32_t slice = CurrentSlice();
  CommitSlice();
  const std::shared_ptr<ArchiveScheme> scheme = LoadSliceScheme(session_, slice, v2_);
  ASSERT_NE(scheme, nullptr);
  EXPECT_THROW(scheme->GetVersion(), Common::Error);
  EXPECT_THROW(scheme->GetStoragePath("mobile/device"), Common::Error);
}

}  // namespace
}  // namespace ArchiveServer
