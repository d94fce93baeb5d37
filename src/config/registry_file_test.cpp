/*
 * Checks registry files end to end: the tests open trees over a FakeDisk in memory, change them
 * through RegKey and RegValue, and compare the stored bytes or what a newly opened tree reads. A
 * tree writes when it is flushed or released, so several tests release the root in an inner block
 * or by reset before they look at the disk. Two trees on one disk act like two processes, each
 * with its own document, which gives the merge something to reconcile.
 */
#include "config/registry_file.h"

#include <gtest/gtest.h>

#include <thread>

#include "config/registry_errors.h"
#include "config/registry_fake_test_util.h"

namespace {

using Common::RegKey;
using Common::RegValue;
using Common::RegValueData;
using Common::UString;
using ConfigTesting::FakeDisk;
using ConfigTesting::OpenFileTree;
namespace Errors = Common::RegistryErrors;

// Outputs are compared byte for byte, so this has to match what the writer puts first: the UTF-8
// byte order mark, the declaration and a CRLF.
const std::string kPrefix = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

std::string KeyFile(const std::string& body) {
  return kPrefix + "<registry name=\"Lumvarin\">\r\n" + body + "</registry>\r\n";
}

// Path "" stands for `root` itself.
Common::Error SetValue(RegKey& root, const char16_t* path, const char16_t* name, const RegValueData& data) {
  std::unique_ptr<RegKey> key;
  std::unique_ptr<RegValue> value;
  // Each step runs only if the one before succeeded, so the first error is returned. With an empty
  // path key stays null and is not touched.
  Common::Error error = *path ? root.CreateSubkey(path, key, 0) : Common::Error();
  if (error.IsSuccess()) error = (*path ? *key : root).CreateValue(name, value);
  if (error.IsSuccess()) error = value->SetValue(data);
  return error;
}

// Unlike SetValue this creates nothing. The caller's data is passed on only once key and value are
// open, so it keeps its old content when either is missing; the counter test builds on that.
Common::Error GetValue(RegKey& root, const char16_t* path, const char16_t* name, RegValueData& data) {
  std::unique_ptr<RegKey> key;
  std::unique_ptr<RegValue> value;
  Common::Error error = *path ? root.OpenSubkey(path, key) : Common::Error();
  if (error.IsSuccess()) error = (*path ? *key : root).OpenValue(name, value);
  if (error.IsSuccess()) error = value->GetValue(data);
  return error;
}

// YWJj is the Base64 form of abc. The read-back uses lower-case names to show that lookups ignore
// case.
TEST(RegistryFile, WritesTheKeyFileByteForByteAndReadsItBack) {
  auto disk = std::make_shared<FakeDisk>();
  {
    std::unique_ptr<RegKey> root;
    ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root).IsSuccess());
    ASSERT_TRUE(SetValue(*root, u"Settings", u"JwtKey", std::vector<std::uint8_t>{'a', 'b', 'c'}).IsSuccess());
    EXPECT_EQ(disk->replaces, 0);  // written when the tree is released
  }
  EXPECT_EQ(disk->Load(), KeyFile("\t<key name=\"Settings\">\r\n"
                                  "\t\t<value name=\"JwtKey\" type=\"TBinaryValue\">\r\n"
                                  "\t\t\t\"YWJj\"\r\n"
                                  "\t\t</value>\r\n"
                                  "\t</key>\r\n"));
  std::unique_ptr<RegKey> root;
  ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root).IsSuccess());
  RegValueData data;
  ASSERT_TRUE(GetValue(*root, u"settings", u"jwtkey", data).IsSuccess());
  EXPECT_EQ(data, RegValueData(std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(RegistryFile, ValueTextsSurviveTheFile) {
  auto disk = std::make_shared<FakeDisk>();
  // Covers spaces at both ends, an empty text inside a list, an empty list, and 2^40, which does
  // not fit in 32 bits. The order matters: the check below finds the empty list by its index 2.
  const RegValueData values[] = {UString(u"  spaced  "), std::vector<UString>{u"a", u"", u"c"}, std::vector<UString>{},
                                 std::uint32_t{7}, std::uint64_t{1} << 40};
  {
    std::unique_ptr<RegKey> root;
    ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root).IsSuccess());
    for (std::size_t i = 0; i < std::size(values); ++i) {
      const UString name = u"v" + UString(1, static_cast<char16_t>(u'0' + i));
      ASSERT_TRUE(SetValue(*root, u"K", name.c_str(), values[i]).IsSuccess());
    }
  }
  std::unique_ptr<RegKey> root;
  ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root).IsSuccess());
  for (std::size_t i = 0; i < std::size(values); ++i) {
    const UString name = u"v" + UString(1, static_cast<char16_t>(u'0' + i));
    RegValueData data;
    ASSERT_TRUE(GetValue(*root, u"K", name.c_str(), data).IsSuccess());
    // An empty list reads back as one empty text.
    EXPECT_EQ(data, i == 2 ? RegValueData(std::vector<UString>{u""}) : values[i]);
  }
}

// Opening a value does not judge its type or text, so each OpenValue succeeds and the errors come
// from GetValue. 4294967296 is 2^32, one more than a 32-bit number can hold. TDWORD fails because
// type names, unlike value names, are matched by case.
TEST(RegistryFile, StoredTypeNamesAreChecked) {
  auto disk = std::make_shared<FakeDisk>();
  disk->Store(
      KeyFile("<value name=\"Big\" type=\"Tdword\">\"4294967296\"</value>"
              "<value name=\"Shout\" type=\"TDWORD\">\"1\"</value>"
              "<value name=\"Bare\" type=\"TString\">no quotes</value>"));
  std::unique_ptr<RegKey> root;
  ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root).IsSuccess());
  std::unique_ptr<RegValue> value;
  RegValueData data;
  ASSERT_TRUE(root->OpenValue(u"big", value).IsSuccess());
  EXPECT_EQ(value->GetValue(data).GetCode(), Errors::kValueReadFailed);
  ASSERT_TRUE(root->OpenValue(u"shout", value).IsSuccess());
  EXPECT_EQ(value->GetValue(data).GetCode(), Errors::kValueTypeInvalid);
  ASSERT_TRUE(root->OpenValue(u"bare", value).IsSuccess());
  ASSERT_TRUE(value->GetValue(data).IsSuccess());
  EXPECT_EQ(data, RegValueData(UString(u"no quotes")));
}

// Both trees read x0, y0 and z0 before either writes. If a goes first, the file holds xA and y0
// and no z; b then finds x unchanged on its side and takes xA, writes its yB, and drops z because
// the file no longer has it. The other order must give the same result, hence the loop.
TEST(RegistryFile, ConcurrentTreesKeepEachOthersChanges) {
  for (bool aFirst : {true, false}) {
    auto disk = std::make_shared<FakeDisk>();
    disk->Store(
        KeyFile("<value name=\"x\" type=\"TString\">\"x0\"</value>"
                "<value name=\"y\" type=\"TString\">\"y0\"</value>"
                "<value name=\"z\" type=\"TString\">\"z0\"</value>"));
    std::unique_ptr<RegKey> a, b;
    ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", a).IsSuccess());
    ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", b).IsSuccess());
    ASSERT_TRUE(SetValue(*a, u"", u"x", UString(u"xA")).IsSuccess());
    ASSERT_TRUE(a->DeleteValue(u"z").IsSuccess());
    ASSERT_TRUE(SetValue(*b, u"", u"y", UString(u"yB")).IsSuccess());
    ASSERT_TRUE(SetValue(*b, u"New", u"n", std::uint32_t{1}).IsSuccess());
    if (aFirst) {
      a.reset();
      b.reset();
    } else {
      b.reset();
      a.reset();
    }
    std::unique_ptr<RegKey> check;
    ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", check).IsSuccess());
    RegValueData data;
    std::unique_ptr<RegValue> value;
    ASSERT_TRUE(check->OpenValue(u"x", value).IsSuccess());
    ASSERT_TRUE(value->GetValue(data).IsSuccess());
    EXPECT_EQ(data, RegValueData(UString(u"xA"))) << aFirst;
    ASSERT_TRUE(check->OpenValue(u"y", value).IsSuccess());
    ASSERT_TRUE(value->GetValue(data).IsSuccess());
    EXPECT_EQ(data, RegValueData(UString(u"yB"))) << aFirst;
    EXPECT_EQ(check->OpenValue(u"z", value).GetCode(), Errors::kValueNotFound) << aFirst;
    ASSERT_TRUE(GetValue(*check, u"New", u"n", data).IsSuccess());
  }
}

// Each thread counts in a value of its own, so the threads share only the file and the key
// Counters. A round opens a new tree, adds 1 to what it reads and flushes. If one write undid
// another's, a counter would fall back and end below 20.
TEST(RegistryFile, ThreadsWritingOneFileLoseNothing) {
  auto disk = std::make_shared<FakeDisk>();
  constexpr int kThreads = 4, kRounds = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([disk, t] {
      for (int r = 0; r < kRounds; ++r) {
        std::unique_ptr<RegKey> root;
        ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root).IsSuccess());
        const UString name = u"t" + UString(1, static_cast<char16_t>(u'0' + t));
        // Starts as a 32-bit number so that std::get below finds that type even when nothing was
        // read.
        RegValueData data = std::uint32_t{0};
        IgnoreError(GetValue(*root, u"Counters", name.c_str(), data));  // none yet: the count starts at 0
        ASSERT_TRUE(SetValue(*root, u"Counters", name.c_str(), std::get<std::uint32_t>(data) + 1).IsSuccess());
        ASSERT_TRUE(root->Flush().IsSuccess());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::unique_ptr<RegKey> root;
  ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root).IsSuccess());
  for (int t = 0; t < kThreads; ++t) {
    const UString name = u"t" + UString(1, static_cast<char16_t>(u'0' + t));
    RegValueData data;
    ASSERT_TRUE(GetValue(*root, u"Counters", name.c_str(), data).IsSuccess());
    EXPECT_EQ(data, RegValueData(std::uint32_t{kRounds}));
  }
}

// When a writes, K is in its original and its current document but no longer on disk, so the merge
// drops the key together with the new value 2, and only the empty root is left.
TEST(RegistryFile, KeyDeletedMeanwhileStaysDeleted) {
  auto disk = std::make_shared<FakeDisk>();
  disk->Store(KeyFile("<key name=\"K\"><value name=\"v\" type=\"TString\">\"1\"</value></key>"));
  std::unique_ptr<RegKey> a, b;
  ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", a).IsSuccess());
  ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", b).IsSuccess());
  ASSERT_TRUE(SetValue(*a, u"K", u"v", UString(u"2")).IsSuccess());
  ASSERT_TRUE(b->DeleteSubkey(u"K").IsSuccess());
  ASSERT_TRUE(b->Flush().IsSuccess());
  ASSERT_TRUE(a->Flush().IsSuccess());
  EXPECT_EQ(disk->Load(), kPrefix + "<registry name=\"Lumvarin\" />\r\n");
}

TEST(RegistryFile, DamagedFilesAreNeverRewritten) {
  for (const std::string& damaged : {std::string("<registry name=\"Lumvarin\">"), std::string("\x01garbage")}) {
    auto disk = std::make_shared<FakeDisk>();
    disk->Store(damaged);
    std::unique_ptr<RegKey> root;
    // The failed open also destroys its FileItem, and that must write nothing either.
    Common::Error error = OpenFileTree(disk, u"Lumvarin", root);
    EXPECT_EQ(error.GetCode(), Errors::kFileUnreadable);
    EXPECT_EQ(error.GetNumberField("line"), 1u);
    EXPECT_EQ(root, nullptr);
    EXPECT_EQ(disk->Load(), damaged);
    EXPECT_EQ(disk->replaces, 0);
  }

  // A file damaged between reading and writing is not overwritten either.
  auto disk = std::make_shared<FakeDisk>();
  std::unique_ptr<RegKey> root;
  ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root).IsSuccess());
  ASSERT_TRUE(SetValue(*root, u"", u"v", UString(u"1")).IsSuccess());
  // The tree has a pending change when the file is damaged behind its back. Flush reads the file
  // again before it merges, and that read fails.
  disk->Store("<broken");
  EXPECT_EQ(root->Flush().GetCode(), Errors::kFileNotWritten);
  EXPECT_EQ(disk->Load(), "<broken");
}

TEST(RegistryFile, ReadingWritesNothing) {
  auto disk = std::make_shared<FakeDisk>();
  // With no declaration, an unrelated element and an unquoted value, this text would come out
  // different from any rewrite, so equal bytes prove that none took place.
  const std::string original =
      "<registry name=\"Lumvarin\"><other/><value name=\"v\" type=\"TString\">1</value></registry>";
  disk->Store(original);
  {
    std::unique_ptr<RegKey> root;
    ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root).IsSuccess());
    RegValueData data;
    ASSERT_TRUE(root->OpenValue(u"v", *std::make_unique<std::unique_ptr<RegValue>>()).IsSuccess());
    EXPECT_TRUE(root->Flush().IsSuccess());
  }
  EXPECT_EQ(disk->Load(), original);
  EXPECT_EQ(disk->replaces, 0);

  // A read-only tree does not write its changes and says so.
  std::unique_ptr<RegKey> root;
  ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root, true).IsSuccess());
  ASSERT_TRUE(SetValue(*root, u"", u"v", UString(u"2")).IsSuccess());
  EXPECT_EQ(root->Flush().GetCode(), Errors::kReadOnly);
  // The release tries to write once more; a destructor can only trace the refusal.
  root.reset();
  EXPECT_EQ(disk->Load(), original);
}

TEST(RegistryFile, WriteFailuresAreReportedAndRetried) {
  auto disk = std::make_shared<FakeDisk>();
  disk->Store(KeyFile(""));
  std::unique_ptr<RegKey> root;
  ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root).IsSuccess());
  ASSERT_TRUE(SetValue(*root, u"", u"v", UString(u"1")).IsSuccess());
  // FakeAccessor returns this error once and clears it, so the first Flush fails and the second
  // goes through.
  disk->replaceError = Common::Error(FileErrors::kDiskFull, FileErrors::Text(FileErrors::kDiskFull), ERROR_LOCATION);
  Common::Error error = root->Flush();
  EXPECT_EQ(error.GetCode(), Errors::kFileNotWritten);
  EXPECT_EQ(error.GetReason().GetCode(), FileErrors::kDiskFull);
  EXPECT_EQ(disk->Load(), KeyFile(""));
  // The change is still pending and goes out on the next write.
  EXPECT_TRUE(root->Flush().IsSuccess());
  EXPECT_NE(disk->Load().find("\"1\""), std::string::npos);
}

// Values keep only their name, type and first text run, so extra, x and tail are lost, as are the
// unrelated element and the nameless key. The file had b before a, but the merge sorts by name and
// writes a, b, c.
TEST(RegistryFile, UnrelatedElementsAreDroppedOnWrite) {
  auto disk = std::make_shared<FakeDisk>();
  disk->Store(
      "<registry name=\"Lumvarin\"><other name=\"o\"/><key/><value name=\"b\" type=\"TString\">\"2\"</value>"
      "<value name=\"a\" type=\"TString\" extra=\"1\">\"1\"<x/>tail</value></registry>");
  {
    std::unique_ptr<RegKey> root;
    ASSERT_TRUE(OpenFileTree(disk, u"Lumvarin", root).IsSuccess());
    ASSERT_TRUE(SetValue(*root, u"", u"c", UString(u"3")).IsSuccess());
  }
  EXPECT_EQ(disk->Load(), KeyFile("\t<value name=\"a\" type=\"TString\">\r\n\t\t\"1\"\r\n\t</value>\r\n"
                                  "\t<value name=\"b\" type=\"TString\">\r\n\t\t\"2\"\r\n\t</value>\r\n"
                                  "\t<value name=\"c\" type=\"TString\">\r\n\t\t\"3\"\r\n\t</value>\r\n"));
}

}  // namespace
