/*
 * Converts between UTF-16 text and the bytes of the locale or OEM code page with ICU, and changes
 * the case of text. Bytes the locale code page cannot decode travel as units U+F880 ... U+F8FF and
 * become the same bytes on the way back, so such file names survive a round trip. ICU is called
 * twice for each result, first to measure and then to fill. The converters are opened on first
 * need, shared by all callers and used under their locks.
 */
#include "common/code_page.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>

#include "common/message_catalog.h"
#include "platform/thread_safety.h"

// The casts between the two unit types below rely on this equal size.
static_assert(sizeof(UChar) == sizeof(Common::UChar), "ICU units are 16-bit");

namespace Common {
namespace {

// The units for the bytes 0x80 ... 0xFF, each U+F800 plus the byte, so 0xC3 is U+F8C3.
constexpr char16_t kByteMapFirst = 0xF880;
constexpr char16_t kByteMapLast = 0xF8FF;

bool IsMappedByte(char16_t u) { return u >= kByteMapFirst && u <= kByteMapLast; }

// Undecodable bytes: one unit per byte (below 0x80 the byte itself, else
// U+F800 + byte), and the conversion goes on.
void ToUnicodeKeepBytes(const void*, UConverterToUnicodeArgs* args, const char* codeUnits, int32_t length,
                        UConverterCallbackReason reason, UErrorCode* error) {
  // ICU also calls this for reset, close and clone, where there are no bytes to write. For the
  // reasons handled, clearing the error is what lets the conversion continue.
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  *error = U_ZERO_ERROR;
  // One call can bring several bytes of a broken sequence; each gets its own unit, so none is
  // lost.
  for (int32_t i = 0; i < length && U_SUCCESS(*error); ++i) {
    const auto byte = static_cast<unsigned char>(codeUnits[i]);
    const ::UChar unit = byte < 0x80 ? byte : static_cast<::UChar>(0xF800 + byte);
    ucnv_cbToUWriteUChars(args, &unit, 1, 0, error);
  }
}

// The units U+F880 ... U+F8FF that the code page does not know become their
// byte again; every other unencodable character stays an error.
void FromUnicodeKeepBytes(const void*, UConverterFromUnicodeArgs* args, const ::UChar*, int32_t, UChar32 codePoint,
                          UConverterCallbackReason reason, UErrorCode* error) {
  // Returning with the error untouched makes ICU stop, and the conversion then fails as a whole.
  if (reason != UCNV_UNASSIGNED || codePoint < kByteMapFirst || codePoint > kByteMapLast) return;
  *error = U_ZERO_ERROR;
  const char byte = static_cast<char>(codePoint - 0xF800);
  ucnv_cbFromUWriteBytes(args, &byte, 1, 0, error);
}

// One converter with its lock (a converter keeps state between calls, so every
// use holds the lock), closed at exit.
struct Converter {
  Platform::Mutex mutex;
  UConverter* converter = nullptr;
  ~Converter() {
    if (converter) ucnv_close(converter);
    converter = nullptr;
  }
};

Converter g_locale;
// Tells UnicodeToLocale without the lock whether the converter exists; the pointer itself is read
// only under the lock.
std::atomic<bool> g_localeOpened{false};

// Opens the locale converter; called under its lock. A process that cannot
// convert file names cannot work, so a failure ends it.
UConverter* LocaleConverter() REQUIRES(g_locale.mutex) {
  if (!g_locale.converter) {
    UErrorCode error = U_ZERO_ERROR;
    // A null name selects ICU's default converter.
    UConverter* converter = ucnv_open(nullptr, &error);
    if (U_FAILURE(error) || !converter) std::abort();
    const void* oldContext;
    UConverterToUCallback oldTo;
    UConverterFromUCallback oldFrom;
    ucnv_setToUCallBack(converter, ToUnicodeKeepBytes, nullptr, &oldTo, &oldContext, &error);
    ucnv_setFromUCallBack(converter, FromUnicodeKeepBytes, nullptr, &oldFrom, &oldContext, &error);
    if (U_FAILURE(error)) std::abort();
    // Stored only after both callbacks are in place, so no conversion runs with ICU's default
    // handling.
    g_locale.converter = converter;
    g_localeOpened.store(true, std::memory_order_release);
  }
  return g_locale.converter;
}

// Appends the encoding of `length` units (none of them a mapped byte).
bool AppendEncoded(UConverter* converter, std::string& out, const char16_t* text, std::size_t length) {
  // Runs between mapped bytes are often empty, for example when two such bytes are adjacent.
  if (length == 0) return true;
  // ICU takes lengths as int32_t; a larger one would be cut by the casts below.
  if (length > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto* source = reinterpret_cast<const ::UChar*>(text);
  UErrorCode error = U_ZERO_ERROR;
  // With no buffer ICU only counts, and reports the overflow as its normal answer. That is why the
  // next line expects this code and treats others as failure.
  const int32_t needed = ucnv_fromUChars(converter, nullptr, 0, source, static_cast<int32_t>(length), &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && error != U_STRING_NOT_TERMINATED_WARNING) return false;
  const std::size_t start = out.size();
  // One byte more than needed, for the 0 that ICU appends; the last resize removes it.
  out.resize(start + static_cast<std::size_t>(needed) + 1);
  error = U_ZERO_ERROR;
  ucnv_fromUChars(converter, out.data() + start, needed + 1, source, static_cast<int32_t>(length), &error);
  if (U_FAILURE(error)) return false;
  out.resize(start + static_cast<std::size_t>(needed));
  return true;
}

std::unique_ptr<char[]> ToArray(const std::string& text) {
  auto out = std::make_unique<char[]>(text.size() + 1);
  text.copy(out.get(), text.size());
  out[text.size()] = 0;
  return out;
}

// Decodes `length` bytes (-1: up to the 0 byte) into `out`.
bool Decode(UConverter* converter, UString& out, const char* bytes, int32_t length) {
  UErrorCode error = U_ZERO_ERROR;
  const int32_t needed = ucnv_toUChars(converter, nullptr, 0, bytes, length, &error);
  // Unlike in AppendEncoded, a plain success or warning passes here too, and only real failures
  // other than the overflow end the call.
  if (error != U_BUFFER_OVERFLOW_ERROR && error != U_STRING_NOT_TERMINATED_WARNING && U_FAILURE(error)) return false;
  UString text(static_cast<std::size_t>(needed) + 1, u'\0');
  error = U_ZERO_ERROR;
  ucnv_toUChars(converter, reinterpret_cast<::UChar*>(text.data()), needed + 1, bytes, length, &error);
  if (U_FAILURE(error)) return false;
  text.resize(static_cast<std::size_t>(needed));
  // Assigned only once everything has worked, so a failed call leaves the caller's text as it was.
  out = std::move(text);
  return true;
}

struct OemConverter : Converter {
  std::once_flag once;
};
OemConverter g_oem;

UConverter* OpenOemConverter() {
  // Runs once for the process, so the outcome is final: if neither the catalog's code page nor the
  // default one opens, the converter stays null and later calls do not try again.
  std::call_once(g_oem.once, [] {
    UErrorCode error = U_ZERO_ERROR;
    g_oem.converter = ucnv_open(GetMessageText8(Msg::OemCodePage), &error);
    if (U_FAILURE(error) || !g_oem.converter) {
      error = U_ZERO_ERROR;
      g_oem.converter = ucnv_open(nullptr, &error);
      if (U_FAILURE(error)) g_oem.converter = nullptr;
    }
  });
  return g_oem.converter;
}

using CaseMapping = int32_t (*)(::UChar*, int32_t, const ::UChar*, int32_t, const char*, UErrorCode*);

// The length can change, as "ß" becomes "SS" in upper case, so the result is measured and built in
// a second buffer while `source` still points into `text`. The null locale passed to `map` means
// ICU's default.
bool MapCase(UString& text, CaseMapping map) {
  const auto* source = reinterpret_cast<const ::UChar*>(text.data());
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  const auto length = static_cast<int32_t>(text.size());
  UErrorCode error = U_ZERO_ERROR;
  const int32_t needed = map(nullptr, 0, source, length, nullptr, &error);
  if (error != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(error)) return false;
  UString result(static_cast<std::size_t>(needed) + 1, u'\0');
  error = U_ZERO_ERROR;
  map(reinterpret_cast<::UChar*>(result.data()), needed + 1, source, length, nullptr, &error);
  if (U_FAILURE(error)) return false;
  result.resize(static_cast<std::size_t>(needed));
  text = std::move(result);
  return true;
}

}  // namespace

std::unique_ptr<char[]> UnicodeToLocale(const UChar* text) {
  if (!text) return nullptr;
  const std::size_t length = std::char_traits<UChar>::length(text);
  // Until the converter is first needed, text of ASCII and mapped units is written without it,
  // sparing its opening. The low byte is the answer for both kinds: "a" gives 0x61 and U+F8C3
  // gives 0xC3.
  if (!g_localeOpened.load(std::memory_order_acquire)) {
    bool plain = true;
    for (std::size_t i = 0; i < length && plain; ++i) plain = text[i] < 0x80 || IsMappedByte(text[i]);
    if (plain) {
      std::string bytes;
      for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(text[i] & 0xFF));
      return ToArray(bytes);
    }
  }
  Platform::MutexLock lock(g_locale.mutex);
  UConverter* converter = LocaleConverter();
  // Mapped bytes are written directly: a code page that can encode the units
  // U+F880 ... U+F8FF (UTF-8) would otherwise not give the original bytes back.
  std::string bytes;
  std::size_t runStart = 0;
  // Runs one step past the end to write the last run. For "ab", U+F8C3, "c", step 2 encodes "ab"
  // and adds 0xC3, and step 4 encodes "c".
  for (std::size_t i = 0; i <= length; ++i) {
    if (i < length && !IsMappedByte(text[i])) continue;
    if (!AppendEncoded(converter, bytes, text + runStart, i - runStart)) return nullptr;
    if (i < length) bytes.push_back(static_cast<char>(text[i] - 0xF800));
    runStart = i + 1;
  }
  return ToArray(bytes);
}

std::unique_ptr<UChar[]> LocaleToUnicode(const char* text) {
  if (!text) return nullptr;
  UString result;
  {
    // The lock covers only the converter's use; the copy below works on a local string.
    Platform::MutexLock lock(g_locale.mutex);
    if (!Decode(LocaleConverter(), result, text, -1)) return nullptr;
  }
  auto out = std::make_unique<UChar[]>(result.size() + 1);
  result.copy(out.get(), result.size());
  out[result.size()] = 0;
  return out;
}

UString LocaleToUnicodeString(const char* text) {
  auto converted = LocaleToUnicode(text);
  // Null comes from a null `text` as well as from a failed conversion, so both end in this
  // exception.
  if (!converted) throw std::logic_error("cannot convert text from the locale code page");
  return UString(converted.get());
}

bool ConvertFromOemCodePage(UString& out, const char* bytes, std::size_t length) {
  // Counts up to the first 0 byte or `length`, whichever comes first. Null `bytes` counts as
  // empty, which is a success with an empty result.
  std::size_t end = 0;
  while (bytes && end < length && bytes[end] != 0) ++end;
  if (end == 0) {
    out.clear();
    return true;
  }
  // Called before taking the lock, since call_once already makes other threads wait for the
  // opening; the lock then guards the converter's state during decoding.
  UConverter* converter = OpenOemConverter();
  // A text too long for ICU's int32_t takes the same failure path as a missing converter.
  if (end > static_cast<std::size_t>(INT32_MAX)) converter = nullptr;
  Platform::MutexLock lock(g_oem.mutex);
  if (!converter || !Decode(converter, out, bytes, static_cast<int32_t>(end))) {
    out.clear();
    return false;
  }
  return true;
}

bool ToUpperInPlace(UString& text) { return MapCase(text, u_strToUpper); }
bool ToLowerInPlace(UString& text) { return MapCase(text, u_strToLower); }

}  // namespace Common
