/*
 * Checks what the file and directory interfaces do by default, using a file over memory, an output
 * file with limited room and a directory that implements little more than stubs. Errors stay in
 * the object instead of being thrown, so a test makes a call and then inspects LastError. Many
 * tests plant an error first, to see whether the call keeps it or replaces it. Error locations are
 * compared with fixed function names and line numbers, so a changed location in the library must
 * be changed here too.
 */
#include "file/file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "file/dir.h"

namespace {

// Each value is its index plus one, so a byte read back tells the position it came from.
const unsigned char kBytes[] = {1, 2, 3, 4, 5, 6, 7, 8};

Common::Error Failure(std::uint32_t code) { return Common::Error(code, ERROR_LOCATION); }

TEST(FileModelTest, ExactReadStopsAtTheEndWithEndOfFile) {
  buf_ifile<unsigned char> file(kBytes, 8);
  // Leaves 6, 7 and 8 for a request of five: the three bytes are still delivered, and only then
  // does the shortfall become an error.
  file.SeekSet(5);
  unsigned char out[5] = {};
  file.Read(out, 5);
  EXPECT_EQ(file.LastError().GetCode(), FileErrors::kEndOfFile);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(out[2], 8);
  EXPECT_STREQ(file.LastError().GetLocation().function, "Read");
  EXPECT_EQ(file.LastError().GetLocation().line, 27u);
  EXPECT_EQ(file.LastError().Describe(), u"The end of the file has been reached.");
}

TEST(FileModelTest, ExactReadKeepsAnEarlierError) {
  buf_ifile<unsigned char> file(kBytes, 8);
  file.SetLastError(Failure(0x40001));
  unsigned char out[5];
  // Five of the eight bytes would be available, so the end of the file plays no part; the check is
  // purely that the planted code survives.
  file.Read(out, 5);
  EXPECT_EQ(file.LastError().GetCode(), 0x40001u);
}

TEST(FileModelTest, BufferFileReadsNothingOutsideItsBytes) {
  buf_ifile<unsigned char> file(kBytes, 8);
  unsigned char out[4];
  // Starts at a value no read of four bytes can return, so the zero expected below must have been
  // written by Read.
  std::size_t got = 99;
  // The three seeks run first, from left to right, and the loop then returns to each resulting
  // position: before the first byte, one past the end, and the end itself. Reading there gives a
  // count of zero without an error, unlike the exact read, which reports a shortfall.
  for (std::int64_t position : {file.SeekSet(-1), file.SeekEnd(1), file.SeekEnd(0)}) {
    file.SeekSet(position);
    file.Read(out, 4, got);
    EXPECT_EQ(got, 0u) << position;
  }
  EXPECT_FALSE(file.HasError());
}

TEST(FileModelTest, GetSizeKeepsThePosition) {
  buf_ifile<unsigned char> file(kBytes, 8);
  unsigned char out[2];
  file.Read(out, 2);
  EXPECT_EQ(file.GetSize(), 8);
  // Continues with byte 3 although GetSize ran in between; a size query that left the position at
  // the end or the start would show here.
  file.Read(out, 2);
  EXPECT_EQ(out[0], 3);
  file.Rewind();
  file.Read(out, 1);
  EXPECT_EQ(out[0], 1);
}

TEST(FileModelTest, LockDefaultsRefuseButAreSticky) {
  buf_ifile<unsigned char> file(kBytes, 8);
  file.LockShared(0, 1, false);
  EXPECT_EQ(file.LastError().GetCode(), FileErrors::kNotSupported);
  EXPECT_EQ(file.LastError().GetLocation().line, 94u);
  EXPECT_EQ(file.LastError().Describe(), u"The operation is not supported.");

  // With an error already held, the three refusing calls must leave it alone, so the first failure
  // is the one reported.
  file.SetLastError(Failure(0x40001));
  file.LockShared(0, 1, false);
  file.Unlock(0, 1);
  file.IOCTL(nullptr);
  EXPECT_EQ(file.LastError().GetCode(), 0x40001u);

  // Taking the error also clears it, which lets the next Unlock record its own refusal and
  // location.
  EXPECT_EQ(TakeLastError(file).GetCode(), 0x40001u);
  EXPECT_FALSE(file.HasError());
  file.Unlock(0, 1);
  EXPECT_EQ(file.LastError().GetLocation().line, 79u);
}

TEST(FileModelTest, OwnedBufferIsFreedByTheFile) {
  // Allocated with new[] and not deleted here, because the true passed below hands the array to
  // the file. No expectation covers the release itself; a leak checker would show a missing one.
  auto* bytes = new unsigned char[3]{9, 8, 7};
  auto file = std::make_unique<buf_ifile<unsigned char>>(bytes, 3, true);
  unsigned char out[3];
  file->Read(out, 3);
  EXPECT_FALSE(file->HasError());
  EXPECT_EQ(out[2], 7);
}

// An output file that takes at most `room` bytes.
class LimitedFile : public o_file {
 public:
  explicit LimitedFile(std::size_t room) : room_(room) {}
  using o_file::Write;
  // The using-declaration above keeps the two-argument Write visible, which this override would
  // otherwise hide. That exact form is the one under test, and it relies on the count reported
  // here.
  void Write(const void*, std::size_t size, std::size_t& written) override {
    written = 0;
    if (HasError()) return;
    // A short write sets no error here. With room for 3, writing "abc" takes it all; the next byte
    // gets a count of 0, which the exact form has to turn into kDiskFull.
    written = std::min(size, room_);
    room_ -= written;
  }

 private:
  std::size_t room_;
};

TEST(FileModelTest, ExactWriteTurnsAShortWriteIntoDiskFull) {
  LimitedFile file(3);
  file.Write("abc", 3);
  EXPECT_FALSE(file.HasError());
  file.Write("d", 1);
  EXPECT_EQ(file.LastError().GetCode(), FileErrors::kDiskFull);
  EXPECT_EQ(file.LastError().GetLocation().line, 41u);
}

TEST(FileModelTest, IoctlCodesPutTheFirstCharacterLowest) {
  // 'G' is 0x47 and lands in the lowest byte, 'C' is 0x43 and lands in the highest.
  EXPECT_EQ(MakeIoctlCode("GSEC"), 0x43455347u);
  EXPECT_EQ(MakeIoctlCode("SFTM"), 0x4D544653u);
}

TEST(IdentifierTest, ClonesShareTheBlock) {
  auto id = std::make_unique<the_identifier>(u"name", "name8");
  std::unique_ptr<file_identifier> clone(id->Clone());
  auto* typed = static_cast<the_identifier*>(clone.get());
  EXPECT_EQ(typed->Bytes(), id->Bytes());
  // Destroys the original first, so the text read next is alive only if the clone holds its own
  // share of the block.
  id.reset();
  EXPECT_STREQ(typed->Bytes(), "name8");
  EXPECT_EQ(Common::UString(typed->Name()), u"name");
}

TEST(IdentifierTest, EmptyIdentifiersShareOneStaticBlock) {
  const Common::UChar* shared = nullptr;
  // Both identifiers die at the end of a round, yet the second round must find the same address
  // again, so the block cannot belong to either of them.
  for (int round = 0; round < 2; ++round) {
    the_identifier a(nullptr, nullptr);
    the_identifier b(u"", nullptr);
    EXPECT_EQ(a.Name(), b.Name());
    EXPECT_EQ(a.Bytes(), nullptr);
    if (shared) {
      EXPECT_EQ(a.Name(), shared);
    }
    shared = a.Name();
  }
  // A name without bytes, or bytes with an empty name, get their own block.
  the_identifier c(u"", "");
  EXPECT_NE(c.Name(), shared);
  EXPECT_STREQ(c.Bytes(), "");
}

// A directory with nothing of its own: every default of the interfaces shows.
class BareDir : public rio_dir {
 public:
  // Counts the calls of OpenDir by name, to show which defaults are routed through it.
  int opened = 0;
  ri_file* OpenI(const Common::UChar*, int) override { return nullptr; }
  ri_file* OpenI(iterator*, int) override { return nullptr; }
  ri_file* OpenI(const file_identifier*, int) override { return nullptr; }
  rio_dir* OpenDir(const Common::UChar* name) override {
    ++opened;
    EXPECT_EQ(Common::UString(name), u".");
    // A new object with a count of its own, owned by the caller; the count of the directory under
    // test therefore covers direct calls only.
    return new BareDir;
  }
  rio_dir* OpenDir(iterator*) override { return nullptr; }
  rio_dir* OpenDir(const file_identifier*) override { return nullptr; }
  rio_dir* OpenDirOfFile(const Common::UChar**) override { return nullptr; }
  iterator* GetIterator() override { return nullptr; }
  iterator* GetIterator(const Common::UChar*) override { return nullptr; }
  iterator* GetIterator(const file_identifier*) override { return nullptr; }
  iterator* GetSelfIterator() override { return nullptr; }
  int CompareDir(i_dir*) override { return 2; }
  int CompareIDs(const file_identifier*, const file_identifier*) override { return 0; }
  ro_file* OpenO(const Common::UChar*, int) override { return nullptr; }
  ro_file* OpenO(iterator*, int) override { return nullptr; }
  ro_file* OpenO(const file_identifier*, int) override { return nullptr; }
  rio_file* OpenIO(const Common::UChar*, int) override { return nullptr; }
  rio_file* OpenIO(iterator*, int) override { return nullptr; }
  rio_file* OpenIO(const file_identifier*, int) override { return nullptr; }
  void Remove(const Common::UChar*) override {}
  void Rename(const Common::UChar*, const Common::UChar*) override {}
  void CreateDir(const Common::UChar*, const access_rights*) override {}
  void RemoveDir(const Common::UChar*) override {}
  rio_file* Create(const Common::UChar*, int, const access_rights*) override { return nullptr; }
};

TEST(DirModelTest, ResolveSymLinksDefaultOpensDotAndClones) {
  BareDir dir;
  auto [same, none] = dir.ResolveSymLinks(nullptr);
  // Taking ownership works because the default opens "." as a new object; were it to return the
  // directory itself, this would delete a local variable.
  std::unique_ptr<i_dir> owner(same);
  EXPECT_NE(same, nullptr);
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(dir.HasError());

  the_identifier id(u"x", "x");
  auto [dir2, copy] = dir.ResolveSymLinks(&id);
  std::unique_ptr<i_dir> owner2(dir2);
  // The identifier comes back as a clone, separate from the local one, and has to be deleted by
  // the caller.
  std::unique_ptr<file_identifier> owner3(copy);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(static_cast<the_identifier*>(copy)->Bytes(), "x");
}

TEST(DirModelTest, RefusingDefaultsOverwriteAndSayWhere) {
  BareDir dir;
  Common::UChar label[4] = {u'a', u'b', 0, 0};
  // A size of zero allows no write at all, not even a terminator, so the first character must
  // stay.
  dir.GetVolumeLabel(label, 0);
  EXPECT_EQ(label[0], u'a');
  EXPECT_EQ(dir.LastError().GetCode(), FileErrors::kNotSupported);

  // Nonzero starting values make it visible that the refusal also zeroes the three sizes.
  std::uint64_t total = 1, free = 1, available = 1;
  dir.GetDriveSize(total, free, available);
  EXPECT_EQ(total + free + available, 0u);
  EXPECT_EQ(dir.LastError().GetLocation().line, 27u);

  struct Case {
    void (*call)(BareDir&);
    const char* function;
    std::uint32_t line;
  };
  // Some cases repeat a call through the i_dir or o_dir base, to show that both routes give the
  // same refusal. Deleting the result of OpenSpecialDir is harmless when it is null.
  const Case cases[] = {
      {[](BareDir& d) { delete d.OpenSpecialDir(149); }, "OpenSpecialDir", 328},
      {[](BareDir& d) { delete static_cast<i_dir&>(d).OpenSpecialDir(149); }, "OpenSpecialDir", 328},
      {[](BareDir& d) { d.IOCTL(nullptr); }, "IOCTL", 188},
      {[](BareDir& d) { static_cast<o_dir&>(d).IOCTL(nullptr); }, "IOCTL", 188},
      {[](BareDir& d) { d.EnableNotification(nullptr); }, "EnableNotification", 190},
      {[](BareDir& d) { d.CreateHardLink(u"a", u"b"); }, "CreateHardLink", 212},
      {[](BareDir& d) { d.CreateSymLink(u"a", u"b", 0, 0); }, "CreateSymLink", 217},
      {[](BareDir& d) { d.SetDOSAttributes(u"a", 0); }, "SetDOSAttributes", 226},
      {[](BareDir& d) { d.SetUnixOwner(u"a", 0, 0); }, "SetUnixOwner", 232},
  };
  for (const Case& c : cases) {
    // Planted anew for every case. These directory defaults replace an earlier error, whereas the
    // lock defaults of files keep it.
    dir.SetLastError(Failure(0x40001));
    c.call(dir);
    ASSERT_EQ(dir.LastError().GetCode(), FileErrors::kNotSupported) << c.function;
    EXPECT_STREQ(dir.LastError().GetLocation().function, c.function);
    EXPECT_EQ(dir.LastError().GetLocation().line, c.line) << c.function;
  }
}

TEST(DirModelTest, ConstantQueriesAndRioForms) {
  BareDir dir;
  EXPECT_EQ(dir.DriveType(), 137);
  EXPECT_TRUE(dir.IsPathSeparator(u'\\'));
  EXPECT_EQ(dir.GetPathSeparator(), u'\\');
  EXPECT_FALSE(dir.IsCaseSensitive());
  EXPECT_EQ(dir.GetFullPath(), nullptr);
  std::unique_ptr<rio_dir> self(dir.OpenRIODir());
  std::unique_ptr<ro_dir> part(dir.OpenODir(u"."));
  EXPECT_NE(self, nullptr);
  EXPECT_NE(part, nullptr);
  // Both forms above must reach OpenDir by name, and its own expectation accepts only ".", so
  // OpenRIODir has to supply that name itself.
  EXPECT_EQ(dir.opened, 2);
}

}  // namespace
