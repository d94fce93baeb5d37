// Many threads read one archive while one thread writes and commits. Readers
// use their own handles and one shared handle; every committed slice they see
// must read back exactly as written.
#include <atomic>
#include <thread>

#include "platform/kelvet/kelvet_test_util.h"

using namespace KelvetTest;

namespace {

std::string Content(uint32_t slice, int item) {
  return "slice " + std::to_string(slice) + " item " + std::to_string(item) + std::string(item * 3000 + slice, 'x');
}

class ConcurrencyTest : public EngineTest {};

TEST_F(ConcurrencyTest, ReadersWhileOneWriterCommits) {
  constexpr int kSlices = 12, kItems = 5, kReaders = 6;
  {
    auto w = Open(AR_MODE_APPEND);
    CreateSlice(*w, AR_SLICE_FULL);
    Put(*w, "s/seed", "seed");
    Commit(*w);
  }
  std::atomic<bool> done{false};
  std::atomic<int> checks{0}, failures{0};
  auto shared = Open(AR_MODE_READONLY);

  auto check = [&](remote_archive* a) {
    ar_slice_info last{};
    if (remote_archive_slice_last(a, &last, 1, 1) != 0) {
      ++failures;
      return;
    }
    uint32_t n = last.number;
    if (n < 2) return;
    std::vector<std::string> keys = Children(a, "s/", n);
    // Slice n holds its own items and the seed (differential over slice 1).
    if (keys.size() != kItems + 1) ++failures;
    for (int i = 0; i < kItems; ++i)
      if (Get(a, "s/" + std::to_string(n) + "-" + std::to_string(i), n) != Content(n, i)) ++failures;
    ++checks;
  };

  std::vector<std::thread> readers;
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&, t] {
      std::unique_ptr<ArchiveHandle> own;
      if (t % 2 == 0) {
        own = std::make_unique<ArchiveHandle>(process_);
        if (remote_archive_open(*own, rdir_, "a.orkx", AR_MODE_READONLY) != 0) ++failures;
      }
      remote_archive* a = own ? own->a : shared->a;
      while (!done) check(a);
      check(a);
    });
  }
  {
    auto w = Open(AR_MODE_APPEND);
    for (int s = 0; s < kSlices; ++s) {
      uint32_t n = CreateSlice(*w, AR_SLICE_DIFF);
      // Each slice replaces the previous one's items: delete them first.
      for (const std::string& k : Children(*w, "s/", n))
        if (k != "s/seed") {
          ar_key key = Key(k);
          EXPECT_EQ(remote_archive_item_del(*w, &key, 1), 0);
        }
      for (int i = 0; i < kItems; ++i) Put(*w, "s/" + std::to_string(n) + "-" + std::to_string(i), Content(n, i));
      Commit(*w);
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(checks, 0);
}

}  // namespace
