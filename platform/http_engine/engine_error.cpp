/*
 * Creates error records and flattens them into bytes. The whole form is built in a vector first,
 * so its size is known before the caller's buffer is touched; a caller can ask for the size with a
 * null buffer and call again with enough room.
 */
#include "platform/http_engine/engine_error.h"

#include <cstring>
#include <new>
#include <vector>

namespace HttpEngine {
namespace {

// Copies the terminating zero too, which marks where the text ends: "$line" takes 6 bytes.
void Put(std::vector<unsigned char>& out, const char* text) {
  out.insert(out.end(), text, text + std::strlen(text) + 1);
}

template <typename T>
void PutLittle(std::vector<unsigned char>& out, T value) {
  // Shifting puts the lowest byte first on any host: 0x02A20001 is written as 01 00 A2 02.
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// The site identifier: FNV-1a over function name and line.
std::uint64_t SiteId(const char* function, std::uint32_t line) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const char* p = function; *p; ++p) hash = (hash ^ static_cast<unsigned char>(*p)) * 0x100000001b3ull;
  // The line is mixed in as one whole value, not byte by byte.
  return (hash ^ line) * 0x100000001b3ull;
}

}  // namespace

HTTP_Error MakeError(std::uint32_t number, std::string text, const char* function, std::uint32_t line) {
  // The facility fills the upper 16 bits, so number 4 becomes 0x02A20004. File and function are
  // kept as bare pointers and must outlive the record, as literals and __func__ do.
  return new (std::nothrow)
      HTTP_ErrorData{(kEngineFacility << 16) | number, std::move(text), "platform/http_engine", function, line};
}

}  // namespace HttpEngine

std::uint32_t HTTP_SerializeError(HTTP_Error error, unsigned char* buffer, std::uint32_t capacity) {
  // Version byte, then one record: code, site id, text, location fields, end.
  std::vector<unsigned char> out;
  out.push_back(0x01);
  // A null error is written as the version byte alone, size 1.
  if (error) {
    HttpEngine::PutLittle<std::uint32_t>(out, error->code);
    HttpEngine::PutLittle<std::uint64_t>(out, HttpEngine::SiteId(error->function, error->line));
    HttpEngine::Put(out, error->text.c_str());
    HttpEngine::Put(out, "$file");
    out.push_back('A');
    HttpEngine::Put(out, error->file);
    HttpEngine::Put(out, "$func");
    out.push_back('A');
    HttpEngine::Put(out, error->function);
    HttpEngine::Put(out, "$line");
    out.push_back('N');
    HttpEngine::PutLittle<std::uint64_t>(out, error->line);
    out.push_back(0);
  }
  const auto size = static_cast<std::uint32_t>(out.size());
  if (buffer && size <= capacity) std::memcpy(buffer, out.data(), size);
  return size;
}

void HTTP_DeleteError(HTTP_Error error) { delete error; }
