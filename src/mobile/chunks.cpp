/*
 * Turns "offset" and "size" query values into a stream range and, the other way round, gives chunk
 * entries links with such a query. BuildChunkList makes entries from a stored binary's size and
 * passes each through ApplyChunkBodyLinks, so built and stored chunks get their links by the same
 * code and the same checks.
 */
#include "mobile/chunks.h"

#include <json/value.h>

#include <algorithm>
#include <string>

#include "archive/archived_objects.h"
#include "common/error.h"
#include "common/text_format.h"
#include "common/text_parse.h"
#include "http/json_type_error.h"
#include "http/request_handler_utils.h"

namespace ArchiveServer::Handlers {

namespace {

constexpr char kOffsetKey[] = "offset";
constexpr char kSizeKey[] = "size";

// The member as jsoncpp's asUInt64 reads it, with every value that would not
// convert refused as a type error instead of the library's own exception.
std::uint64_t ChunkNumber(const Json::Value& data, const char* name) {
  // Data that is no object counts as having no members, so an array ends up with size 0 and is
  // refused for that.
  const Json::Value& member = data.isObject() ? data[name] : Json::Value::nullSingleton();
  if (member.isNull()) return 0;
  if (member.isBool()) return member.asBool() ? 1 : 0;
  if (member.isUInt64()) return member.asUInt64();
  // Reals from 0 up to below 2^64 are cut to their integral part.
  if (member.isDouble() && member.asDouble() >= 0 && member.asDouble() < 18446744073709551616.0) {
    // The upper bound is 2^64, which a double holds exactly, so the cast cannot overflow: 2.9
    // gives 2. jsoncpp's isDouble also accepts integers, but -1 fails the lower bound and reaches
    // the throw.
    return static_cast<std::uint64_t>(member.asDouble());
  }
  throw Http::MakeJsonTypeError(ERROR_LOCATION_AT("ApplyChunkBodyLinks", __LINE__), member.type(), Json::uintValue);
}

}  // namespace

void GetByteRangesFromRequest(const Http::UriQuery& query, StreamRanges& ranges) {
  const std::string offsetText = Http::GetQueryParameter(query, kOffsetKey);
  const std::string sizeText = Http::GetQueryParameter(query, kSizeKey);
  if (offsetText.empty() && sizeText.empty()) return;
  StreamRange range;
  if (!offsetText.empty() && !Common::ParseUInt64(range.offset, offsetText.c_str(), 10)) {
    throw Common::Error(kErrorInvalidRangeQuery, "Invalid 'offset' query value",
                        ERROR_LOCATION_AT("GetByteRangesFromRequest", __LINE__));
  }
  if (!sizeText.empty() && !Common::ParseUInt64(range.length, sizeText.c_str(), 10)) {
    throw Common::Error(kErrorInvalidRangeQuery, "Invalid 'size' query value",
                        ERROR_LOCATION_AT("GetByteRangesFromRequest", __LINE__));
  }
  // An absent value keeps the default of StreamRange, so "?size=10" gives {0, 10}.
  ranges.assign(1, range);
}

void ApplyChunkBodyLinks(Http::Hypermedia::Resource& entry, const SchemeItem& item) {
  const std::uint64_t offset = ChunkNumber(entry.data, kOffsetKey);
  const std::uint64_t size = ChunkNumber(entry.data, kSizeKey);
  // Also ends BuildChunkList for a chunkSize of 0, whose loop would otherwise never advance.
  if (size == 0) {
    throw Common::Error(kErrorInvalidChunk, "Chunk has empty size", ERROR_LOCATION_AT("ApplyChunkBodyLinks", __LINE__));
  }
  const std::string query = Common::FormatPlaceholders(
      "/?{0}={1}&{2}={3}", {kOffsetKey, std::to_string(offset), kSizeKey, std::to_string(size)});
  entry.AddLink("body", item.BinaryLink + query);
}

void ApplyChunkBodyLinks(std::vector<Http::Hypermedia::Resource>& entries, const SchemeItem& item) {
  for (Http::Hypermedia::Resource& entry : entries) ApplyChunkBodyLinks(entry, item);
}

void BuildChunkList(const std::shared_ptr<ReadArchiver>& archiver, const SchemeItem& item, std::int64_t slice,
                    bool showDeleted, std::uint64_t chunkSize, std::vector<Http::Hypermedia::Resource>& entries) {
  std::shared_ptr<ItemsReader> holder;
  std::unique_ptr<InputStream> stream =
      Scheme::OpenBinaryStream(*archiver, item, static_cast<std::uint64_t>(slice), StreamRanges(), holder, showDeleted);
  // Only the size is needed, so the stream is released before the entries are built. No stream
  // counts as an empty binary.
  const std::uint64_t total = stream ? stream->GetSize() : 0;
  stream.reset();
  for (std::uint64_t position = 0; position < total;) {
    // Subtracting cannot wrap because position is below total. 2621440 bytes cut by 1048576 give
    // two full pieces and one of 524288.
    const std::uint64_t length = std::min(chunkSize, total - position);
    Http::Hypermedia::Resource entry;
    entry.data["id"] = Json::UInt64(position);
    entry.data[kOffsetKey] = Json::UInt64(position);
    entry.data[kSizeKey] = Json::UInt64(length);
    ApplyChunkBodyLinks(entry, item);
    entries.push_back(std::move(entry));
    position += length;
  }
}

}  // namespace ArchiveServer::Handlers
