/*
 * Pins down how Error works as a counted handle on a chain of ErrorRecords. AddReason links a
 * cause behind the head record, GetReason and Find read along that chain, and copies share records
 * until one of them is changed. Several tests read the record's size, slots and count directly, so
 * a change of layout or sharing shows here even where codes and texts still come out right. The
 * last tests cover typed fields, throwing by value and the error of an empty Optional.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "common/error_record.h"
#include "common/message_catalog.h"
#include "common/optional.h"

namespace Common {
namespace {

TEST(ErrorTest, CodeZeroMakesTheEmptyErrorWhateverTheText) {
  Error plain(0, ERROR_LOCATION);
  Error text(0, "text", ERROR_LOCATION);
  Error wide(0, u"text", ERROR_LOCATION);
  for (const Error* e : {&plain, &text, &wide}) {
    EXPECT_EQ(e->GetRecord(), nullptr);
    EXPECT_TRUE(e->IsSuccess());
  }
}

TEST(ErrorTest, CodeFacilityAndNumber) {
  Error e(0x0004000E, ERROR_LOCATION);
  // 0x0004000E splits into 4 in the upper half, the facility, and 0xE in the lower half, the
  // number.
  EXPECT_EQ(e.GetCode(), 0x4000Eu);
  EXPECT_EQ(e.GetFacility(), 0x4u);
  EXPECT_EQ(e.GetNumber(), 0xEu);
  EXPECT_TRUE(e.IsFailure());
  // Equality ignores the text: one side has none, the other has "other text".
  EXPECT_EQ(e, Error(0x0004000E, "other text", ERROR_LOCATION));
}

TEST(ErrorTest, RecordSizesFollowTheTextSlotLayout) {
  Error plain(1, ERROR_LOCATION);
  EXPECT_EQ(plain.GetRecord()->size, ErrorRecord::kHeaderSize);
  Error narrow(1, "abc", ERROR_LOCATION);
  // One 8-byte slot for the text plus 4 bytes for "abc" and its terminator.
  EXPECT_EQ(narrow.GetRecord()->size, ErrorRecord::kHeaderSize + 8 + 4);
  Error noText(1, static_cast<const char*>(nullptr), ERROR_LOCATION);
  // A null text still takes its slot but adds no characters, and Describe must cope with that.
  EXPECT_EQ(noText.GetRecord()->size, ErrorRecord::kHeaderSize + 8);
  EXPECT_TRUE(noText.Describe().empty());
}

TEST(ErrorTest, CatalogTextIsKeptByAddressOtherTextIsCopied) {
  const UChar* catalogText = GetMessageText(Msg::FileDoesNotExist);
  ASSERT_TRUE(IsInMessageCatalog(catalogText));
  Error byAddress(0x40011, catalogText, ERROR_LOCATION);
  EXPECT_EQ(byAddress.GetRecord()->size, ErrorRecord::kHeaderSize + 8);
  // The slot holds the catalog address itself, so the record needs no characters of its own.
  EXPECT_EQ(byAddress.GetRecord()->Slots()[0], reinterpret_cast<std::uintptr_t>(catalogText));
  EXPECT_EQ(byAddress.Describe(), u"The specified file does not exist.");

  UString copy = catalogText;
  // The characters are the same but lie outside the catalog, so the record has to copy them.
  Error copied(0x40011, copy.c_str(), ERROR_LOCATION);
  EXPECT_GT(copied.GetRecord()->size, ErrorRecord::kHeaderSize + 8);
  // Changing the source afterwards shows that the error does not point into it.
  copy[0] = u'X';
  EXPECT_EQ(copied.Describe(), u"The specified file does not exist.");
}

TEST(ErrorTest, NarrowTextWidensEachByte) {
  // 0xE9 must become U+00E9; widening it through a signed char would give 0xFFE9 instead.
  Error e(1, "caf\xE9", ERROR_LOCATION);
  EXPECT_EQ(e.Describe(), UString(u"caf\u00E9"));
}

TEST(ErrorTest, CopiesShareTheChainAndSelfAssignmentKeepsIt) {
  Error a(1, "a", ERROR_LOCATION);
  Error b = a;
  EXPECT_EQ(a.GetRecord(), b.GetRecord());
  EXPECT_EQ(a.GetRecord()->count.load(), 2);
  Error& ref = a;
  // The count has to be 2 again afterwards, one for a and one for b; a lost or extra reference
  // would show here.
  a = ref;
  EXPECT_EQ(a.GetCode(), 1u);
  EXPECT_EQ(a.GetRecord()->count.load(), 2);
}

TEST(ErrorTest, AddReasonToEmptyErrorSharesTheReasonChain) {
  Error reason(2, ERROR_LOCATION);
  Error e;
  e.AddReason(reason);
  // An empty error has no record to link a reason behind, so it takes over the reason's own chain.
  EXPECT_EQ(e.GetRecord(), reason.GetRecord());
}

TEST(ErrorTest, AddReasonOnSharedHeadClonesItAndLeavesTheOtherErrorAlone) {
  Error first(3, ERROR_LOCATION);
  Error head(1, "head", ERROR_LOCATION);
  head.AddReason(first);
  Error other = head;
  // Head and other share one record here. Writing the new reason into it would change other too,
  // so head moves to a clone that keeps its code and text.
  head.AddReason(Error(4, ERROR_LOCATION));
  EXPECT_NE(head.GetRecord(), other.GetRecord());
  EXPECT_EQ(head.GetReason().GetCode(), 4u);
  EXPECT_EQ(other.GetReason().GetCode(), 3u);
  EXPECT_EQ(head.Describe(), u"head");
}

TEST(ErrorTest, SecondReasonReplacesTheFirstAndEmptyReasonRemovesIt) {
  Error head(1, ERROR_LOCATION);
  Error first(3, ERROR_LOCATION);
  head.AddReason(first);
  // One reference from the variable and one from the link in head.
  EXPECT_EQ(first.GetRecord()->count.load(), 2);
  head.AddReason(Error(4, ERROR_LOCATION));
  // Replacing the reason releases the old link, which leaves only the variable's reference.
  EXPECT_EQ(first.GetRecord()->count.load(), 1);
  EXPECT_EQ(head.GetReason().GetCode(), 4u);
  head.AddReason(Error());
  EXPECT_TRUE(head.GetReason().IsSuccess());
}

TEST(ErrorTest, FindReturnsTheFirstMatchWithItsReasons) {
  Error inner(7, "inner", ERROR_LOCATION);
  Error middle(5, "middle", ERROR_LOCATION);
  middle.AddReason(inner);
  Error outer(5, "outer", ERROR_LOCATION);
  outer.AddReason(middle);
  // The chain is 5, 5, 7. Find(5) stops at the outer record although middle has the same code, and
  // Find(7) passes both to reach inner.
  EXPECT_EQ(outer.Find(5).Describe(), u"outer");
  EXPECT_EQ(outer.Find(7).Describe(), u"inner");
  EXPECT_TRUE(outer.Find(9).IsSuccess());
  EXPECT_TRUE(Error().Find(5).IsSuccess());
}

TEST(ErrorTest, PosixReasonKeepsErrnoAsItsCodeField) {
  Error e;
  e.AddPosixError(ENOENT);
  // The error was empty, so the POSIX reason becomes its head and its code and fields are read
  // from e directly.
  EXPECT_EQ(e.GetCode(), kErrorPosix);
  EXPECT_EQ(e.GetNumberField("code"), static_cast<std::uint64_t>(ENOENT));
  // The location names the function that built the record, not this test.
  EXPECT_STREQ(e.GetLocation().function, "AddPosixError");
  EXPECT_FALSE(e.Describe().empty());
  EXPECT_STREQ(e.GetFieldNames(), "code,$module");
}

TEST(ErrorTest, MakePosixErrorSavesErrnoFirst) {
  // Any library call made inside MakePosixError could overwrite errno, so the value has to be read
  // before other work.
  errno = EACCES;
  Error e = MakePosixError(ERROR_LOCATION, 0x40005);
  EXPECT_EQ(e.GetCode(), 0x40005u);
  EXPECT_EQ(e.GetReason().GetNumberField("code"), static_cast<std::uint64_t>(EACCES));
}

TEST(ErrorTest, EveryRecordAnswersTheModuleField) {
  Error e(1, ERROR_LOCATION);
  EXPECT_STREQ(e.GetTextField("$module"), "tarvenhost_dulma64_122");
  EXPECT_EQ(e.GetTextField("$Module"), nullptr);
  // A number field that does not exist reads as 0, the same as one that holds 0.
  EXPECT_EQ(e.GetNumberField("anything"), 0u);
}

TEST(ErrorTest, OutOfMemoryRecordIsClonedNeverFreed) {
  ErrorRecord& oom = ErrorRecord::OutOfMemory();
  // Compared with its own earlier value, because the record is shared by the whole process and its
  // count need not start at a fixed number.
  const auto before = oom.count.load();
  {
    Error e = OutOfMemoryError();
    Error copy = e;
    EXPECT_EQ(copy.GetCode(), kErrorOutOfMemory);
    // The shared record must not get a reason, or every later out-of-memory error would carry it;
    // the copy changes to a clone instead.
    copy.AddReason(Error(2, ERROR_LOCATION));
    EXPECT_NE(copy.GetRecord(), &oom);
    EXPECT_EQ(copy.GetCode(), kErrorOutOfMemory);
    EXPECT_EQ(e.GetRecord(), &oom);
  }
  EXPECT_EQ(oom.count.load(), before);
}

// The values given to the constructor match these fields by position: -5001 is Error and
// "contacts/1" is Item.
const ErrorFieldKind kItemKind("Error,Item,$module",
                               {{"Error", ErrorFieldType::Number}, {"Item", ErrorFieldType::Text}});

TEST(ErrorTest, TypedFieldsAnswerOnlyInTheirOwnType) {
  Error e(0x2A00001, "failed", kItemKind, {-5001, "contacts/1"}, ERROR_LOCATION);
  // The sign is extended to 64 bits, so -5001 reads back as 0xFFFFFFFFFFFFEC77.
  EXPECT_EQ(e.GetNumberField("Error"), static_cast<std::uint64_t>(-5001));
  EXPECT_STREQ(e.GetTextField("Item"), "contacts/1");
  EXPECT_EQ(e.GetTextField("Error"), nullptr);
  EXPECT_EQ(e.GetNumberField("Item"), 0u);
  EXPECT_STREQ(e.GetTextField("$module"), "tarvenhost_dulma64_122");
  EXPECT_EQ(e.Describe(), u"failed");
  Error copy = e;
  copy.AddReason(Error(1, ERROR_LOCATION));  // clones the typed record
  EXPECT_STREQ(copy.GetTextField("Item"), "contacts/1");
}

TEST(ErrorTest, ThrownAndCaughtByValue) {
  try {
    ThrowError(Error(0x1234, "thrown", ERROR_LOCATION));
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 0x1234u);
  }
}

TEST(OptionalTest, NullValueThrowsItsOwnError) {
  Core::Optional<int> empty;
  EXPECT_TRUE(empty.IsNull());
  try {
    empty.Get();
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 0x00AC0001u);
    EXPECT_EQ(e.Describe(), u"The optional value is null.");
    EXPECT_STREQ(e.GetLocation().function, "Get");
    // The line is compared with a literal, so the location that Get reports has to keep this
    // number.
    EXPECT_EQ(e.GetLocation().line, 185u);
  }
  Core::Optional<int> full(5);
  EXPECT_EQ(full.Get(), 5);
}

}  // namespace
}  // namespace Common
