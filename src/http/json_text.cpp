#include "http/json_text.h"

#include <json/value.h>
#include <json/writer.h>

#include <memory>
#include <sstream>
#include <utility>

namespace Http {

std::string WriteCompactJson(const Json::Value& value) {
  // One writer per thread, made once: a writer keeps state while it writes,
  // so it is never shared, and making one per call costs more than writing a
  // small object.
  thread_local const std::unique_ptr<Json::StreamWriter> writer = [] {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
  }();
  std::ostringstream out;
  writer->write(value, &out);
  std::string text = std::move(out).str();
  text += '\n';
  return text;
}

}  // namespace Http
