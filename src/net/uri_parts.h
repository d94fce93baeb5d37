// Common::UriParts: a parsed URI as a plain value. Scheme and host are lower
// case (ASCII letters), the other components are percent-decoded UTF-16 (each
// escape one code unit); Port is -1 when the URI has none. Local paths are
// accepted wherever a URI is: "/a/b", "C:\x", "\\server\share" and texts
// without a scheme become "file:" URIs.
//
// ParseUri runs the URI grammar (URIParser) over the UTF-8 form of a text and
// hands the filled parser over; UnparseUri rebuilds text from a record.
// Errors (facility 0x26): 0x260001 "URI is empty.", 0x260002 "URI is
// invalid: {0}." (field "string": the scanner's message, or the first
// character left unread), 0x260004 for a record that cannot be written back,
// and 0x260003/0x260005 of the component conversions.
#pragma once

#include <cstdint>
#include <memory>

#include "common/ustring.h"
#include "net/uri_parser.h"

namespace Common {

// Throws as described above; never returns a parser with unread text.
std::unique_ptr<URIParser> ParseUri(UStringView text);

class UriParts {
 public:
  UriParts() = default;
  // Parses `text`; the errors of ParseUri pass through.
  explicit UriParts(UStringView text);

  UString GetScheme() const { return Scheme; }
  UString GetHost() const { return Host; }
  std::int32_t GetPort() const { return Port; }
  UString GetPath() const { return Path; }
  UString GetQuery() const { return Query; }
  // Replaces the query and marks the record modified.
  void SetQuery(UStringView query) {
    Query = UString(query);
    Modified = true;
  }

  UString Scheme;
  UString UserInfo;  // the user name only; a password is dropped
  UString Host;
  std::int32_t Port = -1;
  UString Path;
  UString Query;
  UString Fragment;
  bool Modified = false;
};

// The text of `parts`. A modified record is parsed again from that text (its
// errors are thrown and Modified stays set) and then marked unmodified.
// Throws 0x260004 for a path that begins with two slashes in a record without
// host (it would read back as an authority) and for a port outside 0-65535.
UString UnparseUri(UriParts& parts);

}  // namespace Common
