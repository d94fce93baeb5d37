/*
 * Checks how keys and values behave when they are created, opened, listed, deleted and released,
 * through the public interfaces of one tree over a fake disk. Each test starts with its own disk
 * and root key, builds entries with create calls, then looks at them through a second handle or
 * another spelling. Setup steps use ASSERT, because later lines dereference the handles they fill.
 * Several tests depend on a handle staying alive or being released at a given step.
 */
#include "config/registry_key.h"

#include <gtest/gtest.h>

#include "config/registry_errors.h"
#include "config/registry_fake_test_util.h"

namespace {

using Common::RegKey;
using Common::RegValue;
using Common::RegValueData;
using Common::UString;
namespace Errors = Common::RegistryErrors;

class RegistryKeyTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference root_
  // without checking it.
  void SetUp() override { ASSERT_TRUE(ConfigTesting::OpenFileTree(disk_, u"Lumvarin", root_).IsSuccess()); }

  std::shared_ptr<ConfigTesting::FakeDisk> disk_ = std::make_shared<ConfigTesting::FakeDisk>();
  // Declared after disk_ and so destroyed first: the tree is released while the fixture still
  // holds the disk.
  std::unique_ptr<RegKey> root_;
};

// Gives a marker text for data of another type, so the caller's comparison fails with a readable
// message where std::get would throw.
UString ReadText(RegValue& value) {
  RegValueData data;
  EXPECT_TRUE(value.GetValue(data).IsSuccess());
  return std::holds_alternative<UString>(data) ? std::get<UString>(data) : u"<not a text>";
}

TEST_F(RegistryKeyTest, NamesMatchWithoutCaseAndHandlesShareNodes) {
  std::unique_ptr<RegKey> settings, upper, lower;
  // The path has a trailing separator: its components are Settings and Inner, and no third level
  // is made.
  ASSERT_TRUE(root_->CreateSubkey(u"Settings\\Inner\\", settings, 0).IsSuccess());
  ASSERT_TRUE(root_->OpenSubkey(u"SETTINGS\\INNER", upper).IsSuccess());
  ASSERT_TRUE(root_->OpenSubkey(u"settings\\inner", lower).IsSuccess());
  UString name;
  ASSERT_TRUE(upper->GetName(name).IsSuccess());
  EXPECT_EQ(name, u"Inner");  // as the creating caller spelled it

  std::unique_ptr<RegValue> written, read;
  ASSERT_TRUE(upper->CreateValue(u"Answer", written).IsSuccess());
  ASSERT_TRUE(written->SetValue(UString(u"42")).IsSuccess());
  ASSERT_TRUE(lower->OpenValue(u"ANSWER", read).IsSuccess());
  EXPECT_EQ(ReadText(*read), u"42");

  // A key and a value of one name are different entries.
  std::unique_ptr<RegKey> keyNamedAnswer;
  ASSERT_TRUE(lower->CreateSubkey(u"answer", keyNamedAnswer, 0).IsSuccess());
  EXPECT_EQ(ReadText(*read), u"42");
}

TEST_F(RegistryKeyTest, MissingEntriesAndValueNamesThatLookLikePaths) {
  std::unique_ptr<RegKey> key;
  Common::Error error = root_->OpenSubkey(u"Settings\\Missing", key);
  EXPECT_EQ(error.GetCode(), Errors::kSubkeyNotFound);
  // The field carries the whole path that was asked for, although the search already ended at its
  // first component.
  EXPECT_EQ(UString(error.GetWideTextField("Key")), u"Settings\\Missing");
  EXPECT_EQ(root_->DeleteSubkey(u"Missing").GetCode(), Errors::kSubkeyNotFound);
  EXPECT_EQ(key, nullptr);

  ASSERT_TRUE(root_->CreateSubkey(u"Settings", key, 0).IsSuccess());
  std::unique_ptr<RegValue> value;
  ASSERT_TRUE(key->CreateValue(u"JwtKey", value).IsSuccess());
  // The separator makes this two components, which rules out a value before the tree is searched,
  // though Settings holds a JwtKey.
  error = root_->OpenValue(u"Settings\\JwtKey", value);
  EXPECT_EQ(error.GetCode(), Errors::kValueNotFound);
  EXPECT_EQ(UString(error.GetWideTextField("Value")), u"Settings\\JwtKey");
  EXPECT_EQ(key->DeleteValue(u"Other").GetCode(), Errors::kValueNotFound);
}

TEST_F(RegistryKeyTest, CreateValueKeepsAnExistingValue) {
  std::unique_ptr<RegValue> value, again;
  ASSERT_TRUE(root_->CreateValue(u"Port", value).IsSuccess());
  EXPECT_EQ(ReadText(*value), u"");
  ASSERT_TRUE(value->SetValue(std::uint32_t{8080}).IsSuccess());
  // CreateValue writes the empty text only for an entry it has just made, so opening Port under
  // another spelling keeps 8080.
  ASSERT_TRUE(root_->CreateValue(u"PORT", again).IsSuccess());
  RegValueData data;
  ASSERT_TRUE(again->GetValue(data).IsSuccess());
  EXPECT_EQ(data, RegValueData(std::uint32_t{8080}));
}

TEST_F(RegistryKeyTest, DeletingAKeyInvalidatesItsHandles) {
  std::unique_ptr<RegKey> key, child;
  std::unique_ptr<RegValue> value;
  ASSERT_TRUE(root_->CreateSubkey(u"A\\B", child, 0).IsSuccess());
  ASSERT_TRUE(root_->OpenSubkey(u"A", key).IsSuccess());
  ASSERT_TRUE(child->CreateValue(u"v", value).IsSuccess());
  ASSERT_TRUE(root_->DeleteKey(u"a").IsSuccess());

  std::unique_ptr<RegValue> other;
  // A deleted key has no entries to search, so opening reports a missing value, while creating
  // reports the deleted item.
  EXPECT_EQ(key->OpenValue(u"v", other).GetCode(), Errors::kValueNotFound);
  EXPECT_EQ(key->CreateValue(u"w", other).GetCode(), Errors::kItemDeleted);
  EXPECT_EQ(child->CreateValue(u"w", other).GetCode(), Errors::kItemDeleted);
  RegValueData data;
  EXPECT_EQ(value->GetValue(data).GetCode(), Errors::kValueReadFailed);
  EXPECT_EQ(key->GetKeyIterator(), nullptr);
  // The failed open leaves the old handle in `key`, which the next step needs: the invalidated
  // node must still exist when A is created again.
  EXPECT_EQ(root_->OpenSubkey(u"A", key).GetCode(), Errors::kSubkeyNotFound);

  // A new entry of the same name gets a new node while the old handle lives.
  std::unique_ptr<RegKey> fresh, reopened;
  ASSERT_TRUE(root_->CreateSubkey(u"A", fresh, 0).IsSuccess());
  ASSERT_TRUE(fresh->CreateValue(u"x", other).IsSuccess());
  ASSERT_TRUE(root_->OpenSubkey(u"A", reopened).IsSuccess());
  EXPECT_TRUE(reopened->OpenValue(u"x", other).IsSuccess());
}

TEST_F(RegistryKeyTest, IteratorsListOneSortEach) {
  std::unique_ptr<RegKey> key;
  std::unique_ptr<RegValue> value;
  ASSERT_TRUE(root_->CreateSubkey(u"OnlyValues", key, 0).IsSuccess());
  for (const char16_t* name : {u"one", u"two"}) ASSERT_TRUE(key->CreateValue(name, value).IsSuccess());
  auto keys = key->GetKeyIterator();
  ASSERT_NE(keys, nullptr);
  // The iterator skips entries of the other sort when it is built, so two values and no key put it
  // at its end at once.
  EXPECT_FALSE(keys->IsValid());

  std::unique_ptr<RegKey> sub;
  ASSERT_TRUE(key->CreateSubkey(u"sub", sub, 0).IsSuccess());
  std::vector<UString> names;
  for (auto values = key->GetValueIterator(); values->IsValid(); values->Next()) {
    auto held = values->Get();
    ASSERT_NE(held, nullptr);
    ASSERT_TRUE(held->GetName(names.emplace_back()).IsSuccess());
  }
  EXPECT_EQ(names, (std::vector<UString>{u"one", u"two"}));
  keys = key->GetKeyIterator();
  ASSERT_TRUE(keys->IsValid());
  auto held = keys->Get();
  ASSERT_NE(held, nullptr);
  UString name;
  ASSERT_TRUE(held->GetName(name).IsSuccess());
  EXPECT_EQ(name, u"sub");
  keys->Next();
  EXPECT_FALSE(keys->IsValid());
}

TEST_F(RegistryKeyTest, ReleasedEntriesGetNewNodesOnTheNextOpen) {
  std::unique_ptr<RegKey> first, second, third;
  ASSERT_TRUE(root_->CreateSubkey(u"K", first, 0).IsSuccess());
  std::unique_ptr<RegValue> value;
  ASSERT_TRUE(first->CreateValue(u"v", value).IsSuccess());
  ASSERT_TRUE(value->SetValue(UString(u"kept")).IsSuccess());
  // The value's node holds its parent, so both handles must go before the node of K can be
  // destroyed.
  value.reset();
  first.reset();
  ASSERT_TRUE(root_->OpenSubkey(u"K", second).IsSuccess());
  ASSERT_TRUE(root_->OpenSubkey(u"k", third).IsSuccess());
  ASSERT_TRUE(second->OpenValue(u"v", value).IsSuccess());
  // The text was set through nodes that no longer exist, so it now comes from storage.
  EXPECT_EQ(ReadText(*value), u"kept");
  ASSERT_TRUE(third->DeleteValue(u"V").IsSuccess());
  EXPECT_EQ(second->OpenValue(u"v", value).GetCode(), Errors::kValueNotFound);
}

TEST_F(RegistryKeyTest, EmptyPathComponentsAreEntriesWithEmptyNames) {
  std::unique_ptr<RegKey> key, again;
  ASSERT_TRUE(root_->CreateSubkey(u"\\A", key, 0).IsSuccess());
  ASSERT_TRUE(root_->OpenSubkey(u"\\a", again).IsSuccess());
  UString name;
  ASSERT_TRUE(again->GetName(name).IsSuccess());
  EXPECT_EQ(name, u"A");
  EXPECT_EQ(root_->OpenSubkey(u"A", again).GetCode(), Errors::kSubkeyNotFound);
}

}  // namespace
