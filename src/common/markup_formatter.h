// Fills a UTF-16 message template with arguments given one after the other.
//
// A placeholder is "{" index ["," sub-format ["," options]] "}". Each call of
// Format fills every placeholder of the current index (0 first) and moves on
// to the next index. Braces nest inside a part, so options may hold further
// placeholders, which later calls fill. Sub-formats: "simple" (the argument
// as it is, also for a missing name), "choice" (a text chosen by comparing the
// argument with limits: "0#none|0<some"), "bytesize" (bytes with a unit word:
// 1536 with 2 digits is "1.50 KB") and "currency" (the fraction cut to the
// given number of digits). An unknown sub-format is reported and gives the
// empty text. A placeholder without its closing "}" ends the filling.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "common/ustring.h"

namespace Fdisk {

using Common::UString;

class SubformatBase {
 public:
  virtual ~SubformatBase() = default;
  // Writes the text for `argument` to `out`. The result is not used.
  virtual int Format(const UString& argument, UString& out, const UString& options) = 0;
};

class SubformatSimple : public SubformatBase {
 public:
  int Format(const UString& argument, UString& out, const UString& options) override;
};

// Options: alternatives "limit relation text" separated by "|"; relation "#"
// (or U+2264) matches an argument equal to the limit, "<" a greater one and ">"
// a smaller one. The first matching alternative gives the text, none the empty
// text. U+F800 toggles a literal mode in which every unit is taken as it is.
class SubformatChoice : public SubformatBase {
 public:
  int Format(const UString& argument, UString& out, const UString& options) override;
};

// Argument: a number of bytes; options: the number of fraction digits (empty
// means 0). Fractions are cut, never rounded.
class SubformatBytesize : public SubformatBase {
 public:
  int Format(const UString& argument, UString& out, const UString& options) override;
};

// Argument: a number text; options: the number of fraction digits to keep
// (0 or empty: the argument unchanged).
class SubformatCurrency : public SubformatBase {
 public:
  int Format(const UString& argument, UString& out, const UString& options) override;
};

class MarkupFormatter {
 public:
  explicit MarkupFormatter(const UString& pattern);
  MarkupFormatter(const MarkupFormatter&) = delete;
  MarkupFormatter& operator=(const MarkupFormatter&) = delete;

  // Fills the placeholders of the current index with `argument`, then
  // advances the index. Inserted text is never scanned again.
  void Format(const UString& argument);
  // The template as filled so far.
  const UString& GetText() const { return text_; }

 private:
  void Register(const UString& name, std::unique_ptr<SubformatBase> format);

  UString text_;
  std::map<UString, std::unique_ptr<SubformatBase>> formats_;
  std::uint32_t index_ = 0;
};

}  // namespace Fdisk
