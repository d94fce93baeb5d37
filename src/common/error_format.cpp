/*
 * Turns an error and its chain of reasons into multi-line text, and a source location into one
 * line. Both FormatError overloads lead to FormatChain, which has FormatErrorRecord write the
 * head's block and then one block per reason. Inside a block the lines after the first begin with
 * "| ", so line breaks in texts and field values are indented to match. Field values are read
 * through the record's operation table, so one path prints every record kind.
 */
#include "common/error_format.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/error_record.h"
#include "common/message_catalog.h"
#include "common/utf8.h"

namespace Common {
namespace {

UString Hex(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, value);
  return AsciiToWide(buffer);
}

UString Decimal(std::uint64_t value) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%" PRIu64, value);
  return AsciiToWide(buffer);
}

// Replaces each "\n" by "\n| "; inserted breaks are not matched again.
void AppendIndented(UString& out, UStringView text) {
  for (UChar c : text) {
    out.push_back(c);
    if (c == u'\n') out.append(u"| ");
  }
}

void AppendLine(UString& out, MessageId word, UStringView value) {
  out.append(u"\n| ");
  out.append(GetMessageText(word));
  out.append(u": ");
  out.append(value);
}

// 0 means that the level has no word; FormatErrorRecord then prints the number itself, so level 9
// gives "9".
MessageId LevelWord(std::int32_t level) {
  switch (level) {
    case 1: return Msg::LevelDebug;
    case 2: return Msg::LevelInformation;
    case 3: return Msg::LevelWarning;
    case 4: return Msg::LevelError;
    case 5: return Msg::LevelCritical;
    default: return 0;
  }
}

void AppendFieldValue(UString& out, const ErrorRecord* record, const char* name) {
  const ErrorRecordOps* ops = record->operations;
  // The number getter comes last because it cannot report a missing field: the text getters return
  // null when they hold no text for the name, while a number is just a value.
  if (const UChar* wide = ops->GetWideTextField(record, name)) {
    AppendIndented(out, wide);
  } else if (const char* text = ops->GetTextField(record, name)) {
    UString decoded;
    // The result is not checked, so a field with invalid bytes still prints, with U+FFFD in their
    // place.
    TryConvertFromUtf8(decoded, text, -1);
    AppendIndented(out, decoded);
  } else {
    out.append(Hex(ops->GetNumberField(record, name)));
  }
}

}  // namespace

std::string FormatErrorLocation(const ErrorLocation& location) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "0x%" PRIx64, location.id);
  std::string text = buffer;
  if (location.file) {
    text += ", ";
    text += location.file;
    text += ":" + std::to_string(location.line);
  }
  if (location.function) {
    text += ", ";
    text += location.function;
  }
  return text;
}

UString FormatErrorRecord(const Error& error, bool head, std::int32_t traceLevel, const char* channel) {
  const ErrorRecord* record = error.GetRecord();
  UString out;
  if (head) {
    out.append(GetMessageText(Msg::WordError));
  } else {
    out.append(u"\n| ");
    out.append(GetMessageText(Msg::WordReasonError));
  }
  out.push_back(u' ');
  out.append(Hex(record ? record->code : 0));
  if (record) {
    UString text = record->Describe();
    if (!text.empty()) {
      out.append(u": ");
      AppendIndented(out, text);
    }
  }
  if (traceLevel != kNoTraceLevel) {
    const MessageId word = LevelWord(traceLevel);
    // The cast to 32 bits comes before the widening to 64, so a level of -1 prints as 4294967295
    // and not as a 20-digit number.
    AppendLine(out, Msg::WordTraceLevel,
               word ? UString(GetMessageText(word)) : Decimal(static_cast<std::uint32_t>(traceLevel)));
  }
  if (channel && *channel) AppendLine(out, Msg::WordChannel, AsciiToWide(channel));
  // This line carries the location id; the source line number stands after the file name in the
  // next one.
  AppendLine(out, Msg::WordLine, Hex(record ? record->locationId : 0));
  if (!record) return out;
  if (record->file) AppendLine(out, Msg::WordFile, AsciiToWide(record->file) + u":" + Decimal(record->line));
  if (record->function) AppendLine(out, Msg::WordFunction, AsciiToWide(record->function));
  const char* names = record->operations->GetFieldNames(record);
  if (names && *names) {
    const char* start = names;
    while (true) {
      const char* comma = std::strchr(start, ',');
      // The getters take a 0-terminated name, so each is copied out of the list: "code,$module"
      // gives "code", then "$module".
      std::string name(start, comma ? static_cast<std::size_t>(comma - start) : std::strlen(start));
      out.append(u"\n| ");
      out.append(AsciiToWide(name));
      out.append(u": ");
      AppendFieldValue(out, record, name.c_str());
      if (!comma) break;
      start = comma + 1;
    }
  }
  return out;
}

namespace {

UString FormatChain(const Error& error, std::int32_t traceLevel, const char* channel) {
  UString out = FormatErrorRecord(error, true, traceLevel, channel);
  for (Error reason = error.GetReason(); reason.GetCode() != 0; reason = reason.GetReason()) {
    // With the "\n| " that opens a reason's block, this leaves a bare "|" line between two blocks.
    out.append(u"\n|");
    out.append(FormatErrorRecord(reason, false, kNoTraceLevel, nullptr));
  }
  return out;
}

}  // namespace

UString FormatError(const Error& error) {
  if (error.GetCode() == 0) return GetMessageText(Msg::WordSuccess);
  return FormatChain(error, kNoTraceLevel, nullptr);
}

// Has no "Success" case: the empty error gives a block with code 0x0 and location id 0x0.
UString FormatError(const char* channel, std::int32_t traceLevel, const Error& error) {
  return FormatChain(error, traceLevel, channel);
}

}  // namespace Common
