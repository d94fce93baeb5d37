// Helpers for the engine's tests: a temporary directory with a process, and
// short forms of the calls the tests repeat.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kelvet/kelvet.h"

namespace KelvetTest {

// The key points into s: s must outlive it (string literals do).
inline ar_key Key(const std::string& s) { return ar_key{s.data(), static_cast<uint32_t>(s.size()), 0}; }
// The size comes from strlen, so this form suits only keys without a zero byte inside; the
// std::string form keeps such bytes.
inline ar_key Key(const char* s) { return ar_key{s, static_cast<uint32_t>(std::strlen(s)), 0}; }

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvet-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
  }
  ~TempDir() {
    // The error_code form reports a failed removal in ec instead of throwing, since an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Owners of engine handles.
struct ArchiveHandle {
  remote_archive* a = nullptr;
  // Allocation and opening are separate steps, so the handle is freed here even when a later
  // remote_archive_open fails.
  explicit ArchiveHandle(vqn_process* p) : a(remote_archive_alloc(p)) {}
  ~ArchiveHandle() { remote_archive_free(a); }
  // A copy would free the same archive a second time.
  ArchiveHandle(const ArchiveHandle&) = delete;
  ArchiveHandle& operator=(const ArchiveHandle&) = delete;
  operator remote_archive*() const { return a; }
};
struct ItemHandle {
  remote_item* i = nullptr;
  ~ItemHandle() { remote_archive_item_close(i); }
  operator remote_item*() const { return i; }
};
// Declare it after the ItemHandle it came from: locals are destroyed in reverse order, so the
// stream closes before its item.
struct StreamHandle {
  remote_stream* s = nullptr;
  ~StreamHandle() { remote_archive_stream_close(s); }
  operator remote_stream*() const { return s; }
};

// The content of stream id of key in the view of slice; "<missing>" when the
// item is not found.
inline std::string EngineTest_Get(remote_archive* a, const std::string& key, uint32_t slice, uint8_t id = 0) {
  ar_key k = Key(key);
  ItemHandle item;
  int rc = remote_archive_item_query(a, &k, slice, &item.i);
  if (rc == AR_ERR_NOT_FOUND) return "<missing>";
  EXPECT_EQ(rc, 0);
  // EXPECT_EQ records the failure but does not leave the function, and ASSERT_EQ cannot be used
  // where a value is returned.
  if (rc) return "<error>";
  StreamHandle s;
  rc = remote_archive_item_get_read_stream(item, id, &s.s);
  if (rc == AR_ERR_NOT_FOUND) return "<no stream>";
  EXPECT_EQ(rc, 0);
  uint64_t size = 0;
  EXPECT_EQ(remote_archive_stream_get_size(s, &size), 0);
  std::string out(size, '\0');
  uint64_t at = 0;
  while (at < size) {
    uint32_t done = 0;
    // Larger contents take several reads: 700000 bytes are asked for as 300000, 300000 and 100000
    // if the reads are filled.
    uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(size - at, 300000));
    EXPECT_EQ(remote_archive_stream_read(s, at, out.data() + at, want, &done), 0);
    // Without this a read that delivers nothing would loop forever; out keeps its full size, with
    // zeros in the unread tail.
    if (done == 0) break;
    at += done;
  }
  return out;
}

// Adds key in the open slice with data in stream 0 and completes it; the
// first failing status, for code that cannot use assertions (child processes).
inline int EngineTest_Put(remote_archive* a, const std::string& key, const std::string& data) {
  ar_key k = Key(key);
  remote_item* item = nullptr;
  int rc = remote_archive_item_add(a, &k, 0, &item);
  if (rc) return rc;
  remote_stream* s = nullptr;
  rc = remote_archive_item_get_write_stream(item, 0, &s);
  if (!rc) rc = remote_archive_stream_write(s, 0, data.data(), data.size(), 0);
  // The stream is closed even after a failed write, and before the item is completed. The close
  // status counts only when nothing failed earlier.
  int closeRc = s ? remote_archive_stream_close(s) : 0;
  if (!rc) rc = closeRc;
  if (!rc) rc = remote_archive_item_complete(item);
  remote_archive_item_close(item);
  return rc;
}

// Compares contents without printing megabytes when they differ.
inline ::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  // When one string is a prefix of the other, this stops at the shorter length: "abc" against
  // "abcd" reports 3.
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes (" << got.substr(0, 24) << "...), want "
                                       << want.size() << ", first difference at " << at;
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    vqn_process_alloc(&process_);
    remote_ar_io_open_local_dir(process_, dir_.Path().c_str(), &rdir_);
  }
  ~EngineTest() override {
    // Archives from Open are locals of the test body, so they are freed before this runs; the
    // directory handle then goes before its process.
    remote_dir_put(rdir_);
    vqn_process_free(process_);
  }

  std::unique_ptr<ArchiveHandle> Open(int mode, int* status = nullptr, const char* name = "a.orkx") {
    auto h = std::make_unique<ArchiveHandle>(process_);
    int rc = remote_archive_open(*h, rdir_, name, mode);
    // A caller that passes status expects a possible failure and checks the code itself; otherwise
    // a nonzero code fails the test. The handle is returned either way.
    if (status) {
      *status = rc;
    } else {
      EXPECT_EQ(rc, 0) << "open mode " << mode;
    }
    return h;
  }

  // Writes bytes into stream id of key in the open slice and completes it.
  static void Put(remote_archive* a, const std::string& key, const std::string& data, uint8_t id = 0,
                  bool complete = true) {
    ar_key k = Key(key);
    ItemHandle item;
    // A failed ASSERT leaves only Put, not the calling test, which carries on.
    ASSERT_EQ(remote_archive_item_add(a, &k, 0, &item.i), 0) << key;
    StreamHandle s;
    ASSERT_EQ(remote_archive_item_get_write_stream(item, id, &s.s), 0);
    ASSERT_EQ(remote_archive_stream_write(s, 0, data.data(), data.size(), 0), 0);
    if (complete) {
      ASSERT_EQ(remote_archive_item_complete(item), 0);
    }
  }

  static std::string Get(remote_archive* a, const std::string& key, uint32_t slice, uint8_t id = 0) {
    return EngineTest_Get(a, key, slice, id);
  }

  static uint32_t CreateSlice(remote_archive* a, uint8_t type) {
    EXPECT_EQ(remote_archive_slice_create_ex(a, type, type, 0, 0), 0);
    ar_slice_info info{};
    // The new slice's number is read back by asking for one entry, the last slice.
    EXPECT_EQ(remote_archive_slice_last(a, &info, 1, 0), 0);
    return info.number;
  }
  static void Commit(remote_archive* a) {
    ASSERT_EQ(remote_archive_slice_finish_ex(a, 0), 0);
    ASSERT_EQ(remote_archive_commit(a), 0);
  }

  // Keys of the direct children of parent at slice (with flags), from start.
  static std::vector<std::string> Children(remote_archive* a, const std::string& parent, uint32_t slice,
                                           uint8_t flags = 0, const std::string& start = "", size_t limit = SIZE_MAX,
                                           uint32_t pageSize = 0) {
    ar_item_list list{};
    list.parent = parent.data();
    list.parent_size = static_cast<uint32_t>(parent.size());
    // With no start key the pointer stays null and the size 0, which the listing takes as the
    // parent's first child.
    if (!start.empty()) {
      list.start_key = start.data();
      list.start_key_size = static_cast<uint32_t>(start.size());
    }
    list.slice = list.slice2 = slice;
    list.flags = flags;
    list.page_size = pageSize;
    std::vector<std::string> keys;
    int rc = remote_archive_item_list_start(a, &list);
    // A positive rc means list holds an entry, 0 the end, a negative one an error. With limit 2 a
    // third entry may be fetched and dropped, so rc can still be positive afterwards.
    while (rc > 0 && keys.size() < limit) {
      // list.key points into the listing's state, which the next call overwrites, so the key is
      // copied first.
      std::string k(list.key, list.key_size);
      if (list.deleted) k += "(deleted@" + std::to_string(list.deleted_slice) + ")";
      keys.push_back(k);
      rc = remote_archive_item_list_next(&list);
    }
    EXPECT_GE(rc, 0);
    // Frees the state made by the start call, also when the limit ended the loop early.
    remote_archive_item_list_release(&list);
    return keys;
  }

  // Declared first and so destroyed last: the directory is removed only after the destructor body
  // has released the handles.
  TempDir dir_;
  vqn_process* process_ = nullptr;
  remote_dir* rdir_ = nullptr;
};

}  // namespace KelvetTest
