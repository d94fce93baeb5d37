// JSON texts: the reading of requests' documents and stored objects, and the
// compact text form of JSON answers and reports.
//
// Reading gives what JSON's own reader gives with its default settings:
// comments are allowed and kept on the values, any value may be the root, and
// what follows it is ignored.
//
// The compact form: no blanks between tokens, object members in byte-wise
// ascending order of their names, one line feed at the end. Texts are
// written byte for byte (only quotes, backslashes and control characters are
// escaped), so 8-bit texts narrowed from UTF-16 keep their bytes. The text is
// the one JSON's own writer gives with those settings, byte for byte (the
// archive stores objects' properties in it); it is written straight into the
// string, and by that writer only for a value that carries comments from a
// parse.
#pragma once

#include <string>
#include <string_view>

namespace Json {
class Value;
}

namespace Http {

// Parses `text` into `value`. False for a text that is no JSON, one nested
// beyond the reader's depth limit among them; `value` then holds what was
// read up to the fault.
[[nodiscard]] bool ParseJson(std::string_view text, Json::Value& value);

std::string WriteCompactJson(const Json::Value& value);

// The compact form of the data API's answers: as WriteCompactJson, with every
// character beyond ASCII escaped ("\u00e9"; a character beyond 16 bits as its
// UTF-16 pair) as JSON's own writer escapes it by default.
std::string WriteCompactEscapedJson(const Json::Value& value);

}  // namespace Http
