/*
 * Turns text into a component record and back. ParseUri picks the grammar text, converts it to
 * UTF-8, runs URIParser and translates its failures into errors; UriParts then moves the
 * components out. UnparseUri escapes and joins them again, and sends the result of a modified
 * record back through ParseUri as a check.
 */
#include "net/uri_parts.h"

#include <string>

#include "common/error.h"
#include "common/message_catalog.h"
#include "common/utf8.h"
#include "net/uri_utils.h"

namespace Common {

namespace {

const ErrorFieldKind kWideStringKind("string,$module", {{"string", ErrorFieldType::WideText}});

// The text the grammar reads: local paths become "file:" URIs.
UString ChooseGrammarText(UStringView text) {
  // Reads text[0] at once, so the text must not be empty; ParseUri refuses that case first.
  const UString file = u"file:";
  const std::size_t n = text.size();
  if (IsUriSlash(text[0]) && (n == 1 || !IsUriSlash(text[1]))) {
    // Everything but slashes is escaped, so '?', '#' and '%' stay part of the path: "/a:b" becomes
    // "file:/a%3ab".
    return file + PercentEncode(text, KeepSlashes);
  }
  // Without this test "C:\dir" would be taken for a URI with the scheme "C".
  const bool driveLetter =
      n >= 2 && text[1] == u':' && ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
  if ((n >= 2 && IsUriSlash(text[0]) && IsUriSlash(text[1])) || driveLetter || n <= 2) {
    return file + PercentEncode(text, KeepSlashes | KeepColon);
  }
  const std::size_t colon = text.find(u':');
  if (colon != UStringView::npos && colon > 0) {
    bool slashBefore = false;
    for (std::size_t i = 0; i < colon; ++i) slashBefore = slashBefore || IsUriSlash(text[i]);
    // Already a URI: returned as it is, since encoding it would escape its own percent signs.
    if (!slashBefore) return UString(text);
  }
  return file + PercentEncode(text, KeepSlashes | KeepColon);
}

}  // namespace

std::unique_ptr<URIParser> ParseUri(UStringView text) {
  if (text.empty()) ThrowError(Error(kErrorUriEmpty, GetMessageText(Msg::UriIsEmpty), ERROR_LOCATION));
  auto parser = std::make_unique<URIParser>(ToUtf8String(ChooseGrammarText(text)));
  parser->ResetParts();
  try {
    parser->URI();
  } catch (const URIParser::Failure& failure) {
    // Only grammar failures are translated; errors from the component conversions pass through
    // unchanged.
    ThrowError(Error(kErrorUriInvalid, GetMessageText(Msg::UriIsInvalid), kWideStringKind,
                     {AsciiToWide(failure.what())}, ERROR_LOCATION));
  }
  // Text after a complete URI is refused rather than silently cut off.
  if (!parser->AtEnd()) {
    const UChar next[2] = {static_cast<UChar>(parser->LA() & 0xFF), 0};
    ThrowError(
        Error(kErrorUriInvalid, GetMessageText(Msg::UriIncorrectSymbol), kWideStringKind, {next}, ERROR_LOCATION));
  }
  return parser;
}

UriParts::UriParts(UStringView text) {
  std::unique_ptr<URIParser> parser = ParseUri(text);
  Scheme = std::move(parser->Scheme);
  UserInfo = std::move(parser->UserInfo);
  Host = std::move(parser->Host);
  Port = parser->Port;
  Path = std::move(parser->Path);
  Query = std::move(parser->Query);
  Fragment = std::move(parser->Fragment);
}

UString UnparseUri(UriParts& parts) {
  // The scheme is written without escaping, so a bad one is noticed only by the parse of a
  // modified record.
  UString out = parts.Scheme + u":";
  const UString& path = parts.Path;
  if (!parts.Host.empty()) {
    out += u"//";
    // A colon is not kept, so one inside a user name or host cannot be read as a separator.
    constexpr std::uint32_t kAuthorityKeep = KeepAmpersand | KeepEquals | KeepPlus;
    if (!parts.UserInfo.empty()) out += PercentEncode(parts.UserInfo, kAuthorityKeep) + u"@";
    out += PercentEncode(parts.Host, kAuthorityKeep);
    if (parts.Port != -1) {
      if (parts.Port < 0 || parts.Port > 65535) {
        UString port = AsciiToWide(std::to_string(parts.Port));
        ThrowError(Error(kErrorUriComponent, GetMessageText(Msg::UriIncorrectComponent), kWideStringKind, {port},
                         ERROR_LOCATION));
      }
      out += u":" + AsciiToWide(std::to_string(parts.Port));
    }
    // Keeps host and path apart: "h" and "x" give "//h/x".
    if (!path.empty() && !IsUriSlash(path[0])) out += u"/";
  } else if (path.size() >= 2 && IsUriSlash(path[0]) && IsUriSlash(path[1])) {
    ThrowError(
        Error(kErrorUriComponent, GetMessageText(Msg::UriIncorrectComponent), kWideStringKind, {path}, ERROR_LOCATION));
  }
  if (!path.empty()) {
    const bool singleSlash = IsUriSlash(path[0]) && (path.size() == 1 || !IsUriSlash(path[1]));
    // Matches the form ChooseGrammarText produces: "/a:b" is written as "/a%3ab", but "C:/a" keeps
    // its colon.
    out += PercentEncode(path, singleSlash ? KeepSlashes : (KeepSlashes | KeepColon));
  }
  constexpr std::uint32_t kTailKeep = KeepSlashes | KeepQuestionMark | KeepColon;
  if (!parts.Query.empty()) out += u"?" + PercentEncode(parts.Query, kTailKeep);
  if (!parts.Fragment.empty()) out += u"#" + PercentEncode(parts.Fragment, kTailKeep);
  if (parts.Modified) {
    // Must come before the flag is cleared: if it throws, Modified stays set.
    ParseUri(out);
    parts.Modified = false;
  }
  return out;
}

}  // namespace Common
