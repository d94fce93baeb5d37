// Chunk bodies in the data file next to the database: what a crash between
// the data write and the commit leaves, and archives of the first format
// (chunks in the database).
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

std::string Pattern(size_t size, char seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 12));
  return s;
}

// One value of a query on an archive's database, opened without the engine.
int64_t QueryValue(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sql;
  int64_t value = -1;
  if (st && sqlite3_step(st) == SQLITE_ROW) value = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return value;
}

uint64_t FileLength(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class ChunkStoreTest : public EngineTest {
 protected:
  std::string Path(const char* suffix = "") const { return dir_.Path() + "/a.orkx" + suffix; }

  // Runs body on a writer in a child process that then dies without closing
  // anything (as a killed process would); the exit status of the child.
  int InChild(const std::function<int(remote_archive*)>& body) {
    pid_t pid = fork();
    if (pid == 0) {
      remote_archive* a = remote_archive_alloc(process_);
      int rc = remote_archive_open(a, rdir_, "a.orkx", AR_MODE_APPEND);
      _exit(rc ? 100 : body(a));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// A writer dies after chunks reached the data file but before the batch that
// refers to them committed: the archive opens, no row refers past the end of
// the data file, the unreferenced tail is cut off, and everything committed
// before (also an open slice's committed batches) reads back byte-exact.
TEST_F(ChunkStoreTest, CrashBetweenDataWriteAndCommit) {
  const std::string committed = Pattern(AR_CHUNK_SIZE + 12345, 'c');
  const std::string first = Pattern(2 * AR_CHUNK_SIZE + 7, 'f');
  const std::string later = Pattern(3 * AR_CHUNK_SIZE, 'l');
  struct Case {
    const char* name;
    // Writes into the open slice, returns non-zero on failure.
    std::function<int(remote_archive*)> afterCommit;
    // What the open slice holds after the crash.
    std::vector<std::pair<std::string, std::string>> survivors;
  };
  const std::vector<Case> cases = {
      {"nothing of the open slice committed",
       [&](remote_archive* a) { return EngineTest_Put(a, "k/lost", later); },
       {{"k/lost", "<missing>"}}},
      {"a batch committed, then more chunks",
       [&](remote_archive* a) {
         int rc = EngineTest_Put(a, "k/first", first);
         if (!rc) rc = archive_set_meta(a, 1, "commits the batch");
         return rc ? rc : EngineTest_Put(a, "k/lost", later);
       },
       {{"k/first", first}, {"k/lost", "<missing>"}}},
      {"a stored chunk grown in place after its batch committed",
       [&](remote_archive* a) {
         int rc = EngineTest_Put(a, "k/first", first);
         if (!rc) rc = archive_set_meta(a, 1, "commits the batch");
         if (rc) return rc;
         // The key is reopened and its last chunk continued, as a next
         // upload piece does.
         ar_key k = Key("k/first");
         ItemHandle item;
         StreamHandle stream;
         rc = remote_archive_item_add(a, &k, 0, &item.i);
         if (!rc) rc = remote_archive_item_get_write_stream(item, 0, &stream.s);
         if (!rc) rc = remote_archive_stream_write(stream, first.size(), later.data(), AR_CHUNK_SIZE / 2, 0);
         return rc ? rc : remote_archive_stream_close(std::exchange(stream.s, nullptr));
       },
       {{"k/first", first}}},
      {"an item replaced after its batch committed",
       [&](remote_archive* a) {
         int rc = EngineTest_Put(a, "k/first", first);
         if (!rc) rc = archive_set_meta(a, 1, "commits the batch");
         return rc ? rc : EngineTest_Put(a, "k/first", later);
       },
       {{"k/first", first}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-data", "-journal", ".lock"}) ::unlink(Path(suffix).c_str());
    ASSERT_EQ(InChild([&](remote_archive* a) {
                if (remote_archive_slice_create_ex(a, AR_SLICE_FULL, AR_SLICE_FULL, 0, 0) ||
                    EngineTest_Put(a, "k/committed", committed) || remote_archive_slice_finish_ex(a, 0) ||
                    remote_archive_commit(a) || remote_archive_slice_create_ex(a, AR_SLICE_DIFF, AR_SLICE_DIFF, 0, 0))
                  return 1;
                return c.afterCommit(a) ? 2 : 0;
              }),
              0);
    EXPECT_GT(FileLength(Path("-data")), 3 * AR_CHUNK_SIZE);  // the lost chunks did reach the file

    auto w = Open(AR_MODE_APPEND);
    int64_t end = QueryValue(Path(),
                             "SELECT max(pos + size) FROM (SELECT pos, size FROM extents"
                             " UNION ALL SELECT pos, size FROM free_space)");
    EXPECT_EQ(FileLength(Path("-data")), static_cast<uint64_t>(end));
    EXPECT_TRUE(SameBytes(Get(*w, "k/committed", 1), committed));
    // The writer goes on with the open slice where the data file ends.
    uint32_t open = CreateSlice(*w, AR_SLICE_DIFF);
    EXPECT_EQ(open, 2u);
    for (auto& [key, content] : c.survivors) EXPECT_TRUE(SameBytes(Get(*w, key, open), content)) << key;
    Put(*w, "k/after", later);
    Commit(*w);
    w.reset();
    auto r = Open(AR_MODE_READONLY);
    EXPECT_TRUE(SameBytes(Get(*r, "k/after", open), later));
    EXPECT_TRUE(SameBytes(Get(*r, "k/committed", open), committed));
  }
}

// A chunk begun with a large piece is placed where the whole chunk fits, so
// that the next pieces grow it in place; the smaller free range that would
// hold the piece alone is left to others.
TEST_F(ChunkStoreTest, AChunkBegunInPiecesIsPlacedWithRoomToGrow) {
  const uint64_t piece = AR_CHUNK_SIZE / 4;
  auto w = Open(AR_MODE_APPEND);
  CreateSlice(*w, AR_SLICE_FULL);
  Put(*w, "a", Pattern(piece + 1000, 'a'));          // at 0
  Put(*w, "x", Pattern(1000, 'x'));                  // kept between the free ranges
  Put(*w, "b", Pattern(AR_CHUNK_SIZE + 5000, 'b'));  // two chunks side by side
  Commit(*w);
  CreateSlice(*w, AR_SLICE_DIFF);
  for (const char* gone : {"a", "b"}) {
    ar_key k = Key(gone);
    ASSERT_EQ(remote_archive_item_del(*w, &k, 1), 0);
  }
  Commit(*w);
  ASSERT_EQ(remote_archive_slice_rm(*w, 1), 0);  // a and b leave free ranges, x stays
  const int64_t roomy = static_cast<int64_t>(piece + 2000);
  ASSERT_EQ(QueryValue(Path(), "SELECT size FROM free_space WHERE ready=1 AND pos=0"), piece + 1000);
  const std::string roomyRange = "SELECT size FROM free_space WHERE ready=1 AND pos=" + std::to_string(roomy);
  ASSERT_EQ(QueryValue(Path(), roomyRange.c_str()), AR_CHUNK_SIZE + 5000);

  CreateSlice(*w, AR_SLICE_DIFF);
  ar_key k = Key("photo");
  ItemHandle item;
  ASSERT_EQ(remote_archive_item_add(*w, &k, 0, &item.i), 0);
  const std::string photo = Pattern(AR_CHUNK_SIZE, 'p');
  for (uint64_t at = 0; at < AR_CHUNK_SIZE; at += piece) {
    StreamHandle stream;  // a stream per piece, as requests write them
    ASSERT_EQ(remote_archive_item_get_write_stream(item, 0, &stream.s), 0);
    ASSERT_EQ(remote_archive_stream_write(stream, at, photo.data() + at, piece, 0), 0);
    ASSERT_EQ(remote_archive_stream_close(std::exchange(stream.s, nullptr)), 0);
    ASSERT_EQ(archive_set_meta(*w, 1, std::to_string(at).c_str()), 0);  // commits the batch
    // The newest content is the photo's.
    EXPECT_EQ(QueryValue(Path(), "SELECT pos FROM extents ORDER BY content DESC LIMIT 1"), roomy) << at;
    EXPECT_EQ(QueryValue(Path(), "SELECT size FROM extents ORDER BY content DESC LIMIT 1"), at + piece);
  }
}

// An archive of the first format: readers read it as it is; a writer moves it
// to the current format, its old chunks are read from the database, new ones
// go to the data file, and removing the old slice drops the old chunks.
TEST_F(ChunkStoreTest, FirstFormatArchivesOpen) {
  const std::string old = Pattern(AR_CHUNK_SIZE + 999, 'o');
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
    const char* sql =
        "CREATE TABLE config(name TEXT PRIMARY KEY, value BLOB NOT NULL);"
        "CREATE TABLE meta(key INTEGER PRIMARY KEY, value BLOB NOT NULL);"
        "CREATE TABLE slices(number INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER NOT NULL,"
        " state INTEGER NOT NULL, created_ms INTEGER NOT NULL, committed_ms INTEGER NOT NULL DEFAULT 0,"
        " user_size INTEGER NOT NULL DEFAULT 0, stored_size INTEGER NOT NULL DEFAULT 0);"
        "CREATE TABLE versions(id INTEGER PRIMARY KEY, key BLOB NOT NULL, parent BLOB NOT NULL,"
        " slice INTEGER NOT NULL, kind INTEGER NOT NULL, complete INTEGER NOT NULL, content INTEGER,"
        " UNIQUE(key, slice));"
        "CREATE INDEX versions_parent ON versions(parent, key, slice);"
        "CREATE INDEX versions_slice ON versions(slice);"
        "CREATE INDEX versions_content ON versions(content);"
        "CREATE TABLE streams(content INTEGER NOT NULL, stream INTEGER NOT NULL, size INTEGER NOT NULL,"
        " PRIMARY KEY(content, stream)) WITHOUT ROWID;"
        "CREATE TABLE chunks(id INTEGER PRIMARY KEY, content INTEGER NOT NULL, stream INTEGER NOT NULL,"
        " idx INTEGER NOT NULL, data BLOB NOT NULL, UNIQUE(content, stream, idx));"
        "CREATE TABLE passwords(id BLOB PRIMARY KEY, salt BLOB NOT NULL, n INTEGER NOT NULL, r INTEGER NOT NULL,"
        " p INTEGER NOT NULL, wrapped BLOB NOT NULL);"
        "INSERT INTO config VALUES('format', 1);"
        "INSERT INTO slices(type, state, created_ms, committed_ms) VALUES(1, 2, 1, 2);"
        "INSERT INTO versions(key, parent, slice, kind, complete, content) VALUES(x'642f6f6c64', x'642f', 1, 0, 1, 1);";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO streams VALUES(1, 0, ?1)", -1, &st, nullptr), SQLITE_OK);
    sqlite3_bind_int64(st, 1, static_cast<int64_t>(old.size()));
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "INSERT INTO chunks(content, stream, idx, data) VALUES(1, 0, ?1, ?2)", -1, &st, nullptr),
        SQLITE_OK);
    for (size_t idx = 0; idx * AR_CHUNK_SIZE < old.size(); ++idx) {
      std::string_view part = std::string_view(old).substr(idx * AR_CHUNK_SIZE, AR_CHUNK_SIZE);
      sqlite3_bind_int64(st, 1, static_cast<int64_t>(idx));
      sqlite3_bind_blob(st, 2, part.data(), static_cast<int>(part.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // A reader leaves the file as it is.
  auto before = Open(AR_MODE_READONLY);
  EXPECT_TRUE(SameBytes(Get(*before, "d/old", 1), old));
  EXPECT_EQ(QueryValue(Path(), "SELECT value FROM config WHERE name='format'"), 1);

  auto w = Open(AR_MODE_APPEND);
  EXPECT_EQ(QueryValue(Path(), "SELECT value FROM config WHERE name='format'"), 2);
  EXPECT_TRUE(SameBytes(Get(*w, "d/old", 1), old));
  const std::string renewed = Pattern(2 * AR_CHUNK_SIZE + 5, 'r');
  uint32_t diff = CreateSlice(*w, AR_SLICE_DIFF);
  Put(*w, "d/old", renewed);
  Put(*w, "d/new", old);
  Commit(*w);
  // The reader that opened the first format sees the new slice.
  EXPECT_TRUE(SameBytes(Get(*before, "d/old", 1), old));
  EXPECT_TRUE(SameBytes(Get(*before, "d/old", diff), renewed));
  EXPECT_TRUE(SameBytes(Get(*before, "d/new", diff), old));
  EXPECT_EQ(QueryValue(Path(), "SELECT count(*) FROM chunks"), 2);

  ASSERT_EQ(remote_archive_slice_rm(*w, 1), 0);
  EXPECT_EQ(QueryValue(Path(), "SELECT count(*) FROM chunks"), 0);
  auto after = Open(AR_MODE_READONLY);
  EXPECT_TRUE(SameBytes(Get(*after, "d/old", diff), renewed));
  EXPECT_TRUE(SameBytes(Get(*after, "d/new", diff), old));

  // A format this engine does not know is refused.
  w.reset();
  before.reset();
  after.reset();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE config SET value=3 WHERE name='format'", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  for (int mode : {AR_MODE_READONLY, AR_MODE_APPEND}) {
    int rc = 0;
    Open(mode, &rc);
    EXPECT_EQ(rc, AR_ERR_CORRUPT) << "mode " << mode;
  }
}

}  // namespace
