// The signed XML document of one account-service request.
//
// A document names the action, carries the MD5 signature of the signing key,
// the action and the parameter values, and lists the parameters in a fixed
// order (names compared without regard to letter case). The signing key is a
// secret shared with the service: it enters only the signature, never the
// document or a trace.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/ustring.h"
#include "online/account_credentials.h"

namespace Backup::Online {

struct RequestElement;

// Orders by name, lower-cased first, then by UTF-16 code unit.
bool ElementNameLess(const Common::UString& a, const Common::UString& b);

// An ordered set of elements, unique by ElementNameLess: inserting a name that
// is present already leaves the set unchanged.
class RequestElements {
 public:
  using const_iterator = std::vector<RequestElement>::const_iterator;
  // True when the element was added.
  bool Insert(const RequestElement& element);
  const_iterator begin() const;
  const_iterator end() const;
  std::size_t size() const;
  bool empty() const;

 private:
  std::vector<RequestElement> elements_;
};

struct RequestElement {
  enum ElementKind : std::uint32_t { Text = 0, Single = 1, List = 2 };

  // A text element (escaped when written).
  RequestElement(Common::UString name, Common::UString text);
  // A list element holding copies of `children`.
  RequestElement(Common::UString name, const RequestElements& children);

  Common::UString Name;
  Common::UString TextValue;
  std::shared_ptr<RequestElement> Child;
  RequestElements Children;
  ElementKind Kind = Text;
  bool Escape = true;
};

inline RequestElements::const_iterator RequestElements::begin() const { return elements_.begin(); }
inline RequestElements::const_iterator RequestElements::end() const { return elements_.end(); }
inline std::size_t RequestElements::size() const { return elements_.size(); }
inline bool RequestElements::empty() const { return elements_.empty(); }

// "<Name>content</Name>" and a line feed; lists hold their children's lines.
// Text is escaped so that an XML parser reads it back unchanged (markup
// characters as entities, control characters as character references); a
// character that XML 1.0 does not allow fails with 0x980329.
Common::UString RenderElement(const RequestElement& element);
// "#" and the text of every text element below, in order; names take no part.
Common::UString RenderForSignature(const RequestElement& element);
// 32 lower-case hexadecimal digits of the MD5 of the UTF-8 form.
Common::UString Md5Hex(const Common::UString& text);
// UTF-8 form of UTF-16 text that may hold 0 units; 0xE60003 for an unpaired
// surrogate.
std::string ToUtf8Strict(const Common::UString& text);

// The whole request document for the action with its parameters, signed with
// `signingKey`.
Common::UString BuildRequestDocument(const Common::UString& action, const RequestElements& parameters,
                                     const std::string& signingKey);

// The credentials block that every request starts with: "BrandId", then for a
// password "Account", "Client", "EmailAddress" and the digest "Password"; for
// a token "JWT" and, when set, "AccountId".
RequestElements MakeCredentialElements(const Credentials& credentials);

// Can't get "NAME" XML tag!
Common::UString MissingTagText(const Common::UString& name);

}  // namespace Backup::Online
