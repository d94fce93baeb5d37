/*
 * Runs the registry against real files in a temporary folder and checks both what the calls return
 * and what lies on disk. The fixture redirects the process-wide folders before each test and
 * restores them afterwards, so the tests must not run in parallel within one process. Most steps
 * go through the helper functions, which open a new tree per call, so a value read back has been
 * through the file. Two tests also use the file accessor directly, to hold a key file open and to
 * look at missing files.
 */
#include "config/registry_hives.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/code_page.h"
#include "common/error_format.h"
#include "common/utf8.h"
#include "config/registry_accessor.h"
#include "config/registry_helpers.h"
#include "file/posix_dir.h"
#include "file/temp_dir_test_util.h"

namespace {

using Common::RegKey;
using Common::RegValueData;
using Common::UString;
namespace Errors = Common::RegistryErrors;
using Bytes = std::vector<std::uint8_t>;

// The first component below Veltora names the file, Lumvarin.config; Settings is a key inside that
// file.
constexpr const char16_t* kSettings = u"Software\\Veltora\\Lumvarin\\Settings";

UString Wide(const std::string& text) { return Common::LocaleToUnicodeString(text.c_str()); }

bool Exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}
// The permission bits of a path, or 0 when it does not exist, so that a missing file fails the
// comparison with the expected mode.
unsigned Mode(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// Points the hives at a private temporary folder for the test's lifetime.
class RegistryHivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.Path().empty());
    base_ = temp_ / "etc/Veltora";
    user_ = temp_ / "home/.Veltora";
    // Saved before the replacement below, since TearDown puts these folders back for later tests.
    saved_ = Common::Registry::GetRegistryFolders();
    Common::Registry::SetRegistryFolders({Wide(base_), Wide(user_)});
  }
  void TearDown() override { Common::Registry::SetRegistryFolders(saved_); }

  TestTempDir temp_;
  std::string base_;
  std::string user_;
  Common::Registry::RegistryFolders saved_;
};

TEST_F(RegistryHivesTest, JwtKeyIsWrittenToTheMachineFile) {
  ASSERT_TRUE(
      Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"JwtKey", Bytes{'a', 'b', 'c'}).IsSuccess());
  const std::string file = base_ + "/Lumvarin.config";
  // Pins the exact bytes of the format: byte order mark, CRLF line ends, tab indentation and
  // binary data as Base64, where the bytes of "abc" become "YWJj".
  EXPECT_EQ(ReadWholeFile(file),
            "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n"
            "<registry name=\"Lumvarin\">\r\n"
            "\t<key name=\"Settings\">\r\n"
            "\t\t<value name=\"JwtKey\" type=\"TBinaryValue\">\r\n"
            "\t\t\t\"YWJj\"\r\n"
            "\t\t</value>\r\n"
            "\t</key>\r\n"
            "</registry>\r\n");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(base_), 0700u);
  // The parent folder was missing too, so the walk to the base folder created it with the same
  // mode.
  EXPECT_EQ(Mode(temp_ / "etc"), 0700u);

  Bytes key;
  // The path and the value name differ in case from those written, so this read succeeds only if
  // lookups ignore case.
  ASSERT_TRUE(
      Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, u"SOFTWARE\\veltora\\lumvarin\\SETTINGS", u"jwtkey", key)
          .IsSuccess());
  EXPECT_EQ(key, (Bytes{'a', 'b', 'c'}));
  // The 7 shows that a read of the wrong kind leaves the output alone.
  std::uint32_t number = 7;
  EXPECT_EQ(Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"JwtKey", number).GetCode(),
            Errors::kValueKindMismatch);
  EXPECT_EQ(number, 7u);
}

TEST_F(RegistryHivesTest, HivesAndTheirFolders) {
  ASSERT_TRUE(Common::RegistrySetValue(Common::HKEY_CURRENT_USER, u"Foo", u"v", UString(u"u")).IsSuccess());
  EXPECT_TRUE(Exists(user_ + "/.hkcu_Foo.config"));
  ASSERT_TRUE(
      Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, u"Software\\Policies\\Veltora\\P", u"v", std::uint32_t{1})
          .IsSuccess());
  EXPECT_TRUE(Exists(base_ + "/Policies/P.config"));
  // Only the first key below the hive names a file: "U" becomes U.config and "S" is stored inside
  // it.
  ASSERT_TRUE(Common::RegistrySetValue(Common::HKEY_USERS, u"U\\S", u"v", std::uint64_t{2}).IsSuccess());
  EXPECT_TRUE(Exists(base_ + "/Users/U.config"));
  ASSERT_TRUE(Common::RegistrySetValue(Common::HKEY_CLASSES_ROOT, u"C", u"v", UString()).IsSuccess());
  EXPECT_TRUE(Exists(base_ + "/ClassesRoot/C.config"));

  // This key is not in the fixed tree, whose inner nodes accept no new subkeys.
  EXPECT_EQ(Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, u"Software\\Microsoft", u"v", UString()).GetCode(),
            Errors::kNotSupported);
  // This key is a folder; it can hold key files but no value of its own.
  EXPECT_EQ(Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, u"Software\\Veltora", u"v", UString()).GetCode(),
            Errors::kNotSupported);
  std::unique_ptr<RegKey> key;
  EXPECT_EQ(Common::OpenRegistryRoot(key, 0x80000004u, false).GetCode(), Errors::kInitializerInvalid);
  // The missing root is reported before the null tree is looked at.
  EXPECT_EQ(Common::Registry::DoCreateRegistry(key, Common::HKEY_USERS, nullptr, nullptr, false).GetCode(),
            Errors::kInitializerInvalid);
}

TEST_F(RegistryHivesTest, KeyNamesCannotLeaveTheFolder) {
  // Key paths are split at backslashes, so the slashes remain part of a key name and the name is
  // refused.
  EXPECT_EQ(Common::RegistrySetValue(Common::HKEY_USERS, u"../../escape", u"v", UString()).GetCode(),
            Errors::kSubkeyPathInvalid);
  EXPECT_FALSE(Exists(temp_ / "escape.config"));
}

TEST_F(RegistryHivesTest, MissingKeysAndValuesWriteNothing) {
  RegValueData value;
  EXPECT_EQ(Common::RegistryGetValue(Common::HKEY_CURRENT_USER, u"Foo", u"v", value).GetCode(),
            Errors::kSubkeyNotFound);
  EXPECT_FALSE(Exists(user_));  // a read-only tree creates no folder
  // The key does not exist yet, and deleting from it must succeed without creating its file.
  EXPECT_TRUE(Common::RegistryDeleteValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"JwtKey").IsSuccess());
  EXPECT_FALSE(Exists(base_ + "/Lumvarin.config"));
  // Another value makes the key exist, so the next delete meets a missing value instead of a
  // missing key.
  ASSERT_TRUE(Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"Other", UString()).IsSuccess());
  const std::string before = ReadWholeFile(base_ + "/Lumvarin.config");
  EXPECT_TRUE(Common::RegistryDeleteValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"JwtKey").IsSuccess());
  EXPECT_EQ(Common::RegistryGetValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"JwtKey", value).GetCode(),
            Errors::kValueNotFound);
  // Deleting a value that is not there must leave the file the same byte for byte.
  EXPECT_EQ(ReadWholeFile(base_ + "/Lumvarin.config"), before);
  EXPECT_TRUE(Common::RegistryDeleteValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"Other").IsSuccess());
  EXPECT_EQ(ReadWholeFile(base_ + "/Lumvarin.config").find("Other"), std::string::npos);
}

TEST_F(RegistryHivesTest, DamagedKeyFileFailsAndStaysUntouched) {
  ASSERT_TRUE(Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"JwtKey", Bytes{1}).IsSuccess());
  // Neither element is closed, as in a file that was cut short.
  const std::string damaged = "<registry name=\"Lumvarin\"><key name=\"Settings\">";
  temp_.Write("etc/Veltora/Lumvarin.config", damaged);
  Bytes key;
  EXPECT_EQ(Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"JwtKey", key).GetCode(),
            Errors::kFileUnreadable);
  // Writing has to fail as well: starting from an empty key would replace the damaged file and
  // lose whatever could still be recovered from it.
  EXPECT_EQ(Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"JwtKey", Bytes{2}).GetCode(),
            Errors::kFileUnreadable);
  EXPECT_EQ(ReadWholeFile(base_ + "/Lumvarin.config"), damaged);
}

TEST_F(RegistryHivesTest, ReplacementFilesAreNoKeys) {
  ASSERT_TRUE(Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"v", UString()).IsSuccess());
  // Matches the name pattern of a replacement file, so the iterator has to pass over it although
  // it lies beside the real key file.
  temp_.Write("etc/Veltora/.Lumvarin.config.new~", "<cut");
  std::unique_ptr<RegKey> veltora;
  ASSERT_TRUE(Common::RegistryOpenKey(Common::HKEY_LOCAL_MACHINE, u"Software\\Veltora", veltora, true).IsSuccess());
  std::vector<UString> names;
  for (auto keys = veltora->GetKeyIterator(); keys->IsValid(); keys->Next()) {
    auto key = keys->Get();
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(key->GetName(names.emplace_back()).IsSuccess());
  }
  EXPECT_EQ(names, std::vector<UString>{u"Lumvarin"});
}

// Four threads change the same key file, each with its own value. If a writer started from stale
// contents and overwrote another's change, a value would be missing or stay below 10 at the end.
TEST_F(RegistryHivesTest, ConcurrentWritersKeepEveryValue) {
  constexpr int kThreads = 4, kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value, because the loop changes it while the threads run.
    threads.emplace_back([t] {
      const UString name = u"t" + UString(1, static_cast<char16_t>(u'0' + t));
      for (int r = 1; r <= kRounds; ++r) {
        Common::Error error =
            Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, kSettings, name.c_str(), std::uint32_t(r));
        EXPECT_TRUE(error.IsSuccess()) << Common::ConvertToUtf8(Common::FormatError(error));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    const UString name = u"t" + UString(1, static_cast<char16_t>(u'0' + t));
    std::uint32_t value = 0;
    ASSERT_TRUE(Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kSettings, name.c_str(), value).IsSuccess());
    EXPECT_EQ(value, std::uint32_t{kRounds});
  }
}

TEST_F(RegistryHivesTest, ReaderWaitsForTheWriter) {
  ASSERT_TRUE(Common::RegistrySetValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"v", UString(u"old")).IsSuccess());
  // Gives each accessor a directory object of its own, since the accessor takes ownership of it.
  auto folder = [this] { return std::unique_ptr<rio_dir>(OpenWorkingDir()->OpenDir(Wide(base_).c_str())); };
  auto writer = Common::Registry::MakeCommonFileAccessor(folder(), u"Lumvarin.config");
  std::unique_ptr<rio_file> locked;
  // From here until locked.reset() the file is held open for writing, and the reader has to wait.
  ASSERT_TRUE(writer->OpenWrite(locked).IsSuccess());

  // `done` is read while the reader runs and must be atomic; `seen` is read only after join() and
  // needs no protection.
  std::atomic<bool> done{false};
  std::string seen;
  std::thread reader([&] {
    UString value;
    EXPECT_TRUE(Common::RegistryReadValue(Common::HKEY_LOCAL_MACHINE, kSettings, u"v", value).IsSuccess());
    seen = Common::ConvertToUtf8(value);
    done = true;
  });
  // Gives the reader time to reach the held file. A reader that starts late has not finished
  // either, so a slow machine cannot make the next check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  std::string text = ReadWholeFile(base_ + "/Lumvarin.config");
  // The replaced text is 5 characters long: the three letters and both quotes.
  text.replace(text.find("\"old\""), 5, "\"new\"");
  ASSERT_TRUE(writer->Replace(*locked, text).IsSuccess());
  locked.reset();
  reader.join();
  // The reader began while "old" was in place, so "new" shows that it read the contents only after
  // the writer let go.
  EXPECT_EQ(seen, "new");
}

TEST_F(RegistryHivesTest, AccessorOpensMissingFiles) {
  std::unique_ptr<rio_dir> folder(OpenWorkingDir()->OpenDir(Wide(temp_.Path()).c_str()));
  auto accessor = Common::Registry::MakeCommonFileAccessor(std::move(folder), u"Missing.config");
  std::unique_ptr<ri_file> read;
  // Opening for reading reports the missing file and does not create it; opening for writing below
  // creates it empty.
  EXPECT_EQ(accessor->OpenRead(read).GetCode(), FileErrors::kNotFound);
  EXPECT_EQ(read, nullptr);
  std::unique_ptr<rio_file> write;
  ASSERT_TRUE(accessor->OpenWrite(write).IsSuccess());
  EXPECT_EQ(write->GetSize(), 0);
  EXPECT_EQ(Mode(temp_ / "Missing.config"), 0600u);
}

// Needs no fixture, as it only computes a path and changes no shared folders. The result depends
// on the account running the test, so both outcomes are accepted.
TEST(RegistryFolders, CurrentUserFolderIsBelowTheHome) {
  const UString folder = Common::Registry::ComputeCurrentUserFolder(u"/etc/Veltora");
  // "/.Veltora" has 9 characters; a shorter result would make size() - 9 wrap around.
  ASSERT_GE(folder.size(), 9u);
  EXPECT_TRUE(folder == u"/etc/Veltora" || folder.compare(folder.size() - 9, 9, u"/.Veltora") == 0);
}

}  // namespace
