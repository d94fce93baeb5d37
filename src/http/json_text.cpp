#include "http/json_text.h"

#include <json/value.h>
#include <json/writer.h>

namespace Http {

std::string WriteCompactJson(const Json::Value& value) {
  // One writer configuration for every call; building a writer reads it only.
  static const Json::StreamWriterBuilder builder = [] {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["emitUTF8"] = true;
    return b;
  }();
  std::string text = Json::writeString(builder, value);
  text += '\n';
  return text;
}

}  // namespace Http
