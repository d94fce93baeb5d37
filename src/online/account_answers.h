// The answers of the online account service: an XML document whose root
// holds "Status" and "Description" (both required, also on success) and, for
// a successful status ("OK" in any letter case), the action's result below
// "Data". Readers parse one answer each; the status becomes an error only
// through GetStatusError. Every parse failure is 0x12700AC "Failed to parse
// the response." with the cause as its reason.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/date_time.h"
#include "common/error.h"
#include "common/non_copyable.h"
#include "common/ustring.h"

struct XmlTag;

namespace Backup::Online {

struct ResponseStatus {
  ResponseStatus() = default;
  // "BadCredentials" always gets the description "The user name or password
  // is incorrect.".
  ResponseStatus(Common::UString status, Common::UString description);
  Common::UString Status;
  Common::UString Description;
};

struct SubaccountInfo {
  std::uint64_t Id = 0;
  Common::UString Name;
  Common::UString Description;
  std::uint64_t StorageSize = 0;  // bytes
  Common::DateTime Expire;
  Common::DateTime LastModified;
  bool Blocked = false;
};

struct SubaccountStatus {
  std::uint64_t Id = 0;
  ResponseStatus Status;
};

struct RedirectionDetails {
  Common::UString Host;
  Common::UString Cipher;
  int Port = 443;
};

class ResponseDeserializer : public Common::NonCopyable {
 public:
  virtual ~ResponseDeserializer() = default;
  // Reads the whole answer; throws 0x12700AC.
  virtual void Parse(const Common::UString& answer) = 0;
  // The answer's status as an error (empty for "OK").
  virtual Common::Error GetStatusError(Common::ErrorLocation location) = 0;
  virtual void ParseResult(const XmlTag& element) = 0;
};

class ResponseDeserializerBase : public ResponseDeserializer {
 public:
  Common::Error GetStatusError(Common::ErrorLocation location) override;
  const ResponseStatus& Status() const { return status_; }

 protected:
  explicit ResponseDeserializerBase(Common::UString elementName) : elementName_(std::move(elementName)) {}
  // The status of the root; false when it is not "OK". The caller owns `root`.
  bool ParseStatus(const Common::UString& answer, std::unique_ptr<XmlTag>& root);
  // Every child of "Data"/ElementName, in order.
  void ParseList(const Common::UString& answer, int line);

  ResponseStatus status_;
  Common::UString elementName_;
};

class EmptyDeserializer : public ResponseDeserializerBase {
 public:
  EmptyDeserializer() : ResponseDeserializerBase(u"") {}
  void Parse(const Common::UString& answer) override;
  void ParseResult(const XmlTag&) override {}
};

class SubaccountDeserializer : public ResponseDeserializerBase {
 public:
  SubaccountDeserializer() : ResponseDeserializerBase(u"Subaccounts") {}
  void Parse(const Common::UString& answer) override { ParseList(answer, 153); }
  void ParseResult(const XmlTag& element) override;
  std::vector<SubaccountInfo> Subaccounts;
};

class UpdateSubaccountDeserializer : public ResponseDeserializerBase {
 public:
  UpdateSubaccountDeserializer() : ResponseDeserializerBase(u"Subaccounts") {}
  // An "OK" answer without any entry fails: the first entry's status is the
  // result of the update.
  void Parse(const Common::UString& answer) override;
  void ParseResult(const XmlTag& element) override;
  std::vector<SubaccountStatus> Statuses;
};

class SimpleStringDeserializer : public ResponseDeserializerBase {
 public:
  // `elementName`: "Url" or "Token".
  explicit SimpleStringDeserializer(Common::UString elementName) : ResponseDeserializerBase(std::move(elementName)) {}
  void Parse(const Common::UString& answer) override;
  void ParseResult(const XmlTag& element) override;
  Common::UString Result;
};

// The root of the answer text (a "<!DOCTYPE RequestRPC>" is dropped first);
// throws 0x980329 for malformed XML.
std::unique_ptr<XmlTag> GetRootTag(const Common::UString& answer);
// The first child of that exact name; 0x980329 "Can't get "NAME" XML tag!".
const XmlTag& GetChild(const XmlTag& element, const Common::UString& name);
// The element's text before its first child.
Common::UString GetText(const XmlTag& element);
ResponseStatus GetStatusForRoot(const XmlTag& root);
bool IsOkStatus(const Common::UString& status);
// Decimal (or "0x"/"h" hexadecimal); empty gives 0; 0x12700B9 otherwise.
std::uint64_t ConvertToNumber(const Common::UString& text);
Common::Error MakeErrorForStatus(const ResponseStatus& status, Common::ErrorLocation location);
Common::Error MakeStatusError(const ResponseStatus& status, Common::ErrorLocation location);
// Host, port (443 when none) and the decoded "cipher" of a redirect URL.
RedirectionDetails ParseRedirectionDetails(const Common::UString& url);
// The "cipher" query value with every "!" replaced by a carriage return;
// 0x12700A6 when it is missing or empty.
Common::UString GetAndDecodeRedirectionCipher(const Common::UString& url);

}  // namespace Backup::Online
