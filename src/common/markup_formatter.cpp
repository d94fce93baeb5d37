/*
 * Fills numbered placeholders in a UTF-16 template, one argument per call. MarkupFormatter::Format
 * finds a placeholder of the current index, has ReadPart split it into index, sub-format name and
 * options, and hands the argument to the sub-format registered under that name. The result
 * replaces the placeholder in the stored text, which the next call takes up with the next index,
 * so arguments must come in index order.
 */
#include "common/markup_formatter.h"

#include <clocale>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "common/message_catalog.h"
#include "common/safe_assert.h"
#include "common/text_parse.h"
#include "common/utf8.h"

namespace Fdisk {
namespace {

constexpr char16_t kLiteralToggle = 0xF800;
constexpr char16_t kLessOrEqualSign = 0x2264;

// A number as the choices and sizes read it: base 10 with the switches of
// ParseUInt64; a text that is not a number keeps what was read of it, and the
// empty text counts as the largest value.
std::uint64_t ReadNumber(const UString& text) {
  std::uint64_t value = std::numeric_limits<std::uint64_t>::max();
  Common::ParseUInt64(value, text.c_str(), 10);
  return value;
}

std::uint64_t ReadDigitCount(const UString& options) { return options.empty() ? 0 : ReadNumber(options); }

// Taken from the current C locale, because snprintf writes the same decimal point into the sizes
// that CutFraction cuts.
UString DecimalPoint() { return Common::AsciiToWide(std::localeconv()->decimal_point); }

// Cuts the text `digits` characters after the decimal point (no rounding);
// unchanged without a decimal point. 0 digits drop the point as well.
UString CutFraction(const UString& text, std::uint64_t digits) {
  const UString point = DecimalPoint();
  const std::size_t at = point.empty() ? UString::npos : text.find(point);
  if (at == UString::npos) return text;
  if (digits == 0) return text.substr(0, at);
  const std::size_t end = at + point.size();
  // The count is compared with what is left instead of being added first, as `end + digits` could
  // overflow for a huge count. "12.3456" with 2 digits has its point at 2, so `end` is 3 and 5
  // characters stay: "12.34".
  return text.substr(0, digits > text.size() - end ? text.size() : end + digits);
}

// Reads one part of a placeholder from `p` (the "{" or the "," before it, or
// a "}" that ended the previous part). Returns the part; `p` moves to the
// character that ended it, or becomes none.
UString ReadPart(const UString& text, std::optional<std::size_t>& p) {
  if (!p) return UString();
  // A "}" is not passed, so parts that a placeholder leaves out read as empty: "{0}" gives the
  // index "0", then an empty name and empty options.
  if (text[*p] == u'}') return UString();
  int level = 0;
  for (std::size_t i = *p + 1; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'{') {
      ++level;
    } else if (c == u'}' && level > 0) {
      --level;
    } else if (level == 0 && (c == u'}' || c == u',')) {
      UString part = text.substr(*p + 1, i - *p - 1);
      p = i;
      return part;
    }
  }
  p.reset();
  return UString();
}

UString TrimBlanks(const UString& text) {
  const std::size_t begin = text.find_first_not_of(u' ');
  if (begin == UString::npos) return UString();
  return text.substr(begin, text.find_last_not_of(u' ') - begin + 1);
}

}  // namespace

int SubformatSimple::Format(const UString& argument, UString& out, const UString&) {
  out = argument;
  return 0;
}

int SubformatChoice::Format(const UString& argument, UString& out, const UString& options) {
  const std::uint64_t value = ReadNumber(argument);
  enum class Part { Limit, Relation, Text };
  Part part = Part::Limit;
  UString limit, relation, text;
  auto current = [&]() -> UString& { return part == Part::Limit ? limit : part == Part::Relation ? relation : text; };
  // Several relation characters are alternatives to one another: "5<#x" takes 5 as well as
  // anything greater. An empty relation, as after a trailing "|", matches nothing.
  auto matches = [&] {
    const std::uint64_t bound = ReadNumber(limit);
    for (char16_t r : relation) {
      if (r == u'#' || r == kLessOrEqualSign) {
        if (value == bound) return true;
      } else if (r == u'<') {
        if (value > bound) return true;
      } else if (r == u'>') {
        if (value < bound) return true;
      } else {
        Common::SafeAssertFailed("false", __FILE__, __LINE__);
      }
    }
    return false;
  };
  bool literal = false;
  bool afterRelation = false;
  for (char16_t c : options) {
    bool toRelation = false;
    if (c == kLiteralToggle) {
      literal = !literal;
      if (part == Part::Relation) part = Part::Text;
    } else if (literal) {
      current().push_back(c);
    } else if (c == u' ') {
      // Blanks before or inside the limit are dropped; the first one after a relation already
      // belongs to the text.
      if (part != Part::Limit) {
        part = Part::Text;
        text.push_back(c);
      }
    } else if (c == u'<' && afterRelation) {
      // A "<" after a relation character opens the text, so "0#<x" yields "<x". To combine the two
      // relations, "<" has to come first, as in "0<#x".
      part = Part::Text;
      text.push_back(c);
    } else if (c == u'#' || c == kLessOrEqualSign || c == u'>' || c == u'<') {
      if (part == Part::Text) {
        text.push_back(c);
      } else {
        part = Part::Relation;
        relation.push_back(c);
        toRelation = true;
      }
    } else if (c == u'|') {
      if (part == Part::Limit) {
        limit.push_back(c);
      } else if (matches()) {
        out = text;
        return 0;
      } else {
        limit.clear();
        relation.clear();
        text.clear();
        part = Part::Limit;
      }
    } else {
      if (afterRelation) part = Part::Text;
      current().push_back(c);
    }
    afterRelation = toRelation;
  }
  out = matches() ? text : UString();
  return 0;
}

int SubformatBytesize::Format(const UString& argument, UString& out, const UString& options) {
  static constexpr Common::MessageId kUnits[] = {Common::Msg::UnitBytes, Common::Msg::UnitKB, Common::Msg::UnitMB,
                                                 Common::Msg::UnitGB, Common::Msg::UnitTB};
  std::uint64_t bytes = 0;
  Common::ParseUInt64(bytes, argument.c_str(), 10);
  double size = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Terabytes are the largest unit: larger sizes are shown as many of them.
  while (size >= 1024 && unit + 1 < std::size(kUnits)) {
    size /= 1024;
    ++unit;
  }
  char number[512];
  // "%f" writes six decimals: 1536 bytes become "1.500000", and 2 digits leave "1.50". A count
  // above 6 adds no zeros.
  const int status = std::snprintf(number, sizeof number, "%f", size);
  SAFE_ASSERT(status != -1);
  UString text = CutFraction(Common::AsciiToWide(status < 0 ? "" : number), ReadDigitCount(options));
  // Bytes are whole numbers, so the requested digit count is overridden here: "512.00" becomes
  // "512".
  if (unit == 0) text = CutFraction(text, 0);
  out = text + u' ' + Common::GetMessageText(kUnits[unit]);
  return 0;
}

int SubformatCurrency::Format(const UString& argument, UString& out, const UString& options) {
  const std::uint64_t digits = ReadDigitCount(options);
  // CutFraction would drop the whole fraction for 0 digits, whereas here 0 means no cut.
  out = digits == 0 ? argument : CutFraction(argument, digits);
  return 0;
}

MarkupFormatter::MarkupFormatter(const UString& pattern) : text_(pattern) {
  Register(u"simple", std::make_unique<SubformatSimple>());
  Register(u"choice", std::make_unique<SubformatChoice>());
  Register(u"bytesize", std::make_unique<SubformatBytesize>());
  Register(u"currency", std::make_unique<SubformatCurrency>());
}

void MarkupFormatter::Register(const UString& name, std::unique_ptr<SubformatBase> format) {
  formats_[name] = std::move(format);
}

void MarkupFormatter::Format(const UString& argument) {
  std::size_t search = 0;
  while (true) {
    const std::size_t open = text_.find(u'{', search);
    if (open == UString::npos) break;
    std::optional<std::size_t> p = open;
    const UString index = ReadPart(text_, p);
    // Without a closing "}" the call stops, even if a complete placeholder lies inside: "{0 and
    // {1}" stays as it is.
    if (!p) break;
    std::uint64_t number = 0;
    if (Common::ParseUInt64(number, index.c_str(), 10) && static_cast<std::uint32_t>(number) == index_) {
      UString name = TrimBlanks(ReadPart(text_, p));
      const UString options = ReadPart(text_, p);
      // Parts beyond the options (a "," at level 0 in them) are ignored.
      while (p && text_[*p] != u'}') ReadPart(text_, p);
      if (!p) break;
      if (name.empty()) name = u"simple";
      UString result;
      const auto found = formats_.find(name);
      if (found == formats_.end()) {
        Common::SafeAssertFailed("false", __FILE__, __LINE__);
      } else {
        found->second->Format(argument, result, options);
      }
      text_.replace(open, *p + 1 - open, result);
      // Going on behind the result keeps this call from filling a "{0}" that came with the
      // argument, which could repeat without end.
      search = open + result.size();
    } else {
      // Just the index part is skipped, not the whole placeholder, so the search enters its
      // options. In "{1, choice, 0#zero|0<{0} items}" the first argument, "4", fills the inner
      // "{0}"; the next one, "3", is then compared with the limits and gives "4 items".
      search = *p + 1;
    }
  }
  // The index moves on even when nothing was filled, so an argument the template does not use
  // still takes up its number.
  ++index_;
}

}  // namespace Fdisk
