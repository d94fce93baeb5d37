/*
 * Builds small ZIP archives in memory, changes single bytes where a case needs it, and checks what
 * the directory, its iterators and its entry readers then report. An archive is wrapped by InputOf
 * and opened by name, iterator or identifier, and its contents are drained with ReadAll. The
 * wrapped input reads straight from the test's own byte vector, so that vector has to stay alive
 * and unchanged while a directory or reader uses it. Failures are told apart by the error's
 * location as well as its code, because many different checks answer with kCorrupted. The expected
 * location lines therefore have to follow whatever the archive code records.
 */
#include "file/zip_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "file/zip_builder_test_util.h"

namespace {

using ZipTest::Build;
using ZipTest::Bytes;
using ZipTest::ZipEntrySpec;

// The archive's bytes as an input file that shares them.
std::unique_ptr<ri_file> InputOf(const Bytes& bytes) {
  return std::make_unique<buf_ifile<unsigned char>>(bytes.data(), static_cast<std::int64_t>(bytes.size()));
}

// Appends before it looks at the error, so bytes delivered together with a failure, such as a CRC
// mismatch on the last read, are still returned. A short read does not end the loop; only zero
// bytes or an error does. Callers that care how it ended must ask the file for HasError
// themselves.
std::string ReadAll(ri_file& file, std::size_t chunk = 1 << 20) {
  std::string out;
  std::vector<char> buffer(chunk);
  for (;;) {
    std::size_t got = 0;
    file.Read(buffer.data(), buffer.size(), got);
    out.append(buffer.data(), got);
    if (got == 0 || file.HasError()) return out;
  }
}

// The seed fixes the result, so a size and seed give the same bytes on each run. Odd positions
// take the low byte of a random number, even ones a letter from 'a' to 'g': positions 0, 2, 4, 6
// and 8 hold a, c, e, g and b.
std::string Noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string s(size, '\0');
  // Half random, half repetitive: compresses, but not to nothing.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i % 2 ? random() : 'a' + i % 7);
  return s;
}

// The order matters: "Twin" and "TWIN" are equal once case is folded, and the lookup test expects
// the earlier one. The listing test expects exactly this sequence of names.
const std::vector<ZipEntrySpec> kEntries = {
    {"v1/", ""},
    {"v1/scheme.json", "{\"version\": 1}", 8},
    {"Stored.txt", "stored bytes", 0},
    {"a\\b", "backslash", 0},
    {"Twin", "first", 0},
    {"TWIN", "second", 0},
};

TEST(ZipFileTest, NamesMatchWithoutCaseAndWithEitherSlash) {
  const Bytes zip = Build(kEntries);
  auto dir = CreateZipDir(InputOf(zip));
  ASSERT_TRUE(dir);
  // Asking for "a\b" looks for "A/B", while the stored name keeps its backslash, so neither
  // spelling can match it. The two names around "v1/scheme.json", one character shorter and one
  // longer, show that a common prefix is not enough.
  const struct {
    const char16_t* asked;
    const char* expected;  // null: not found
  } cases[] = {
      {u"v1/scheme.json", "{\"version\": 1}"},
      {u"V1/SCHEME.JSON", "{\"version\": 1}"},
      {u"v1\\scheme.json", "{\"version\": 1}"},
      {u"stored.TXT", "stored bytes"},
      {u"twin", "first"},
      {u"a\\b", nullptr},  // an entry name holding '\' is never found
      {u"a/b", nullptr},
      {u"v1/scheme.jso", nullptr},
      {u"v1/scheme.json2", nullptr},
      {u"", nullptr},
  };
  for (const auto& c : cases) {
    // Copying each char16_t into a char loses nothing here, as the asked names are all ASCII.
    SCOPED_TRACE(std::string(c.asked, c.asked + std::char_traits<char16_t>::length(c.asked)));
    std::unique_ptr<ri_file> file(dir->OpenI(c.asked, 0));
    if (!c.expected) {
      // A failed lookup returns no reader at all, so its error has to be read from the directory.
      EXPECT_FALSE(file);
      EXPECT_EQ(dir->LastError().GetCode(), FileErrors::kEndOfFile);
      EXPECT_EQ(dir->LastError().Describe(), u"The end of the file has been reached.");
      continue;
    }
    ASSERT_TRUE(file);
    EXPECT_FALSE(dir->HasError());
    EXPECT_EQ(ReadAll(*file), c.expected);
    EXPECT_FALSE(file->HasError());
  }
}

TEST(ZipFileTest, ArchiveInsideALargerFileIsFound) {
  const Bytes zip = Build(kEntries, 3000, 2048);
  auto dir = CreateZipDir(InputOf(zip));
  ASSERT_TRUE(dir);
  // Reading contents, and not just listing names, makes the local header positions count too when
  // the archive does not fill the whole file.
  std::unique_ptr<ri_file> file(dir->OpenI(u"Stored.txt", 0));
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAll(*file), "stored bytes");
  file.reset(dir->OpenI(u"v1/scheme.json", 0));
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAll(*file), "{\"version\": 1}");
}

// Bytes of a one-entry archive with a change applied.
Bytes Patched(std::size_t at, std::uint32_t value, int width) {
  Bytes zip = Build({{"x", "data", 0}});
  // Stores the lowest byte first, the order of ZIP fields. With width 4, 0x00020002 becomes 02 00
  // 02 00, which at offset 8 of the end record sets both adjacent 16-bit entry counts to 2, so
  // that they agree with each other but not with the single header.
  for (int i = 0; i < width; ++i) zip[at + i] = static_cast<unsigned char>(value >> (8 * i));
  return zip;
}

TEST(ZipFileTest, MalformedArchivesAreRefused) {
  const Bytes one = Build({{"x", "data", 0}});
  // An end record without a comment is 22 bytes long, so it starts that far from the end.
  const std::size_t end = one.size() - 22;  // end record
  // 46 fixed bytes plus the one-byte name "x" make 47.
  const std::size_t central = end - 47;     // the one central header
  Bytes empty(22, 0);
  empty[0] = 0x50, empty[1] = 0x4b, empty[2] = 5, empty[3] = 6;
  // The same record with two bytes in front is found by the search, so the refusal moves from
  // SearchCentralDir to the constructor's own check.
  Bytes emptyBehindTwo = empty;
  emptyBehindTwo.insert(emptyBehindTwo.begin(), {0, 0});
  const struct {
    const char* what;
    Bytes bytes;
    std::uint32_t code;
    // All the cases share one code; function and line show which check refused the archive.
    const char* function;
    std::uint32_t line;
  } cases[] = {
      {"nothing", {}, FileErrors::kCorrupted, "SearchCentralDir", 349},
      {"23 bytes", Bytes(23, 0), FileErrors::kCorrupted, "SearchCentralDir", 349},
      {"no end record", Bytes(5000, 0x11), FileErrors::kCorrupted, "SearchCentralDir", 349},
      {"22-byte empty archive", empty, FileErrors::kCorrupted, "SearchCentralDir", 349},
      {"empty archive at 2", emptyBehindTwo, FileErrors::kCorrupted, "zip_file_impl", 243},
      {"second disk", Patched(end + 4, 1, 2), FileErrors::kCorrupted, "zip_file_impl", 243},
      {"entry counts differ", Patched(end + 8, 2, 2), FileErrors::kCorrupted, "zip_file_impl", 243},
      {"directory before the file start", Patched(end + 16, 1000, 4), FileErrors::kCorrupted, "zip_file_impl", 243},
      {"directory size beyond the record", Patched(end + 12, 0xFFFFFFF0, 4), FileErrors::kCorrupted, "zip_file_impl",
       243},
      {"name runs past the directory", Patched(central + 28, 0xFFFF, 2), FileErrors::kCorrupted, "zip_file_impl", 262},
      {"more entries than headers", Patched(end + 8, 0x00020002, 4), FileErrors::kCorrupted, "zip_file_impl", 262},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Constructed directly because CreateZipDir gives back only null on failure, and the error
    // would be lost with the object.
    zip_file_impl dir(InputOf(c.bytes));
    ASSERT_TRUE(dir.HasError());
    EXPECT_EQ(dir.LastError().GetCode(), c.code);
    EXPECT_STREQ(dir.LastError().GetLocation().function, c.function);
    EXPECT_EQ(dir.LastError().GetLocation().line, c.line);
    EXPECT_EQ(CreateZipDir(InputOf(c.bytes)), nullptr);
    // The failed request puts its own error in place of the constructor's, so the checks on the
    // original location have to come first.
    std::unique_ptr<i_dir::iterator> all(dir.GetIterator());
    EXPECT_FALSE(all);
    EXPECT_EQ(dir.LastError().GetLocation().line, 384u);
  }
}

TEST(ZipFileTest, DamagedStoredEntryFailsWithItsLastByte) {
  Bytes zip = Build({{"s", "0123456789", 0}});
  // The data starts at 30 + 1 = 31, so this is its fifth byte: '4' (0x34) becomes '5' (0x35).
  zip[30 + 1 + 4] ^= 0x01;  // a data byte behind the local header and the name
  auto dir = CreateZipDir(InputOf(zip));
  ASSERT_TRUE(dir);
  std::unique_ptr<ri_file> file(dir->OpenI(u"s", 0));
  ASSERT_TRUE(file);
  char buffer[10];
  std::size_t got = 0;
  // The changed byte is already among these six, yet nothing is reported, since the CRC is
  // compared only when all ten bytes are out.
  file->Read(buffer, 6, got);
  EXPECT_EQ(got, 6u);
  EXPECT_FALSE(file->HasError());
  // The last four bytes are delivered and the error is set by the same call, so a full count does
  // not prove good data.
  file->Read(buffer, 4, got);
  EXPECT_EQ(got, 4u);
  ASSERT_TRUE(file->HasError());
  EXPECT_EQ(file->LastError().GetCode(), FileErrors::kCorrupted);
  EXPECT_EQ(file->LastError().GetLocation().line, 81u);
  EXPECT_EQ(file->LastError().Describe(), u"The file is corrupted.");
  file->Read(buffer, 4, got);
  EXPECT_EQ(got, 0u);
}

TEST(ZipFileTest, DeflatedEntryReadsWholeThenEndsCleanlyOrWithItsCrc) {
  const std::string big = Noise(300000, 7);  // more than one input buffer of compressed data
  for (bool damaged : {false, true}) {
    SCOPED_TRACE(damaged);
    // With flag bit 3 the local header is not compared, so the central CRC
    // alone can be made wrong.
    Bytes zip = Build({{"big", big, 8, 0x0008}});
    // Steps back over the end record (22), the fixed central header (46) and the name "big" (3) to
    // the header's start, then 16 on to its CRC field. The compressed data stays intact.
    if (damaged) zip[zip.size() - 22 - 46 - 3 + 16] ^= 0xFF;
    auto dir = CreateZipDir(InputOf(zip));
    ASSERT_TRUE(dir);
    std::unique_ptr<ri_file> file(dir->OpenI(u"big", 0));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->GetSize(), static_cast<std::int64_t>(big.size()));
    std::string out(big.size(), '\0');
    file->Read(out.data(), out.size());
    // Holds in the damaged case as well, because the mismatch is found after the bytes have been
    // handed over.
    EXPECT_EQ(out, big);
    EXPECT_EQ(file->HasError(), damaged);
    if (damaged) {
      EXPECT_EQ(file->LastError().GetLocation().line, 81u);
    }
    // Starts at 1 so that the zero below must have been written by Read. Reading at the end is no
    // error in itself: the undamaged entry stays without one.
    std::size_t got = 1;
    file->Read(out.data(), 1, got);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(file->HasError(), damaged);
  }
}

TEST(ZipFileTest, SmallReadsOfADeflatedEntryGiveEveryByte) {
  const std::string big = Noise(100000, 3);
  const Bytes zip = Build({{"big", big, 8}});
  auto dir = CreateZipDir(InputOf(zip));
  ASSERT_TRUE(dir);
  std::unique_ptr<ri_file> file(dir->OpenI(u"big", 0));
  // 100000 is 128 chunks of 777 and 544 bytes more, so with full reads the last one asks for more
  // than is left.
  EXPECT_EQ(ReadAll(*file, 777), big);
  EXPECT_FALSE(file->HasError());
}

TEST(ZipFileTest, GarbledDeflatedDataIsAnErrorNotAHang) {
  const std::string data = Noise(5000, 1);
  Bytes zip = Build({{"d", data, 8}, {"s", "after", 0}});
  // The compressed data starts at 31, so its first nine bytes survive and the next 160 are
  // overwritten. The 2500 random bytes in the input keep the compressed data far longer than that,
  // so the entry "s" behind it is not touched.
  for (std::size_t i = 40; i < 200; ++i) zip[i] = static_cast<unsigned char>(i * 37);
  auto dir = CreateZipDir(InputOf(zip));
  ASSERT_TRUE(dir);
  std::unique_ptr<ri_file> file(dir->OpenI(u"d", 0));
  ASSERT_TRUE(file);
  // Returning at all is part of the check: the loop must end through an error or a zero count.
  ReadAll(*file, 1000);
  EXPECT_EQ(file->LastError().GetCode(), FileErrors::kCorrupted);
  // The other entry of the archive is unaffected.
  file.reset(dir->OpenI(u"s", 0));
  EXPECT_EQ(ReadAll(*file), "after");
}

TEST(ZipFileTest, StoredDataBeyondTheFileEndIsAnError) {
  Bytes zip = Build({{"s", std::string(100, 's'), 0}});
  // Claim 4000 bytes in both headers; the file ends long before that.
  const std::size_t central = zip.size() - 22 - 47;
  // Compressed and plain size sit at 18 and 22 in the local header and at 20 and 24 in the central
  // one. All four must change together, or opening would already fail on the disagreement between
  // the headers.
  for (std::size_t at : {std::size_t{18}, std::size_t{22}, central + 20, central + 24}) {
    // Low byte first, 0xA0 and 0x0F give 0x0FA0 = 4000; the upper two bytes are already zero for a
    // size of 100.
    zip[at] = 0xA0, zip[at + 1] = 0x0F;
  }
  // The CRC stays that of 100 bytes; the reader never gets that far.
  auto dir = CreateZipDir(InputOf(zip));
  ASSERT_TRUE(dir);
  std::unique_ptr<ri_file> file(dir->OpenI(u"s", 0));
  ASSERT_TRUE(file);
  // Opening succeeds because the missing data is noticed only when it is read.
  ASSERT_FALSE(file->HasError());
  const std::string out = ReadAll(*file, 4000);
  EXPECT_TRUE(file->HasError());
  EXPECT_EQ(file->LastError().GetCode(), FileErrors::kCorrupted);
  EXPECT_EQ(file->LastError().GetLocation().line, 140u);
}

TEST(ZipFileTest, UnsupportedMethodGivesAReaderHoldingTheError) {
  const Bytes zip = Build({{"b.bz2", "pretend bzip2", 12}});
  auto dir = CreateZipDir(InputOf(zip));
  ASSERT_TRUE(dir);
  std::unique_ptr<ri_file> file(dir->OpenI(u"b.bz2", 0));
  ASSERT_TRUE(file);
  // The lookup itself succeeded, so the error belongs to the reader and the directory stays
  // without one.
  EXPECT_FALSE(dir->HasError());
  EXPECT_EQ(file->LastError().GetCode(), FileErrors::kNotSupported);
  EXPECT_STREQ(file->LastError().GetLocation().function, "ReadLocalHeader");
  EXPECT_EQ(file->LastError().GetLocation().line, 197u);
  char buffer[4];
  std::size_t got = 9;
  file->Read(buffer, sizeof buffer, got);
  EXPECT_EQ(got, 0u);
  // The size can still be asked of a reader that holds an error.
  EXPECT_EQ(file->GetSize(), 13);
}

TEST(ZipFileTest, LocalHeaderMustAgreeUnlessSizesFollowTheData) {
  // Flag bit 3 with zero local sizes: the central header rules.
  Bytes zip = Build({{"d", "descriptor", 8, 0x0008, true}});
  auto dir = CreateZipDir(InputOf(zip));
  std::unique_ptr<ri_file> file(dir->OpenI(u"d", 0));
  EXPECT_EQ(ReadAll(*file), "descriptor");
  EXPECT_FALSE(file->HasError());

  // Without the flag, a local size that differs is refused; so is a bad signature.
  for (std::size_t at : {std::size_t{0}, std::size_t{22}}) {
    zip = Build({{"d", "plain", 0}});
    // At 0 this spoils the first signature byte, at 22 it turns the plain size 5 into 69. The
    // directory still opens, as local headers are read only when an entry is opened.
    zip[at] ^= 0x40;
    dir = CreateZipDir(InputOf(zip));
    file.reset(dir->OpenI(u"d", 0));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->LastError().GetCode(), FileErrors::kCorrupted);
    EXPECT_EQ(file->LastError().GetLocation().line, 214u);
  }
}

TEST(ZipFileTest, ReadOfNothingDoesNotCheckTheCrc) {
  Bytes zip = Build({{"s", "abc", 0}});
  // Changes the first data byte, which follows the 30-byte header and the one-byte name.
  zip[31] ^= 1;
  auto dir = CreateZipDir(InputOf(zip));
  std::unique_ptr<ri_file> file(dir->OpenI(u"s", 0));
  std::size_t got = 5;
  // Nothing is delivered, so the end of the entry is not reached and the damage goes unreported.
  file->Read(nullptr, 0, got);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(file->HasError());
  file->Rewind();
  EXPECT_EQ(file->LastError().GetCode(), FileErrors::kNotSupported);
  EXPECT_EQ(file->LastError().GetLocation().line, 159u);
}

TEST(ZipFileTest, IterationListsEveryEntryAsARegularFile) {
  const Bytes zip = Build(kEntries);
  auto dir = CreateZipDir(InputOf(zip));
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
  ASSERT_TRUE(it);
  std::vector<std::u16string> names;
  // A new iterator already stands on the first entry, so Next comes after the body. Stepping past
  // the last entry sets the error that ends the loop.
  for (; !it->HasError(); it->Next()) {
    names.emplace_back(it->GetName());
    EXPECT_EQ(it->GetFileType(), kFileTypeRegular);
    if (names.back() == u"v1/") {
      EXPECT_EQ(it->GetSize(), 0u);
    }
    if (names.back() == u"Stored.txt") {
      EXPECT_EQ(it->GetSize(), 12u);
      EXPECT_EQ(it->GetAllocatedSize(), 12u);
    }
  }
  // Names come out as stored, with their case and backslash, and both twins are listed although
  // lookup by name reaches only the first.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"v1/", u"v1/scheme.json", u"Stored.txt", u"a\\b", u"Twin", u"TWIN"}));
  EXPECT_EQ(it->LastError().GetCode(), FileErrors::kEndOfFile);
  EXPECT_EQ(it->LastError().GetLocation().line, 461u);
  EXPECT_EQ(it->GetName(), std::u16string(u"TWIN"));  // the position stays
}

TEST(ZipFileTest, IdentifiersNameEntries) {
  const Bytes zip = Build(kEntries);
  auto dir = CreateZipDir(InputOf(zip));
  std::unique_ptr<i_dir::iterator> it(dir->GetIterator(u"stored.txt"));
  ASSERT_TRUE(it);
  std::unique_ptr<file_identifier> id(it->GetID());
  std::unique_ptr<file_identifier> copy(id->Clone());
  // Moving the iterator must not move identifiers taken earlier: `id` goes on naming "Stored.txt"
  // while `next` names the entry after it.
  it->Next();
  std::unique_ptr<file_identifier> next(it->GetID());
  EXPECT_EQ(dir->CompareIDs(id.get(), copy.get()), 0);
  EXPECT_EQ(dir->CompareIDs(id.get(), next.get()), 1);

  std::unique_ptr<i_dir::iterator> again(dir->GetIterator(copy.get()));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetName(), std::u16string(u"Stored.txt"));
  std::unique_ptr<ri_file> file(dir->OpenI(id.get(), 0));
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAll(*file), "stored bytes");

  // The cast chooses the overload; a bare nullptr would fit the name and the identifier version
  // equally well.
  EXPECT_FALSE(dir->GetIterator(static_cast<const file_identifier*>(nullptr)));
  EXPECT_EQ(dir->LastError().GetCode(), FileErrors::kNotFound);
  EXPECT_FALSE(dir->OpenI(static_cast<const file_identifier*>(nullptr), 0));
  EXPECT_EQ(dir->LastError().GetCode(), FileErrors::kOpenError);
  EXPECT_EQ(dir->LastError().GetLocation().line, 376u);

  // An iterator that ran past the end opens nothing; one of another archive neither.
  while (!it->HasError()) it->Next();
  // The iterator still shows its last entry's name, but its error is enough to have it refused.
  EXPECT_FALSE(dir->OpenI(it.get(), 0));
  EXPECT_EQ(dir->LastError().GetLocation().line, 357u);
  // The same bytes opened a second time form a separate archive with its own state, so an iterator
  // of one is foreign to the other.
  auto other = CreateZipDir(InputOf(zip));
  std::unique_ptr<i_dir::iterator> foreign(other->GetIterator());
  EXPECT_FALSE(dir->OpenI(foreign.get(), 0));
  EXPECT_EQ(dir->LastError().GetCode(), FileErrors::kOpenError);
}

TEST(ZipFileTest, DirectoryObjectsShareTheArchive) {
  const Bytes zip = Build(kEntries);
  auto first = CreateZipDir(InputOf(zip));
  std::unique_ptr<i_dir> second(first->OpenDir(u"."));
  ASSERT_TRUE(second);
  std::unique_ptr<ri_file> reader(first->OpenI(u"v1/scheme.json", 0));
  const Common::UChar* name = u"v1/scheme.json";
  std::unique_ptr<i_dir> third(first->OpenDirOfFile(&name));
  ASSERT_TRUE(third);
  EXPECT_EQ(name, std::u16string_view(u"v1/scheme.json"));
  EXPECT_EQ(first->CompareDir(first.get()), 0);
  // The comparison goes by object, not by archive, so two directories over shared state still
  // differ.
  EXPECT_EQ(first->CompareDir(second.get()), 2);
  // From here the shared state is kept alive by the reader and the remaining directories, which
  // must go on working without the object that created them.
  first.reset();

  EXPECT_EQ(ReadAll(*reader), "{\"version\": 1}");
  std::unique_ptr<ri_file> file(second->OpenI(u"twin", 0));
  ASSERT_TRUE(file);
  EXPECT_EQ(ReadAll(*file), "first");

  // Initialisers in braces are evaluated in order, so the error left on `second` afterwards is
  // that of the third call.
  const struct {
    i_dir* result;
    std::uint32_t code;
    std::uint32_t line;
  } refusals[] = {
      {second->OpenDir(u"v1"), FileErrors::kNotSupported, 284},
      {second->OpenDir(static_cast<i_dir::iterator*>(nullptr)), FileErrors::kNotSupported, 290},
      {second->OpenDir(static_cast<const file_identifier*>(nullptr)), FileErrors::kNotSupported, 296},
  };
  for (const auto& r : refusals) EXPECT_EQ(r.result, nullptr);
  EXPECT_EQ(second->LastError().GetLocation().line, 296u);
  EXPECT_FALSE(second->GetSelfIterator());
  EXPECT_EQ(second->LastError().GetLocation().line, 424u);
  EXPECT_FALSE(second->OpenSpecialDir(1));
}

TEST(ZipFileTest, ReadersOfOneArchiveMayRunOnDifferentThreads) {
  std::vector<ZipEntrySpec> entries;
  for (int i = 0; i < 4; ++i)
    entries.push_back({"e" + std::to_string(i), Noise(200000, i), static_cast<std::uint16_t>(i % 2 ? 0 : 8)});
  const Bytes zip = Build(entries);
  auto dir = CreateZipDir(InputOf(zip));
  std::vector<std::unique_ptr<ri_file>> readers;
  // All readers are opened here, before a thread starts, so only reading runs in parallel. Even
  // entries are deflated and odd ones stored, which mixes both kinds of reader on the one input
  // file.
  for (const ZipEntrySpec& e : entries) readers.emplace_back(dir->OpenI(Common::AsciiToWide(e.name).c_str(), 0));
  std::vector<std::string> results(entries.size());
  std::vector<std::thread> threads;
  // `i` is captured by value because the loop changes it while threads run. Each thread writes
  // only its own element of `results`, which was sized beforehand, so the strings need no lock.
  // Chunks of 1000 bytes split each 200000-byte entry into at least 200 reads that can interleave.
  for (std::size_t i = 0; i < entries.size(); ++i)
    threads.emplace_back([&, i] { results[i] = ReadAll(*readers[i], 1000); });
  // The results may be looked at only after the joins, when the writing threads have finished.
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(results[i], entries[i].data);
    EXPECT_FALSE(readers[i]->HasError());
  }
}

}  // namespace
