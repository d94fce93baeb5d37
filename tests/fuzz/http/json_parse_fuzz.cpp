// JSON texts from outside (request bodies) and stored objects: the server's
// reader against a fresh reader of the library with its default settings.
// Aborts when the two differ in verdict, value or comments.
#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "http/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Json::Value want;
  bool parsed = false;
  try {
    const std::unique_ptr<Json::CharReader> fresh(Json::CharReaderBuilder().newCharReader());
    parsed = fresh->parse(text.data(), text.data() + text.size(), &want, nullptr);
  } catch (const std::exception&) {
    parsed = false;
  }
  Json::Value got;
  if (Http::ParseJson(text, got) != parsed) std::abort();
  if (got.type() != want.type() || !(got == want)) std::abort();
  const Json::StreamWriterBuilder styled;
  if (Json::writeString(styled, got) != Json::writeString(styled, want)) std::abort();
  return 0;
}
