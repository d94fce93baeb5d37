/*
 * Turns the account service's XML answers into statuses, records and errors, and takes the host,
 * port and cipher from a redirect URL. A deserializer's Parse reads the answer into a tag tree,
 * stores the answer's status in status_ and, if that is OK, passes elements to ParseResult. A
 * status other than OK is no parse error: Parse returns normally without results, so a caller has
 * to ask GetStatusError afterwards. Malformed answers throw, wrapped by WrapParse with the
 * original error as the reason.
 */
#include "online/account_answers.h"

#include "common/code_page.h"
#include "common/text_format.h"
#include "common/text_parse.h"
#include "common/utf8.h"
#include "config/xml_reader.h"
#include "config/xml_tag.h"
#include "file/memory_file.h"
#include "net/uri_parts.h"
#include "net/uri_utils.h"
#include "online/account_errors.h"
#include "online/registration_server.h"
#include "online/request_document.h"

namespace Backup::Online {
namespace {

constexpr char16_t kInvalidFormat[] = u"The XML format in the server response is invalid.";
constexpr char16_t kAccessDenied[] = u"Access to the file is denied.";

// Runs `parse`; any error becomes 0x12700AC with it as the reason.
template <typename F>
void WrapParse(int line, F&& parse) {
  try {
    parse();
  } catch (const Common::Error& error) {
    // The location gets the caller's number, so the wrapped error tells which Parse failed, such
    // as 177 for EmptyDeserializer and 402 for SimpleStringDeserializer.
    Common::Error wrapped(kErrorParseResponse, u"Failed to parse the response.", ERROR_LOCATION_AT("Parse", line));
    wrapped.AddReason(error);
    Common::ThrowError(wrapped);
  }
}

// An empty time element reaches this as 0 through ConvertToNumber and so becomes the start of the
// time_t epoch.
Common::DateTime ToDateTime(std::uint64_t seconds) {
  return Common::DateTime::FromTimeT(static_cast<std::time_t>(seconds));
}

}  // namespace

// The description is chosen by the member Status, because the parameter has been moved from by
// then. This relies on the class declaring Status before Description, as members are initialised
// in declaration order.
ResponseStatus::ResponseStatus(Common::UString status, Common::UString description)
    : Status(std::move(status)),
      Description(Status == u"BadCredentials" ? Common::UString(u"The user name or password is incorrect.")
                                              : std::move(description)) {}

std::unique_ptr<XmlTag> GetRootTag(const Common::UString& answer) {
  static const Common::UString kDoctype = u"<!DOCTYPE RequestRPC>";
  Common::UString text = answer;
  // Each search starts again at the front, so a declaration that forms when the text around a
  // removed one closes up is found too. Each round shortens the text, which ends the loop.
  for (std::size_t at = text.find(kDoctype); at != Common::UString::npos; at = text.find(kDoctype)) {
    text.erase(at, kDoctype.size());
  }
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  if (!file) {
    Common::ThrowError(Common::Error(kErrorMemoryFileCreate, u"Error occurred while creating the file.",
                                     ERROR_LOCATION_AT("GetRootTag", 55)));
  }
  const std::string bytes = Tevlar::ConvertString(text);
  std::size_t written = 0;
  file->Write(bytes.data(), bytes.size(), written);
  if (Common::Error error = TakeLastError(*file); error.IsFailure()) Common::ThrowError(error);
  // A short write without a file error is caught here; otherwise a truncated document would be
  // parsed.
  if (written != bytes.size()) {
    Common::ThrowError(Common::Error(kErrorMemoryFileWrite, u"Error occurred while writing to the memory file.",
                                     ERROR_LOCATION_AT("GetRootTag", 69)));
  }
  // Writing left the position behind the last byte, and the reader has to start at the first.
  file->SeekSet(0);
  if (Common::Error error = TakeLastError(*file); error.IsFailure()) Common::ThrowError(error);
  XmlTagPtr root;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  if (!LoadXml(root, *file, line, column)) {
    // A file error comes before the syntax message, since a line and column would mislead when the
    // reading itself failed.
    if (Common::Error error = TakeLastError(*file); error.IsFailure()) Common::ThrowError(error);
    const std::string message =
        "XML parsing error: line: " + std::to_string(line) + ", column: " + std::to_string(column) + "\n";
    Common::ThrowError(Common::Error(kErrorXmlFormat, message, ERROR_LOCATION_AT("GetRootTag", 85)));
  }
  // Callers such as ParseStatus dereference the result unchecked, so a null root must not get out.
  if (!root) {
    Common::ThrowError(Common::Error(kErrorXmlFormat, "Can't get XML root tag!", ERROR_LOCATION_AT("GetRootTag", 92)));
  }
  return root;
}

// For required elements: a missing one throws, whereas FindXmlChild answers null and suits
// optional ones. The reference points into the caller's tree and is valid as long as the root is.
const XmlTag& GetChild(const XmlTag& element, const Common::UString& name) {
  const XmlTag* child = FindXmlChild(&element, Common::WideToAscii(name).c_str());
  if (!child)
    Common::ThrowError(Common::Error(kErrorXmlFormat, MissingTagText(name), ERROR_LOCATION_AT("GetChild", 107)));
  return *child;
}

Common::UString GetText(const XmlTag& element) {
  // Takes the first piece of text; an element without text gives an empty string, so callers can't
  // tell it from an empty one.
  return element.Text.empty() ? Common::UString() : element.Text.front();
}

// Status and description must both be present and non-empty, even when the status is OK.
ResponseStatus GetStatusForRoot(const XmlTag& root) {
  Common::UString status = GetText(GetChild(root, u"Status"));
  if (status.empty()) {
    Common::ThrowError(Common::Error(kErrorXmlFormat, kInvalidFormat, ERROR_LOCATION_AT("GetStatusForRoot", 119)));
  }
  Common::UString description = GetText(GetChild(root, u"Description"));
  if (description.empty()) {
    Common::ThrowError(Common::Error(kErrorXmlFormat, kInvalidFormat, ERROR_LOCATION_AT("GetStatusForRoot", 127)));
  }
  return ResponseStatus(std::move(status), std::move(description));
}

// "ok" and "Ok" pass as well, and a failed case conversion counts as not OK. The other status
// names are compared exactly as written.
bool IsOkStatus(const Common::UString& status) {
  Common::UString upper = status;
  return Common::ToUpperInPlace(upper) && upper == u"OK";
}

// Empty text counts as 0, so an empty element is accepted where a missing one has already thrown
// in GetChild.
std::uint64_t ConvertToNumber(const Common::UString& text) {
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  if (!Common::ParseUInt64(value, text.c_str(), 10)) {
    Common::ThrowError(Common::Error(
        kErrorServerInternal,
        Common::FormatPlaceholders(u"Internal error. Value '{0}' cannot be converted to a number.", {text}),
        ERROR_LOCATION_AT("ConvertToNumber", 32)));
  }
  return value;
}

// Three statuses have codes of their own and show just the description; the rest share
// kErrorRequestFailed, whose text holds both the status and the description.
Common::Error MakeStatusError(const ResponseStatus& status, Common::ErrorLocation location) {
  if (status.Status == u"BadCredentials") return Common::Error(kErrorBadCredentials, status.Description, location);
  if (status.Status == u"BrandAccountDisabled") {
    return Common::Error(kErrorBrandAccountDisabled, status.Description, location);
  }
  if (status.Status == u"AccountAbsent") return Common::Error(kErrorAccountAbsent, status.Description, location);
  return Common::Error(kErrorRequestFailed,
                       Common::FormatPlaceholders(u"The request has failed. Status: '{0}'; Description: '{1}'.",
                                                  {status.Status, status.Description}),
                       location);
}

// Builds two layers: the outer error is chosen from the table, and the error of MakeStatusError is
// attached as its reason. "AccountAbsent" gives kErrorAccessDenied outside with
// kErrorAccountAbsent as the reason, so the precise cause survives.
Common::Error MakeErrorForStatus(const ResponseStatus& status, Common::ErrorLocation location) {
  if (IsOkStatus(status.Status)) return Common::Error();
  struct Row {
    const char16_t* status;
    std::uint32_t code;
    const char16_t* text;  // none: the status's description
    int line;              // 0: the given location
  };
  static constexpr Row kRows[] = {
      {u"BadCredentials", kErrorAccessDenied, kAccessDenied, 47},
      {u"BrandAccountDisabled", kErrorAccessDenied, kAccessDenied, 50},
      {u"AccountAbsent", kErrorAccessDenied, kAccessDenied, 53},
      {u"SubaccountAbsent", kErrorSubaccountAbsent, nullptr, 0},
      {u"SubaccountDisabled", kErrorSubaccountDisabled, u"The cloud backup subscription has expired.", 0},
      {u"BadSubaccount", kErrorBadSubaccount, u"Internal error: Subaccount is not found on the server.", 0},
      {u"InvalidSubaccount", kErrorInvalidSubaccount, u"Internal error: Subaccount is invalid.", 0},
      {u"InternalError", kErrorServerInternal, u"Server internal error.", 0},
      {u"DataCenterError", kErrorDataCenter, u"Server error: The datacenter cannot handle the request.", 0},
  };
  Common::Error inner = MakeStatusError(status, location);
  // Stands for statuses that match no row.
  Common::Error result(kErrorUnexpectedResponse, u"Internal error: Unexpected response from the server.", location);
  for (const Row& row : kRows) {
    if (status.Status != row.status) continue;
    const Common::ErrorLocation at = row.line ? ERROR_LOCATION_AT("MakeErrorForStatus", row.line) : location;
    result = row.text ? Common::Error(row.code, row.text, at) : Common::Error(row.code, status.Description, at);
    break;
  }
  result.AddReason(inner);
  return result;
}

Common::Error ResponseDeserializerBase::GetStatusError(Common::ErrorLocation location) {
  return MakeErrorForStatus(status_, location);
}

// The caller owns the tree through `root`, which is filled even when the status isn't OK. If
// reading the answer throws, status_ keeps its former value.
bool ResponseDeserializerBase::ParseStatus(const Common::UString& answer, std::unique_ptr<XmlTag>& root) {
  root = GetRootTag(answer);
  status_ = GetStatusForRoot(*root);
  return IsOkStatus(status_.Status);
}

void ResponseDeserializerBase::ParseList(const Common::UString& answer, int line) {
  WrapParse(line, [&] {
    std::unique_ptr<XmlTag> root;
    if (!ParseStatus(answer, root)) return;
    const XmlTag& list = GetChild(GetChild(*root, u"Data"), elementName_);
    // Children are taken whatever their tag name. When one of them throws, the records added
    // before it stay in the result list.
    for (const XmlTag* child : list.Children) ParseResult(*child);
  });
}

void EmptyDeserializer::Parse(const Common::UString& answer) {
  WrapParse(177, [&] {
    std::unique_ptr<XmlTag> root;
    // The OK flag can be dropped, because status_ holds the outcome for GetStatusError.
    static_cast<void>(ParseStatus(answer, root));
  });
}

void SubaccountDeserializer::ParseResult(const XmlTag& element) {
  SubaccountInfo info;
  info.Id = ConvertToNumber(GetText(GetChild(element, u"id")));
  // The shift multiplies by 1,048,576: an answer of 5 is stored as 5,242,880.
  info.StorageSize = ConvertToNumber(GetText(GetChild(element, u"CurrentStorageSize"))) << 20;
  // This element may be missing, which leaves Blocked at its default. Otherwise the first
  // character decides: "1" means blocked, "0" or empty text means not blocked.
  if (const XmlTag* blocked = FindXmlChild(&element, "Blocked")) {
    const Common::UString text = GetText(*blocked);
    info.Blocked = !text.empty() && text.front() != u'0';
  }
  info.Description = GetText(GetChild(element, u"Description"));
  info.Name = GetText(GetChild(element, u"Name"));
  info.Expire = ToDateTime(ConvertToNumber(GetText(GetChild(element, u"Expire"))));
  info.LastModified = ToDateTime(ConvertToNumber(GetText(GetChild(element, u"LastModifiedTime"))));
  // Added after the last field was read, so a record that failed halfway doesn't get into the
  // list.
  Subaccounts.push_back(std::move(info));
}

void UpdateSubaccountDeserializer::Parse(const Common::UString& answer) {
  ParseList(answer, 153);
  // An OK answer must report on at least one subaccount. ParseList has already left its own
  // WrapParse, so this error needs wrapping here to look the same to the caller.
  if (IsOkStatus(status_.Status) && Statuses.empty()) {
    WrapParse(153, [] {
      Common::ThrowError(Common::Error(kErrorXmlFormat, kInvalidFormat, ERROR_LOCATION_AT("Parse", 153)));
    });
  }
}

void UpdateSubaccountDeserializer::ParseResult(const XmlTag& element) {
  SubaccountStatus entry;
  entry.Id = ConvertToNumber(GetText(GetChild(element, u"id")));
  Common::UString status = GetText(GetChild(element, u"Status"));
  Common::UString description = GetText(GetChild(element, u"Description"));
  // Unlike the status of the whole answer, an entry's status and description may be empty. It is
  // kept with the entry and doesn't touch status_, so an OK answer can hold failed entries.
  entry.Status = ResponseStatus(std::move(status), std::move(description));
  Statuses.push_back(std::move(entry));
}

void SimpleStringDeserializer::Parse(const Common::UString& answer) {
  WrapParse(402, [&] {
    std::unique_ptr<XmlTag> root;
    if (!ParseStatus(answer, root)) return;
    // ParseResult gets the Data element itself and looks up elementName_ in it, whereas ParseList
    // descends into elementName_ first and passes on its children.
    ParseResult(GetChild(*root, u"Data"));
  });
}

void SimpleStringDeserializer::ParseResult(const XmlTag& element) { Result = GetText(GetChild(element, elementName_)); }

RedirectionDetails ParseRedirectionDetails(const Common::UString& url) {
  RedirectionDetails details;
  details.Host = Common::UriParts(url).GetHost();
  details.Cipher = GetAndDecodeRedirectionCipher(url);
  const int port = Common::UriParts(url).GetPort();
  // GetPort gives -1 for a URL without a port, which then gets 443, the HTTPS default.
  details.Port = port == -1 ? 443 : port;
  return details;
}

Common::UString GetAndDecodeRedirectionCipher(const Common::UString& url) {
  Common::QueryMap map;
  // With flags 0 the name must be lower-case "cipher" in the URL. A parameter without "=" in front
  // hides it: "x&cipher=ab" is read as the single name "x&cipher", and the lookup fails.
  Common::ParseQueryString(Common::UriParts(url).GetQuery(), map, 0);
  auto found = map.find(u"cipher");
  Common::UString value = found == map.end() ? Common::UString() : found->second;
  // A missing cipher and an empty one end in the same error.
  if (value.empty()) {
    Common::ThrowError(Common::Error(kErrorCipherMissing,
                                     Common::FormatPlaceholders(u"Cannot find the cipher in '{0}'.", {url}),
                                     ERROR_LOCATION_AT("GetAndDecodeRedirectionCipher", 78)));
  }
  // Carriage returns travel as "!" in the URL: "ab!cd" becomes "ab", a carriage return and "cd".
  // The value is already percent-decoded, so "%21" is turned into one as well.
  for (char16_t& c : value) {
    if (c == u'!') c = u'\r';
  }
  return value;
}

}  // namespace Backup::Online
