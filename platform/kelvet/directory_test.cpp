/*
 * Exercises directory handles on real files in a temporary directory: which names a search lists,
 * when an archive may be deleted and what deletion leaves behind, and how a cloud directory opens
 * over a store that is a local folder. The cloud test sets up one client step by step, checking
 * that opening is refused while a setting is missing, with Renewal as the certificate callback and
 * two globals steering and counting it.
 */
#include <fstream>
#include <set>

#include "platform/kelvet/cloud.h"
#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

class DirectoryTest : public EngineTest {
 protected:
  static std::set<std::string> Names(remote_dir* d) {
    std::set<std::string> names;
    remote_dir_search* search = nullptr;
    // find_first already stands on the first entry, with 1 as its result; 0 is the end. Each name
    // is copied before find_next, which overwrites the text search->name points to.
    int rc = remote_dir_find_first(d, 0, &search);
    while (rc > 0) {
      names.insert(search->name);
      rc = remote_dir_find_next(d, search);
    }
    EXPECT_EQ(rc, 0);
    remote_dir_find_close(d, search);
    return names;
  }
};

TEST_F(DirectoryTest, SearchListsEntryNames) {
  EXPECT_EQ(Names(rdir_), std::set<std::string>{});
  std::ofstream(dir_.Path() + "/b.txt") << "x";
  std::filesystem::create_directory(dir_.Path() + "/sub");
  {
    // The archive's data, journal and lock files are not listed apart from it.
    auto w = Open(AR_MODE_APPEND);
    CreateSlice(*w, AR_SLICE_FULL);
    Put(*w, "k", "stored in the data file");
    Commit(*w);
    // Listed while the writer is still open, so its lock file is present.
    EXPECT_EQ(Names(rdir_), (std::set<std::string>{"a.orkx", "b.txt", "sub"}));
  }

  remote_dir* missing = nullptr;
  // A directory that does not exist can be opened; its search is simply empty.
  std::string path = dir_.Path() + "/not/yet";
  ASSERT_EQ(remote_ar_io_open_local_dir(process_, path.c_str(), &missing), 0);
  EXPECT_EQ(Names(missing), std::set<std::string>{});
  remote_dir_put(missing);
  remote_dir* file = nullptr;
  path = dir_.Path() + "/b.txt";
  EXPECT_EQ(remote_ar_io_open_local_dir(process_, path.c_str(), &file), AR_ERR_NOT_FOUND);
  EXPECT_EQ(remote_ar_io_open_local_dir(process_, "", &file), AR_ERR_INVALID);
}

TEST_F(DirectoryTest, DeleteArchive) {
  EXPECT_EQ(remote_archive_delete(rdir_, "a.orkx"), AR_ERR_NOT_FOUND);
  EXPECT_EQ(remote_archive_delete(rdir_, "../x.orkx"), AR_ERR_INVALID);
  {
    auto w = Open(AR_MODE_APPEND);
    EXPECT_EQ(remote_archive_delete(rdir_, "a.orkx"), AR_ERR_LOCKED);
  }
  auto r = Open(AR_MODE_READONLY);
  // A closed reader may leave a connection kept for reopening; deletion forgets it first, so it is
  // not in the way.
  r.reset();
  EXPECT_EQ(remote_archive_delete(rdir_, "a.orkx"), 0);
  EXPECT_EQ(Names(rdir_), std::set<std::string>{});
  int rc = 0;
  Open(AR_MODE_READONLY, &rc);
  EXPECT_EQ(rc, AR_ERR_NOT_FOUND);

  // Made again under the old name (its journal with it), it commits and reads.
  for (const char* content : {"first life", "second life"}) {
    {
      auto w = Open(AR_MODE_APPEND);
      const uint32_t slice = CreateSlice(*w, AR_SLICE_FULL);
      Put(*w, "k", content);
      Commit(*w);
      EXPECT_EQ(Get(*w, "k", slice), content);
    }
    auto again = Open(AR_MODE_READONLY);
    // Slice 1 in both rounds: numbering starts over with the new file, and the second round must
    // not read the first content.
    EXPECT_EQ(Get(*again, "k", 1), content);
    again.reset();
    EXPECT_EQ(remote_archive_delete(rdir_, "a.orkx"), 0);
  }
}

int g_renewals = 0;
int g_renewalResult = 0;
int Renewal(remote_tevlr_client*, void*, int reason, uint8_t** cert, uint32_t* certSize, uint8_t** key,
            uint32_t* keySize, uint32_t* keyType) {
  ++g_renewals;
  EXPECT_EQ(reason, VQN_ERR_NOT_FOUND);
  if (g_renewalResult) return g_renewalResult;
  static vqn_malloc_item site;
  vqn_malloc_item_init(&site, __FILE__, __LINE__);
  *cert = static_cast<uint8_t*>(__vqn_malloc(&site, 1, 3));
  *certSize = 3;
  *key = static_cast<uint8_t*>(__vqn_malloc(&site, 1, 5));
  *keySize = 5;
  *keyType = 1;
  return 0;
}

TEST_F(DirectoryTest, CloudDirectoriesThroughTheLocalStore) {
  remote_tevlr_client* client = remote_tevlr_client_alloc(process_);
  ASSERT_NE(client, nullptr);
  remote_dir* d = nullptr;
  EXPECT_EQ(remote_ar_io_open_tevlr_dir(process_, client, "/mobileV3", &d), AR_ERR_INVALID);  // no host
  EXPECT_EQ(remote_tevlr_client_set_host(client, "storage"), AR_ERR_INVALID);
  ASSERT_EQ(remote_tevlr_client_set_host(client, "storage.example:443"), 0);
  ASSERT_EQ(remote_tevlr_client_set_ident(client, "lumvarin", 1, 0, 1), 0);
  g_renewalResult = 18;
  // Registering calls the function at once, and its nonzero result comes back as AR_ERR_IO. The
  // counter is cleared below because this failed attempt counted too.
  EXPECT_EQ(remote_tevlr_client_set_certificate_renewal_fn(client, Renewal, nullptr), AR_ERR_IO);
  g_renewalResult = 0;
  g_renewals = 0;
  ASSERT_EQ(remote_tevlr_client_set_certificate_renewal_fn(client, Renewal, nullptr), 0);
  EXPECT_EQ(g_renewals, 1);
  EXPECT_EQ(remote_ar_io_open_tevlr_dir(process_, client, "/mobileV3", &d), AR_ERR_IO);  // no store
  Kelvet::SetCloudStore(Kelvet::MakeLocalCloudStore(dir_.Path()));
  EXPECT_EQ(remote_ar_io_open_tevlr_dir(process_, client, "/mobileV3/../x", &d), AR_ERR_INVALID);
  ASSERT_EQ(remote_ar_io_open_tevlr_dir(process_, client, "/mobileV3/f/", &d), 0);
  ArchiveHandle a(process_);
  ASSERT_EQ(remote_archive_open(a, d, "c.orkx", AR_MODE_APPEND), 0);
  // The store lays the archive out as host, directory path and file name below its root.
  EXPECT_TRUE(std::filesystem::exists(dir_.Path() + "/storage.example:443/mobileV3/f/c.orkx"));
  EXPECT_EQ(g_renewals, 1);  // the certificate is kept
  remote_dir_put(d);
  // SetCloudStore takes no client or process, so the store would otherwise outlast this test.
  Kelvet::SetCloudStore(nullptr);
  remote_tevlr_client_put(client);
}

}  // namespace
