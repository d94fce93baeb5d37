/*
 * Builds the XML text of one request from an action name, a sorted set of parameters and a signing
 * key. BuildRequestDocument walks the same set twice: RenderForSignature collects the raw values
 * for the MD5 signature, and RenderElement writes them as escaped XML. Both walks follow the order
 * that RequestElements::Insert keeps, so the signature and the document agree on the order of the
 * values. Text that has no valid UTF-8 or XML form ends the build with a thrown Common::Error.
 */
#include "online/request_document.h"

#include <algorithm>
#include <array>
#include <string>

#include "common/code_page.h"
#include "common/error.h"
#include "common/md5.h"
#include "common/utf8.h"
#include "online/account_errors.h"

namespace Backup::Online {
namespace {

// The document is built as UTF-16 although this declaration names UTF-8, so the finished text must
// be converted to UTF-8 before it is sent or parsed.
constexpr char16_t kPrologue[] =
    u"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE RequestRPC>\n<RequestRPC version=\"3.0\">\n";
constexpr char16_t kDocumentEnd[] = u"</RequestRPC>\n";
constexpr char16_t kSeparator[] = u"#";
constexpr char16_t kBrandId[] = u"1";
constexpr char16_t kClient[] = u"FNW11 Agent";

// When lowering fails, the name is compared as it stands, so a comparison has a result in that
// case too.
Common::UString Lowered(const Common::UString& name) {
  Common::UString lowered = name;
  if (!Common::ToLowerInPlace(lowered)) return name;
  return lowered;
}

// Whether XML 1.0 allows the UTF-16 unit in a document, literally or as a
// reference (surrogates are checked in pairs by ToUtf8Strict).
bool AllowedInXml(char16_t c) {
  return c == u'\t' || c == u'\n' || c == u'\r' || (c >= 0x20 && c != 0xFFFE && c != 0xFFFF);
}

// A control character (C0, DEL and C1).
bool IsControl(char16_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Element content that an XML parser gives back exactly as written: the
// markup characters as entities, and every control character as a character
// reference, since a parser turns a raw CR (and CR LF) into LF. A character
// that XML 1.0 does not allow at all fails the document rather than making
// one the service cannot parse.
Common::UString EscapeXml(const Common::UString& text) {
  Common::UString escaped;
  escaped.reserve(text.size());
  for (char16_t c : text) {
    // Tested before the switch, so that a character such as 0 throws here and is not written as
    // "&#0;", which an XML parser rejects.
    if (!AllowedInXml(c)) {
      Common::ThrowError(Common::Error(
          kErrorXmlFormat, u"The text holds a character that an XML document cannot carry.", ERROR_LOCATION));
    }
    switch (c) {
      case u'&': escaped += u"&amp;"; break;
      case u'<': escaped += u"&lt;"; break;
      case u'>': escaped += u"&gt;"; break;
      default:
        if (IsControl(c)) {
          // The reference is decimal: CR (0x0D) becomes "&#13;" and DEL (0x7F) becomes "&#127;".
          escaped += u"&#" + Common::AsciiToWide(std::to_string(static_cast<unsigned>(c))) + u";";
        } else {
          // Quotation marks also pass unchanged, which holds for element content; this function is
          // not enough for attribute values.
          escaped += c;
        }
    }
  }
  return escaped;
}

}  // namespace

bool ElementNameLess(const Common::UString& a, const Common::UString& b) {
  const Common::UString la = Lowered(a);
  const Common::UString lb = Lowered(b);
  // A name that is the beginning of another sorts first, so "Subaccount" comes before
  // "Subaccounts".
  return std::lexicographical_compare(la.begin(), la.end(), lb.begin(), lb.end(), [](char16_t x, char16_t y) {
    return static_cast<std::uint16_t>(x) < static_cast<std::uint16_t>(y);
  });
}

bool RequestElements::Insert(const RequestElement& element) {
  auto at = std::lower_bound(
      elements_.begin(), elements_.end(), element.Name,
      [](const RequestElement& e, const Common::UString& name) { return ElementNameLess(e.Name, name); });
  // lower_bound stops at the first element not less than the new name. If the new name is not less
  // than that element either, the two are equal but for case, as with "ACCOUNT" and "account", and
  // the earlier element stays.
  if (at != elements_.end() && !ElementNameLess(element.Name, at->Name)) return false;
  elements_.insert(at, element);
  return true;
}

RequestElement::RequestElement(Common::UString name, Common::UString text)
    : Name(std::move(name)), TextValue(std::move(text)) {}

// Child stays null here, and neither constructor yields the Single kind: code that wants it must
// set Kind and Child itself.
RequestElement::RequestElement(Common::UString name, const RequestElements& children)
    : Name(std::move(name)), Children(children), Kind(List) {}

std::string ToUtf8Strict(const Common::UString& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // The length test comes before the reads of the next unit, so a high surrogate at the very end
    // of the text falls to the error branch.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      // Each half carries 10 bits. For D83D DE00, 0x3D shifted left by 10 is 0xF400, plus 0x200 is
      // 0xF600, plus 0x10000 gives U+1F600. The extra step of `i` then passes over the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      Common::ThrowError(
          Common::Error(kErrorUtf16ToUtf8, u"Failed to convert text from UTF-16 to UTF-8.", ERROR_LOCATION));
    }
    Common::AppendUtf8CodePoint(out, c);
  }
  return out;
}

Common::UString RenderElement(const RequestElement& element) {
  // The name is written without escaping, so it must already be a valid XML element name.
  Common::UString out = u"<" + element.Name + u">";
  switch (element.Kind) {
    case RequestElement::Text:
      // Validates the text as the wire's UTF-8 needs it.
      if (element.Escape) static_cast<void>(ToUtf8Strict(element.TextValue));
      // With Escape off the text goes in verbatim, which is how markup that is already rendered
      // gets embedded.
      out += element.Escape ? EscapeXml(element.TextValue) : element.TextValue;
      break;
    case RequestElement::Single:
      // A Single element without a child is written as an empty element, and it adds nothing to
      // the signed text.
      if (element.Child) out += RenderElement(*element.Child);
      break;
    case RequestElement::List:
      for (const RequestElement& child : element.Children) out += RenderElement(child);
      break;
  }
  out += u"</" + element.Name + u">\n";
  return out;
}

Common::UString RenderForSignature(const RequestElement& element) {
  switch (element.Kind) {
    // Takes the text before escaping, since the receiver signs what its parser gives back. An
    // empty text still adds its "#", so the number of values shows in the signature.
    case RequestElement::Text: return kSeparator + element.TextValue;
    case RequestElement::Single: return element.Child ? RenderForSignature(*element.Child) : Common::UString();
    case RequestElement::List: {
      Common::UString out;
      for (const RequestElement& child : element.Children) out += RenderForSignature(child);
      return out;
    }
  }
  return Common::UString();
}

Common::UString Md5Hex(const Common::UString& text) {
  const std::string bytes = ToUtf8Strict(text);
  Common::Md5 md5;
  md5.Update(bytes.data(), bytes.size());
  const std::array<std::uint8_t, 16> digest = md5.Finish();
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  Common::UString hex;
  for (std::uint8_t b : digest) {
    // The high half of each byte goes first, so 0x8F gives "8f".
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xF];
  }
  return hex;
}

Common::UString BuildRequestDocument(const Common::UString& action, const RequestElements& parameters,
                                     const std::string& signingKey) {
  Common::UString document = kPrologue;
  document += RenderElement(RequestElement(u"Action", action));

  // For key "K", action "Act" and the values "1" and "x", the signed text is "K#Act#1#x". The "#"
  // before the action is added here; the others come from RenderForSignature.
  Common::UString signed_text = Common::AsciiToWide(signingKey) + kSeparator + action;
  for (const RequestElement& parameter : parameters) signed_text += RenderForSignature(parameter);
  document += RenderElement(RequestElement(u"Sign", Md5Hex(signed_text)));

  Common::UString data;
  for (const RequestElement& parameter : parameters) data += RenderElement(parameter);
  RequestElement dataElement(u"Data", data);
  // The parameters were escaped one by one above. Escaping the joined text again would turn
  // "&amp;" into "&amp;amp;" and the element tags into plain text.
  dataElement.Escape = false;
  document += RenderElement(dataElement);
  document += kDocumentEnd;
  return document;
}

// The order of the Insert calls has no effect on the document, because the set sorts by name.
// Callers may add their own parameters to the result afterwards.
RequestElements MakeCredentialElements(const Credentials& credentials) {
  RequestElements elements;
  elements.Insert(RequestElement(u"BrandId", kBrandId));
  if (credentials.Kind == Credentials::Form::Password) {
    elements.Insert(RequestElement(u"Client", kClient));
    elements.Insert(RequestElement(u"EmailAddress", credentials.Login));
    elements.Insert(RequestElement(u"Account", credentials.Login));
    // The password enters the set as its MD5 digest, so both the signature and the document carry
    // the digest and not the typed text.
    elements.Insert(RequestElement(u"Password", Md5Hex(credentials.Password)));
  } else {
    if (!credentials.AccountId.empty()) elements.Insert(RequestElement(u"AccountId", credentials.AccountId));
    elements.Insert(RequestElement(u"JWT", credentials.Token));
  }
  return elements;
}

Common::UString MissingTagText(const Common::UString& name) { return u"Can't get \"" + name + u"\" XML tag!"; }

}  // namespace Backup::Online
