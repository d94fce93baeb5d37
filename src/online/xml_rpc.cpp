/*
 * Converts Value trees to XML-RPC documents and back. Encoding walks a Value recursively and hangs
 * tags below a root, which is then saved as text; decoding loads the text into a tag tree, checks
 * the envelope and rebuilds the Value recursively. OnlyChild and TextOf guard the document's
 * structure and Expect guards the type of a value being read, and their failures end in Fail with
 * the same error code. Base64 stays text inside a Value and is converted only by Base64Bytes and
 * AsBase64Bytes.
 */
#include "online/xml_rpc.h"

#include <charconv>
#include <memory>

#include "common/base64.h"
#include "common/utf8.h"
#include "config/xml_reader.h"
#include "config/xml_writer.h"
#include "file/memory_file.h"

namespace XmlRpc {
namespace {

// Being noreturn, it lets DecodeValue and Member end in a call to it without a return statement
// behind.
[[noreturn]] void Fail(const std::string& text, Common::ErrorLocation location) {
  Common::ThrowError(Common::Error(kErrorRpcCall, text, location));
}

const char* TypeName(Value::Type type) {
  switch (type) {
    case Value::Type::String: return "string";
    case Value::Type::Int: return "int";
    case Value::Type::Base64: return "base64";
    case Value::Type::Struct: return "struct";
  }
  return "?";
}

void Expect(const Value& value, Value::Type type) {
  if (value.GetType() != type) {
    Fail(std::string("XML-RPC value of type ") + TypeName(value.GetType()) + " where " + TypeName(type) +
             " was expected.",
         ERROR_LOCATION);
  }
}

// Returns the new tag so that the caller can hang further tags below it. The text goes into
// Text[0], the slot TextOf reads when decoding.
XmlTag* AddChild(XmlTag* parent, const char* name, const std::string& text = std::string()) {
  auto* child = new XmlTag(name);
  if (!text.empty()) child->Text[0] = Common::ConvertFromUtf8(text);
  AppendXmlChild(parent, child);
  return child;
}

// Adds the <value> element itself, so the parent must be the element around it: <param> for a
// parameter, <member> inside a struct. Struct members are written in vector order, and repeated
// names are not merged.
void EncodeValue(XmlTag* parent, const Value& value) {
  XmlTag* tag = AddChild(parent, "value");
  switch (value.GetType()) {
    case Value::Type::String: AddChild(tag, "string", value.AsString()); break;
    case Value::Type::Int: AddChild(tag, "int", std::to_string(value.AsInt())); break;
    case Value::Type::Base64: AddChild(tag, "base64", value.AsBase64Text()); break;
    case Value::Type::Struct: {
      XmlTag* structure = AddChild(tag, "struct");
      for (const auto& [name, member] : value.AsStruct()) {
        XmlTag* entry = AddChild(structure, "member");
        AddChild(entry, "name", name);
        EncodeValue(entry, member);
      }
      break;
    }
  }
}

// The one child element of `tag`, failing when there is none or more.
const XmlTag* OnlyChild(const XmlTag* tag, const char* name) {
  // A null name accepts a child of any name, for callers that go on to choose by the name
  // themselves.
  if (tag->Children.size() != 1 || (name && tag->Children[0]->Name != name)) {
    Fail("Malformed XML-RPC response: unexpected content of <" + tag->Name + ">.", ERROR_LOCATION);
  }
  return tag->Children[0];
}

std::string TextOf(const XmlTag* tag) {
  // Refusing nested elements keeps their content from being dropped silently where plain text is
  // expected.
  if (!tag->Children.empty()) Fail("Malformed XML-RPC response: <" + tag->Name + "> holds elements.", ERROR_LOCATION);
  return Common::ConvertToUtf8(tag->Text[0]);
}

Value DecodeValue(const XmlTag* tag) {
  if (tag->Name != "value") Fail("Malformed XML-RPC response: <value> expected.", ERROR_LOCATION);
  // An empty <value/> also ends here and gives an empty string.
  if (tag->Children.empty()) return Value::String(TextOf(tag));  // untyped string
  const XmlTag* typed = OnlyChild(tag, nullptr);
  const std::string& type = typed->Name;
  if (type == "string") return Value::String(TextOf(typed));
  if (type == "base64") return Value::Base64Text(TextOf(typed));
  if (type == "int" || type == "i4") {
    const std::string text = TextOf(typed);
    std::int32_t number = 0;
    // std::from_chars takes a minus sign but no plus sign, so a leading plus is stepped over: "+5"
    // gives 5. A lone "+" is left in place and fails as no number.
    const char* begin = text.data() + (text.size() > 1 && text[0] == '+' ? 1 : 0);
    auto [end, error] = std::from_chars(begin, text.data() + text.size(), number);
    // The end must be reached, which refuses "12x"; numbers beyond 32 bits come back as an error
    // from std::from_chars.
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
      Fail("Malformed XML-RPC integer.", ERROR_LOCATION);
    }
    return Value::Int(number);
  }
  if (type == "struct") {
    Value::Members members;
    for (const XmlTag* member : typed->Children) {
      const XmlTag* name = FindXmlChild(member, "name");
      const XmlTag* value = FindXmlChild(member, "value");
      // The children are looked up by name, so <name> and <value> may come in either order.
      // Exactly two children with both names found rules out extras and repeats.
      if (member->Name != "member" || member->Children.size() != 2 || !name || !value) {
        Fail("Malformed XML-RPC struct member.", ERROR_LOCATION);
      }
      members.emplace_back(TextOf(name), DecodeValue(value));
    }
    return Value::Struct(std::move(members));
  }
  Fail("Unsupported XML-RPC value type <" + type + ">.", ERROR_LOCATION);
}

}  // namespace

Value Value::String(std::string utf8) {
  Value v;
  v.type_ = Type::String;
  v.text_ = std::move(utf8);
  return v;
}

Value Value::Int(std::int32_t number) {
  Value v;
  v.type_ = Type::Int;
  v.number_ = number;
  return v;
}

Value Value::Base64Text(std::string text) {
  Value v;
  v.type_ = Type::Base64;
  v.text_ = std::move(text);
  return v;
}

Value Value::Base64Bytes(const std::vector<std::uint8_t>& bytes) {
  // Four characters for every three bytes begun: 4 bytes give 4 * ((4 + 2) / 3) = 8 characters.
  // The resize below cuts the buffer to what was really written.
  Common::UString wide(4 * ((bytes.size() + 2) / 3), u'\0');
  Common::UChar* end =
      Common::EncodeBase64(wide.data(), bytes.data(), bytes.data() + bytes.size(), Common::kBase64Alphabet, true);
  wide.resize(static_cast<std::size_t>(end - wide.data()));
  return Base64Text(Common::WideToAscii(wide));
}

Value Value::Struct(Members members) {
  Value v;
  v.type_ = Type::Struct;
  v.members_ = std::move(members);
  return v;
}

const std::string& Value::AsString() const {
  Expect(*this, Type::String);
  return text_;
}

std::int32_t Value::AsInt() const {
  Expect(*this, Type::Int);
  return number_;
}

const std::string& Value::AsBase64Text() const {
  Expect(*this, Type::Base64);
  return text_;
}

std::vector<std::uint8_t> Value::AsBase64Bytes() const {
  Expect(*this, Type::Base64);
  // An upper bound with three bytes to spare: 8 characters give 3 * (11 / 4) + 3 = 9, later cut to
  // the decoded length. The spare bytes also give empty text a real buffer, so that a null end can
  // only mean malformed text.
  std::vector<std::uint8_t> bytes(3 * ((text_.size() + 3) / 4) + 3);
  std::uint8_t* end =
      Common::DecodeBase64(bytes.data(), text_.data(), text_.data() + text_.size(), Common::kBase64DecodeTable, false);
  if (!end) Fail("Malformed XML-RPC base64 value.", ERROR_LOCATION);
  bytes.resize(static_cast<std::size_t>(end - bytes.data()));
  return bytes;
}

const Value::Members& Value::AsStruct() const {
  Expect(*this, Type::Struct);
  return members_;
}

// Searches in order, so the first of several members with the same name wins. The reference points
// into this Value and is valid only as long as its members are.
const Value& Value::Member(std::string_view name) const {
  for (const auto& [key, value] : AsStruct()) {
    if (key == name) return value;
  }
  Fail("The XML-RPC struct has no member \"" + std::string(name) + "\".", ERROR_LOCATION);
}

std::string EncodeMethodCall(const MethodCall& call) {
  XmlTag root("methodCall");
  AddChild(&root, "methodName", call.method);
  XmlTag* params = AddChild(&root, "params");
  // Each parameter gets a <param> of its own; a call without parameters still carries an empty
  // <params>.
  for (const Value& value : call.params) EncodeValue(AddChild(params, "param"), value);
  return SaveXmlToString(&root, 0);
}

MethodResponse DecodeMethodResponse(std::string_view document, std::uint64_t maxBytes) {
  std::unique_ptr<Common::MemoryFile> file = Common::CreateMemoryFile();
  std::size_t written = 0;
  file->Write(document.data(), document.size(), written);
  // Writing leaves the position behind the last byte, so the file is rewound for LoadXml to read
  // from the start.
  file->Rewind();
  XmlTagPtr tree;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  XmlReadLimits limits;
  limits.maxBytes = maxBytes;
  limits.allowBinary = false;
  // The file's error state is tested first: after a failed write nothing is parsed, and the
  // message shows line and column as 0.
  if (file->HasError() || !LoadXml(tree, *file, line, column, limits) || !tree) {
    Fail("Malformed XML-RPC response (line " + std::to_string(line) + ", column " + std::to_string(column) + ").",
         ERROR_LOCATION);
  }
  if (tree->Name != "methodResponse") Fail("Malformed XML-RPC response: <methodResponse> expected.", ERROR_LOCATION);
  const XmlTag* body = OnlyChild(tree.get(), nullptr);
  MethodResponse response;
  // A fault is returned like a normal result, not thrown, so callers must test the flag before
  // using the value.
  if (body->Name == "fault") {
    response.fault = true;
    response.value = DecodeValue(OnlyChild(body, "value"));
  } else if (body->Name == "params") {
    // Exactly one <param> with exactly one <value> is accepted; an empty <params> fails in
    // OnlyChild.
    response.value = DecodeValue(OnlyChild(OnlyChild(body, "param"), "value"));
  } else {
    Fail("Malformed XML-RPC response: <params> or <fault> expected.", ERROR_LOCATION);
  }
  return response;
}

}  // namespace XmlRpc
