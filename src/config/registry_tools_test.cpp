/*
 * Runs the key and value helpers against a registry tree on a fake disk. The fixture opens a new
 * tree for each test, so keys and values made in one test are absent from the next.
 */
#include "config/registry_tools.h"

#include <gtest/gtest.h>

#include "config/registry_errors.h"
#include "config/registry_fake_test_util.h"

namespace {

using Common::RegKey;
using Common::RegValueData;
using Common::UString;
namespace Errors = Common::RegistryErrors;

class RegistryToolsTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests may use root_ without a
  // null check.
  void SetUp() override { ASSERT_TRUE(ConfigTesting::OpenFileTree(disk_, u"Tools", root_).IsSuccess()); }

  UString NameOf(RegKey& key) {
    UString name;
    EXPECT_TRUE(key.GetName(name).IsSuccess());
    return name;
  }

  std::shared_ptr<ConfigTesting::FakeDisk> disk_ = std::make_shared<ConfigTesting::FakeDisk>();
  std::unique_ptr<RegKey> root_;
};

TEST_F(RegistryToolsTest, CreateKeyRecursiveSplitsAtBothSeparators) {
  std::unique_ptr<RegKey> key;
  ASSERT_TRUE(Common::CreateKeyRecursive(key, *root_, u"A/B\\").IsSuccess());
  EXPECT_EQ(NameOf(*key), u"B");
  std::unique_ptr<RegKey> a, b;
  // Opening the levels one by one proves that two nested keys exist, not one key with a separator
  // in its name.
  ASSERT_TRUE(root_->OpenSubkey(u"A", a).IsSuccess());
  ASSERT_TRUE(a->OpenSubkey(u"B", b).IsSuccess());
  // An existing path is opened, not created again.
  ASSERT_TRUE(Common::CreateKeyRecursive(key, *root_, u"a\\b").IsSuccess());
  EXPECT_EQ(NameOf(*key), u"B");
  // A exists while C and D do not: the recursion stops at A and creates the two levels below it.
  ASSERT_TRUE(Common::CreateKeyRecursive(key, *root_, u"A\\C/D").IsSuccess());
  EXPECT_EQ(NameOf(*key), u"D");
}

TEST_F(RegistryToolsTest, SeparatorOnlyPathsAreRefused) {
  for (const char16_t* path : {u"", u"\\", u"/\\/"}) {
    std::unique_ptr<RegKey> key;
    EXPECT_EQ(Common::CreateKeyRecursive(key, *root_, path).GetCode(), Errors::kSubkeyPathInvalid);
    Common::Error error = Common::CreateRegistryKeyRecursive(key, *root_, path);
    EXPECT_EQ(error.GetCode(), Errors::kKeyPathNotCreated);
    // The field holds the path as the caller passed it, before separators are trimmed.
    EXPECT_EQ(UString(error.GetWideTextField("path")), path);
    EXPECT_EQ(error.GetReason().GetCode(), Errors::kSubkeyPathInvalid);
    EXPECT_EQ(key, nullptr);
  }
}

TEST_F(RegistryToolsTest, ValueOperations) {
  ASSERT_TRUE(Common::RegKeyWriteValue(*root_, u"Port", std::uint32_t{443}).IsSuccess());
  RegValueData data;
  // The value was written as "Port": lookups ignore case, and so does the delete below.
  ASSERT_TRUE(Common::RegKeyReadValue(*root_, u"port", data).IsSuccess());
  EXPECT_EQ(data, RegValueData(std::uint32_t{443}));
  EXPECT_TRUE(Common::RegKeyDeleteValue(*root_, u"PORT").IsSuccess());
  EXPECT_TRUE(Common::RegKeyDeleteValue(*root_, u"Port").IsSuccess());  // already gone
  EXPECT_EQ(Common::RegKeyReadValue(*root_, u"Port", data).GetCode(), Errors::kValueNotFound);
}

}  // namespace
