#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kelvet/crypto.h"
#include "platform/kelvet/db.h"
#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

class EncryptionTest : public EngineTest {
 protected:
  void SetUp() override { Kelvet::SetKeyDerivationCost(1024); }  // fast derivations in tests
  void TearDown() override { Kelvet::SetKeyDerivationCost(32768); }

  // Every byte of the archive's files (database, journal).
  std::string FileBytes() {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
      std::ifstream f(e.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    return all;
  }
};

TEST_F(EncryptionTest, PasswordsUnlockAndLockedHandlesKeepMetadataAndSlices) {
  const std::string secret = "SECRET-PLAINTEXT-" + std::string(3000, 'q') + "-END";
  {
    auto w = Open(AR_MODE_APPEND);
    EXPECT_EQ(archive_encr_get_alg(*w), AR_ENCR_NONE);
    EXPECT_EQ(remote_archive_encr_set_passwd(*w, "primary", "pw"), AR_ERR_STATE);  // not encrypted
    EXPECT_EQ(remote_archive_encr_set_alg(*w, 7), AR_ERR_INVALID);
    ASSERT_EQ(remote_archive_encr_set_engine(*w, get_openssl_engine()), 0);
    ASSERT_EQ(remote_archive_encr_set_alg(*w, AR_ENCR_AES256_GCM), 0);
    EXPECT_EQ(archive_encr_get_alg(*w), AR_ENCR_AES256_GCM);
    // Encrypted without a password yet: items are refused.
    EXPECT_EQ(remote_archive_slice_create_ex(*w, AR_SLICE_FULL, AR_SLICE_FULL, 0, 0), 0);
    ar_key k = Key("x");
    remote_item* item = nullptr;
    EXPECT_EQ(remote_archive_item_add(*w, &k, 0, &item), AR_ERR_ENCRYPTED);
    ASSERT_EQ(remote_archive_encr_set_passwd(*w, "primary", "correct horse"), 0);
    ASSERT_EQ(archive_set_meta(*w, AR_META_NAME, "My phone"), 0);
    Put(*w, "dir/file", secret);
    Put(*w, "dir/file", "{\"props\":\"SECRETPROPS\"}", AR_STREAM_PROPERTIES);
    // A second password needs an unlocked handle (this one is).
    ASSERT_EQ(remote_archive_encr_set_passwd(*w, "second", "battery staple"), 0);
    Commit(*w);
  }
  auto r = Open(AR_MODE_READONLY);
  EXPECT_EQ(archive_encr_get_alg(*r), AR_ENCR_AES256_GCM);
  // Locked: metadata and slices are readable, items are not.
  EXPECT_STREQ(archive_get_meta(*r, AR_META_NAME), "My phone");
  ar_slice_info info{};
  ASSERT_EQ(remote_archive_slice_last(*r, &info, 1, 1), 0);
  EXPECT_EQ(info.number, 1u);
  ar_key k = Key("dir/file");
  remote_item* item = nullptr;
  EXPECT_EQ(remote_archive_item_query(*r, &k, 1, &item), AR_ERR_ENCRYPTED);
  ar_item_list list{};
  list.parent = "dir/";
  list.parent_size = 4;
  list.slice = 1;
  EXPECT_EQ(remote_archive_item_list_start(*r, &list), AR_ERR_ENCRYPTED);
  remote_archive_item_list_release(&list);

  EXPECT_EQ(remote_archive_encr_use_passwd(*r, "primary", "wrong", 1), AR_ERR_ENCRYPTED);
  EXPECT_EQ(remote_archive_encr_use_passwd(*r, "nobody", "correct horse", 1), AR_ERR_NOT_FOUND);
  EXPECT_EQ(remote_archive_encr_use_passwd(*r, "second", "correct horse", 1), AR_ERR_ENCRYPTED);
  EXPECT_EQ(remote_archive_item_query(*r, &k, 1, &item), AR_ERR_ENCRYPTED);
  ASSERT_EQ(remote_archive_encr_use_passwd(*r, "second", "battery staple", 1), 0);
  EXPECT_EQ(Get(*r, "dir/file", 1), secret);
  EXPECT_EQ(Get(*r, "dir/file", 1, AR_STREAM_PROPERTIES), "{\"props\":\"SECRETPROPS\"}");
  auto r2 = Open(AR_MODE_READONLY);
  ASSERT_EQ(remote_archive_encr_use_passwd(*r2, "primary", "correct horse", 1), 0);
  ASSERT_EQ(remote_archive_encr_use_passwd(*r2, "primary", "correct horse", 1), 0);  // again: cached
  EXPECT_EQ(Get(*r2, "dir/file", 1), secret);

  // Neither passwords nor plaintext reach the files.
  std::string bytes = FileBytes();
  for (const std::string& needle : {std::string("SECRET-PLAINTEXT"), std::string(64, 'q'), std::string("SECRETPROPS"),
                                    std::string("correct horse"), std::string("battery staple")})
    EXPECT_EQ(bytes.find(needle), std::string::npos) << needle;
  EXPECT_NE(bytes.find("My phone"), std::string::npos);  // metadata stays readable
}

TEST_F(EncryptionTest, OnlyEmptyArchivesAreEncryptedAndFurtherPasswordsNeedTheKey) {
  {
    auto w = Open(AR_MODE_APPEND);
    CreateSlice(*w, AR_SLICE_FULL);
    Put(*w, "a", "plain");
    EXPECT_EQ(remote_archive_encr_set_alg(*w, AR_ENCR_AES256_GCM), AR_ERR_STATE);
    // Using a password on an archive without encryption succeeds.
    EXPECT_EQ(remote_archive_encr_use_passwd(*w, "any", "thing", 1), 0);
  }
  int rc = 0;
  auto w = Open(AR_MODE_APPEND, &rc, "b.orkx");
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(remote_archive_encr_set_alg(*w, AR_ENCR_AES256_GCM), 0);
  ASSERT_EQ(remote_archive_encr_set_passwd(*w, "primary", "one"), 0);
  w.reset();
  w = Open(AR_MODE_APPEND, &rc, "b.orkx");
  EXPECT_EQ(remote_archive_encr_set_passwd(*w, "other", "two"), AR_ERR_ENCRYPTED);
  ASSERT_EQ(remote_archive_encr_use_passwd(*w, "primary", "one", 1), 0);
  ASSERT_EQ(remote_archive_encr_set_passwd(*w, "other", "two"), 0);
  // A password id given again gets the new password.
  ASSERT_EQ(remote_archive_encr_set_passwd(*w, "primary", "uno"), 0);
  auto r = Open(AR_MODE_READONLY, &rc, "b.orkx");
  EXPECT_EQ(remote_archive_encr_use_passwd(*r, "primary", "one", 1), AR_ERR_ENCRYPTED);
  EXPECT_EQ(remote_archive_encr_use_passwd(*r, "primary", "uno", 1), 0);
  EXPECT_EQ(remote_archive_encr_use_passwd(*r, "other", "two", 1), 0);
}

// The derivations a piece of work runs.
uint64_t DerivationsOf(const std::function<void()>& work) {
  const uint64_t before = Kelvet::GetKeyDerivationLoad().derived;
  work();
  return Kelvet::GetKeyDerivationLoad().derived - before;
}

// Whether a password presented on a second handle is derived again depends on
// who still holds the keys of the first derivation when it is presented: a
// holder of the password, or a handle that unlocked with it and is still open.
TEST_F(EncryptionTest, APasswordIsDerivedAgainOnlyWhenNoHolderKeptItsKey) {
  enum class Holder { Nobody, PasswordHolder, PasswordHolderDropped, OpenHandle, ClosedHandle, OtherPassword };
  const struct {
    const char* name;
    Holder holder;
    uint64_t second;  // derivations when the second handle is unlocked
  } cases[] = {
      {"nobody", Holder::Nobody, 1},
      {"the password's holder", Holder::PasswordHolder, 0},
      {"a holder that let go", Holder::PasswordHolderDropped, 1},
      {"the first handle, still open", Holder::OpenHandle, 0},
      {"the first handle, closed", Holder::ClosedHandle, 1},
      {"a holder of another password", Holder::OtherPassword, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "held" + std::to_string(n++) + ".orkx";
    int rc = 0;
    {
      auto w = Open(AR_MODE_APPEND, &rc, name.c_str());
      ASSERT_EQ(rc, 0);
      ASSERT_EQ(remote_archive_encr_set_alg(*w, AR_ENCR_AES256_GCM), 0);
      ASSERT_EQ(remote_archive_encr_set_passwd(*w, "primary", "pw"), 0);
      CreateSlice(*w, AR_SLICE_FULL);
      Put(*w, "a", "secret");
      Commit(*w);
    }
    std::shared_ptr<Kelvet::PasswordKeys> held;
    if (c.holder == Holder::PasswordHolder || c.holder == Holder::PasswordHolderDropped)
      held = Kelvet::PasswordKeys::Hold("primary", "pw");
    if (c.holder == Holder::OtherPassword) held = Kelvet::PasswordKeys::Hold("primary", "other");
    auto first = Open(AR_MODE_READONLY, &rc, name.c_str());
    EXPECT_EQ(DerivationsOf([&] { EXPECT_EQ(remote_archive_encr_use_passwd(*first, "primary", "pw", 1), 0); }), 1u);
    if (c.holder != Holder::OpenHandle) first.reset();
    if (c.holder == Holder::PasswordHolderDropped) held.reset();
    auto second = Open(AR_MODE_READONLY, &rc, name.c_str());
    EXPECT_EQ(DerivationsOf([&] { EXPECT_EQ(remote_archive_encr_use_passwd(*second, "primary", "pw", 1), 0); }),
              c.second);
    EXPECT_EQ(Get(*second, "a", 1), "secret");
  }
}

// A kept key serves only the password and the slot it was derived for: a
// wrong password is refused (and derived each time), and a password changed
// under the same id is refused with the old text although its key is held.
TEST_F(EncryptionTest, KeptKeysNeverOpenForAWrongOrReplacedPassword) {
  int rc = 0;
  auto w = Open(AR_MODE_APPEND, &rc, "changed.orkx");
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(remote_archive_encr_set_alg(*w, AR_ENCR_AES256_GCM), 0);
  std::shared_ptr<Kelvet::PasswordKeys> old = Kelvet::PasswordKeys::Hold("primary", "old");
  std::shared_ptr<Kelvet::PasswordKeys> wrong = Kelvet::PasswordKeys::Hold("primary", "wrong");
  ASSERT_EQ(remote_archive_encr_set_passwd(*w, "primary", "old"), 0);

  auto r = Open(AR_MODE_READONLY, &rc, "changed.orkx");
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(
        DerivationsOf([&] { EXPECT_EQ(remote_archive_encr_use_passwd(*r, "primary", "wrong", 1), AR_ERR_ENCRYPTED); }),
        1u);
  }
  EXPECT_EQ(DerivationsOf([&] { EXPECT_EQ(remote_archive_encr_use_passwd(*r, "primary", "old", 1), 0); }), 0u);

  ASSERT_EQ(remote_archive_encr_set_passwd(*w, "primary", "new"), 0);
  auto after = Open(AR_MODE_READONLY, &rc, "changed.orkx");
  EXPECT_EQ(
      DerivationsOf([&] { EXPECT_EQ(remote_archive_encr_use_passwd(*after, "primary", "old", 1), AR_ERR_ENCRYPTED); }),
      1u);
  EXPECT_EQ(remote_archive_encr_use_passwd(*after, "primary", "new", 1), 0);
}

// One cipher seals and opens chunk after chunk with its key set up once:
// each chunk opens as it was, only at its own place and only under its own
// key; one that does not open leaves the cipher opening the next ones.
TEST(CipherTest, ChunkAfterChunkOpensOnlyAsItWasSealed) {
  Kelvet::Cipher cipher(std::string(32, 'k'));
  Kelvet::Cipher other(std::string(32, 'o'));
  const std::vector<std::string> plains = {"", "a", std::string(100000, 'x'), "BEGIN:VCARD"};
  std::vector<std::string> sealed;
  for (size_t i = 0; i < plains.size(); ++i) sealed.push_back(cipher.Seal(1, 2, i, plains[i]));
  EXPECT_NE(cipher.Seal(1, 2, 1, plains[1]), sealed[1]);  // a fresh nonce each time
  std::string tampered = sealed[2];
  tampered[20] ^= 1;
  const auto status = [](const std::function<void()>& open) {
    try {
      open();
    } catch (const Kelvet::Failure& failure) {
      return failure.status;
    }
    return 0;
  };
  EXPECT_EQ(status([&] { cipher.Open(1, 2, 2, tampered); }), AR_ERR_CORRUPT);
  EXPECT_EQ(status([&] { cipher.Open(1, 2, 3, sealed[2]); }), AR_ERR_CORRUPT);  // another place
  EXPECT_EQ(status([&] { other.Open(1, 2, 2, sealed[2]); }), AR_ERR_CORRUPT);   // another key
  for (size_t i = 0; i < plains.size(); ++i) EXPECT_EQ(cipher.Open(1, 2, i, sealed[i]), plains[i]) << i;
}

// A sealed chunk is bound to its place: bytes copied onto another item's chunk
// do not open there.
TEST_F(EncryptionTest, ChunksMovedInTheFileDoNotOpen) {
  auto w = Open(AR_MODE_APPEND);
  ASSERT_EQ(remote_archive_encr_set_alg(*w, AR_ENCR_AES256_GCM), 0);
  ASSERT_EQ(remote_archive_encr_set_passwd(*w, "primary", "pw"), 0);
  CreateSlice(*w, AR_SLICE_FULL);
  Put(*w, "a", "first item");
  Put(*w, "b", "other item");
  Commit(*w);
  w.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.Path() + "/a.orkx").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "UPDATE extents SET (pos, size)=(SELECT pos, size FROM extents ORDER BY content LIMIT 1)"
                           " WHERE content=(SELECT max(content) FROM extents)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  auto r = Open(AR_MODE_READONLY);
  ASSERT_EQ(remote_archive_encr_use_passwd(*r, "primary", "pw", 1), 0);
  EXPECT_EQ(Get(*r, "a", 1), "first item");
  ar_key k = Key("b");
  ItemHandle item;
  ASSERT_EQ(remote_archive_item_query(*r, &k, 1, &item.i), 0);
  StreamHandle s;
  ASSERT_EQ(remote_archive_item_get_read_stream(item, 0, &s.s), 0);
  char buf[32];
  uint32_t done = 0;
  EXPECT_EQ(remote_archive_stream_read(s, 0, buf, sizeof buf, &done), AR_ERR_CORRUPT);
}

// With every turn taken, a derivation waits (it does not finish early), and
// turns asked for behind it wait too; once the turn is back they are given
// one at a time in the order they were asked for, and the derivation gives
// the right key. The turns behind the derivation note, while they hold
// their turn, their place and how many still wait, so that what they note
// does not depend on how the threads are scheduled afterwards.
TEST_F(EncryptionTest, KeyDerivationsWaitForTheirTurnInOrder) {
  const unsigned previous = Kelvet::SetKeyDerivationLimit(1);
  Kelvet::WrappedKey w;
  w.salt = "0123456789abcdef";
  w.n = 1024;
  w.r = 8;
  w.p = 1;
  const std::string expected = Kelvet::DeriveKey(w, "pw");
  std::string key;
  std::mutex mutex;
  std::vector<std::pair<size_t, unsigned>> turns;  // who held a turn, and how many waited then
  std::atomic<unsigned> finished{0};
  std::vector<std::thread> threads;
  {
    Kelvet::KeyDerivationTurn held;
    threads.emplace_back([&] {
      key = Kelvet::DeriveKey(w, "pw");
      ++finished;
    });
    // The next one asks only after this one waits (or got through although
    // no turn was free).
    while (Kelvet::GetKeyDerivationLoad().waiting < 1 && finished == 0) std::this_thread::yield();
    for (size_t i = 1; i <= 2; ++i) {
      threads.emplace_back([&, i] {
        Kelvet::KeyDerivationTurn turn;
        std::lock_guard<std::mutex> lock(mutex);
        turns.emplace_back(i, Kelvet::GetKeyDerivationLoad().waiting);
        ++finished;
      });
      while (Kelvet::GetKeyDerivationLoad().waiting < i + 1 && finished == 0) std::this_thread::yield();
    }
    EXPECT_EQ(finished, 0u);
    EXPECT_EQ(Kelvet::GetKeyDerivationLoad().running, 1u);
  }
  for (std::thread& thread : threads) thread.join();
  // The derivation went first (none waited behind the first turn but the
  // second), then the turns in the order asked.
  EXPECT_EQ(turns, (std::vector<std::pair<size_t, unsigned>>{{1, 1}, {2, 0}}));
  EXPECT_EQ(key, expected);
  const Kelvet::KeyDerivationLoad load = Kelvet::GetKeyDerivationLoad();
  EXPECT_EQ(load.running + load.waiting, 0u);
  EXPECT_EQ(Kelvet::SetKeyDerivationLimit(previous), 1u);
}

TEST_F(EncryptionTest, DefaultCostDerivationWorks) {
  Kelvet::SetKeyDerivationCost(32768);
  auto w = Open(AR_MODE_APPEND);
  ASSERT_EQ(remote_archive_encr_set_alg(*w, AR_ENCR_AES256_GCM), 0);
  ASSERT_EQ(remote_archive_encr_set_passwd(*w, "primary", "pw"), 0);
  auto r = Open(AR_MODE_READONLY);
  EXPECT_EQ(remote_archive_encr_use_passwd(*r, "primary", "pw", 1), 0);
}

// A stream written in pieces, one handle each, keeps every byte when a commit
// of the batch (here: a metadata write) falls between two pieces of one
// chunk: the commit lets go of the chunk buffers, so the next piece finds its
// chunk in the file, plain or sealed.
TEST_F(EncryptionTest, PiecesOfAChunkAcrossCommitsKeepTheirBytes) {
  const std::string bytes = [] {
    std::string s(1400 * 1024, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 13 + (i >> 10));
    return s;
  }();
  const std::pair<size_t, size_t> pieces[] = {{0, 300 * 1024}, {300 * 1024, 400 * 1024}, {700 * 1024, 700 * 1024}};
  for (const bool encrypted : {false, true}) {
    const std::string name = encrypted ? "sealed.orkx" : "plain.orkx";
    {
      ArchiveHandle w(process_);
      ASSERT_EQ(remote_archive_open(w, rdir_, name.c_str(), AR_MODE_APPEND), 0);
      if (encrypted) {
        ASSERT_EQ(remote_archive_encr_set_alg(w, AR_ENCR_AES256_GCM), 0);
        ASSERT_EQ(remote_archive_encr_set_passwd(w, "primary", "pw"), 0);
      }
      CreateSlice(w, AR_SLICE_FULL);
      ar_key k = Key("item");
      ItemHandle item;
      ASSERT_EQ(remote_archive_item_add(w, &k, 0, &item.i), 0);
      int round = 0;
      for (const auto& [offset, size] : pieces) {
        StreamHandle s;
        ASSERT_EQ(remote_archive_item_get_write_stream(item, 0, &s.s), 0);
        ASSERT_EQ(remote_archive_stream_write(s, offset, bytes.data() + offset, size, 0), 0);
        ASSERT_EQ(remote_archive_stream_close(s.s), 0);
        s.s = nullptr;
        const std::string value = "v" + std::to_string(++round);
        ASSERT_EQ(archive_set_meta(w, AR_META_NAME, value.c_str()), 0);
      }
      ASSERT_EQ(remote_archive_item_complete(item), 0);
      Commit(w);
    }
    ArchiveHandle r(process_);
    ASSERT_EQ(remote_archive_open(r, rdir_, name.c_str(), AR_MODE_READONLY), 0);
    if (encrypted) {
      ASSERT_EQ(remote_archive_encr_use_passwd(r, "primary", "pw", 1), 0);
    }
    EXPECT_TRUE(SameBytes(Get(r, "item", 1), bytes)) << name;
  }
}

}  // namespace
