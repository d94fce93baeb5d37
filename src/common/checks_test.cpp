/*
 * Tests small shared helpers: disposal that happens once, text checks, number parsing, and the
 * building of error chains. The error tests read the code, text and reason links of the result.
 * Those on exceptions throw first and convert inside the catch block, because the conversion works
 * on the exception being handled.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/disposable.h"
#include "common/error_chain.h"
#include "common/error_format.h"
#include "common/text_checks.h"
#include "common/text_parse.h"
#include "common/utf8.h"

namespace {

// Counts how often the operation runs and answers 7, so a caller whose Dispose ran it can be told
// from those that got 0.
class Counted : public AppBackup::Disposable {
 public:
  // Atomic because the operation runs on whichever of the test's threads gets there first.
  std::atomic<int> disposals{0};

 protected:
  std::intptr_t OnDispose() override {
    ++disposals;
    return 7;
  }
};

TEST(DisposableTest, ConcurrentDisposeRunsTheOperationOnce) {
  Counted object;
  std::vector<std::thread> threads;
  std::atomic<int> sevens{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (object.Dispose() == 7) ++sevens;
    });
  }
  // The threads hold references to the locals above, and the counts are final only after all have
  // ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(object.disposals.load(), 1);
  EXPECT_EQ(sevens.load(), 1);
  // A later call finds the object disposed, skips the operation and answers 0.
  EXPECT_EQ(object.Dispose(), 0);
  EXPECT_FALSE(object.IsAlive());
}

TEST(DisposableTest, EnsureValidityThrowsForADisposedObject) {
  Counted object;
  // The word of a live object is 1, and the check passes it through.
  EXPECT_EQ(AppBackup::EnsureValidity(object.AliveWord(), ERROR_LOCATION), 1);
  object.Dispose();
  try {
    AppBackup::EnsureValidity(object.AliveWord(), ERROR_LOCATION);
    FAIL();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x15D0015u);
    EXPECT_EQ(e.Describe(), u"The object is invalid.");
  }
}

TEST(DisposableTest, AssertionErrorCarriesTheExpression) {
  Common::Error e = AppBackup::MakeAssertionError(ERROR_LOCATION, "count > 0");
  EXPECT_EQ(e.GetCode(), 0x15D001Fu);
  EXPECT_EQ(e.Describe(), u"Internal error: An expression test has failed.");
  EXPECT_STREQ(e.GetTextField("Expression"), "count > 0");
  // The given field is listed before "$module", so the order of the names is part of what is
  // checked.
  EXPECT_STREQ(e.GetFieldNames(), "Expression,$module");
  EXPECT_THROW(APPBACKUP_CHECK(1 == 2), Common::Error);
}

TEST(TextChecksTest, PrintableAscii) {
  EXPECT_TRUE(AppBackup::IsPrintableAsciiString("abc", false));
  EXPECT_TRUE(AppBackup::IsPrintableAsciiString("", false));
  // A 0 at the very end passes without the flag, while one between characters needs it, as the
  // last two checks show.
  EXPECT_TRUE(AppBackup::IsPrintableAsciiString(std::string("abc\0", 4), false));
  EXPECT_FALSE(AppBackup::IsPrintableAsciiString("a\tb", false));
  EXPECT_FALSE(AppBackup::IsPrintableAsciiString("a\x7F", false));
  EXPECT_FALSE(AppBackup::IsPrintableAsciiString(std::string("a\0b", 3), false));
  EXPECT_TRUE(AppBackup::IsPrintableAsciiString(std::string("a\0b", 3), true));
}

TEST(TextChecksTest, DecimalNumbers) {
  for (const char* yes : {"42", "-7", "+0"}) EXPECT_TRUE(AppBackup::IsDecimalNumber(yes, false)) << yes;
  for (const char* no : {"", "+", " 42", "4 2", "0x10"}) EXPECT_FALSE(AppBackup::IsDecimalNumber(no, false)) << no;
  // The flag allows blanks around the number, but not between sign and digits, and blanks alone
  // are no number.
  EXPECT_TRUE(AppBackup::IsDecimalNumber(" 42 ", true));
  EXPECT_FALSE(AppBackup::IsDecimalNumber("+ 1", true));
  EXPECT_FALSE(AppBackup::IsDecimalNumber("  ", true));
}

TEST(TextChecksTest, TryParseDecimal) {
  std::uint64_t value = 99;
  EXPECT_TRUE(AppBackup::TryParseDecimal("18446744073709551615", value));
  EXPECT_EQ(value, 18446744073709551615ull);
  // One more than the largest 64-bit value: it must be refused, not wrapped to 0 with success.
  EXPECT_FALSE(AppBackup::TryParseDecimal("18446744073709551616", value));
  EXPECT_FALSE(AppBackup::TryParseDecimal("-1", value));
  EXPECT_FALSE(AppBackup::TryParseDecimal("12a", value));
  // The first call left the largest value here, so 0 shows that a failed parse clears the output.
  EXPECT_EQ(value, 0u);
}

TEST(ParseUInt64Test, DecimalWithHexSwitches) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t value;
  };
  // An "x" switches to hexadecimal only after zeros, so "00x10" is 16 but "1x5" fails. A closing
  // "h" does the same for the digits before it, " 1Fh " being 31, and the two marks exclude each
  // other.
  for (const Case& c : {Case{"42", true, 42}, Case{" 1Fh ", true, 31}, Case{"0x1f", true, 31}, Case{"0X1F", true, 31},
                        Case{"00x10", true, 16}, Case{"0x", false, 0}, Case{"1 2", false, 0}, Case{"0x1fh", false, 0},
                        Case{"-1", false, 0}, Case{"18446744073709551616", false, 0}, Case{"", false, 0},
                        Case{"1x5", false, 0}, Case{"12h3", false, 0}}) {
    std::uint64_t value = 0;
    EXPECT_EQ(Common::ParseUInt64(value, c.text, 10), c.ok) << c.text;
    // The value is compared only after a success; these cases expect nothing of it after a
    // failure.
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    }
  }
  std::uint64_t value = 0;
  EXPECT_TRUE(Common::ParseUInt64(value, u"ff", 16));
  EXPECT_EQ(value, 255u);
}

TEST(ChainErrorsTest, ContextRecordsComeFirstAndInputsStayUnchanged) {
  Common::Error given(0xB, ERROR_LOCATION);
  given.AddReason(Common::Error(0xC, ERROR_LOCATION));
  Common::Error context(0xA, "context", ERROR_LOCATION);
  // The chain becomes 0xA, 0xB, 0xC: the given error with its own reason hangs below the context.
  Common::Error chained = Common::ChainErrors(context, given);
  EXPECT_EQ(chained.GetCode(), 0xAu);
  EXPECT_EQ(chained.GetReason().GetCode(), 0xBu);
  EXPECT_EQ(chained.GetReason().GetReason().GetCode(), 0xCu);
  EXPECT_EQ(chained.Describe(), u"context");
  // The context has no reason of its own afterwards, so the link was made in a copy.
  EXPECT_TRUE(context.GetReason().IsSuccess());
  EXPECT_EQ(Common::ChainErrors(Common::Error(), given).GetRecord(), given.GetRecord());
}

TEST(ChainErrorsTest, CurrentExceptionToError) {
  try {
    Common::ThrowError(Common::Error(0xB, ERROR_LOCATION));
  } catch (...) {
    // The caught error becomes the reason of the context passed in.
    Common::Error e = Common::CurrentExceptionToError(Common::Error(0xA, ERROR_LOCATION));
    EXPECT_EQ(e.GetCode(), 0xAu);
    EXPECT_EQ(e.GetReason().GetCode(), 0xBu);
  }
  try {
    throw std::bad_alloc();
  } catch (...) {
    EXPECT_EQ(Common::CurrentExceptionToError().GetCode(), Common::kErrorOutOfMemory);
  }
  // An int is not an error this function converts, so it leaves the inner catch block again and
  // reaches EXPECT_THROW.
  EXPECT_THROW(
      {
        try {
          throw 5;
        } catch (...) {
          Common::IgnoreError(Common::CurrentExceptionToError());  // rethrows the int
        }
      },
      int);
}

// Unlike CurrentExceptionToError, this conversion lets nothing escape: other exceptions get code
// 1, with their what() text or, for the int, "Unknown failure."
TEST(ChainErrorsTest, AnyCurrentExceptionBecomesAnError) {
  struct Case {
    std::function<void()> raise;
    std::uint32_t code;
    std::string text;
  };
  const Case cases[] = {
      {[] { Common::ThrowError(Common::Error(0x2A00016, "Invalid JSON.", ERROR_LOCATION)); }, 0x2A00016u,
       "Invalid JSON."},
      {[] { throw std::bad_alloc(); }, Common::kErrorOutOfMemory, ""},
      {[] { throw std::runtime_error("stream broke"); }, 1u, "stream broke"},
      {[] { throw 5; }, 1u, "Unknown failure."},
  };
  for (const Case& c : cases) {
    try {
      c.raise();
      // Records the failure without leaving the function, so the remaining cases still run.
      ADD_FAILURE() << "nothing was thrown";
    } catch (...) {
      const Common::Error error = Common::AnyCurrentExceptionToError();
      EXPECT_EQ(error.GetCode(), c.code) << c.text;
      // An empty text would be found in any string, so such a row checks the code alone.
      if (!c.text.empty()) {
        EXPECT_NE(Common::ConvertToUtf8(Common::FormatError(error)).find(c.text), std::string::npos) << c.text;
      }
    }
  }
}

}  // namespace
