// Data readers through which the archive writer takes a binary upload: the
// body reader serves the request body as the one binary stream of an item
// (the offset/size query values say where in the stored stream the bytes go),
// the null reader names the item's binary stream without any bytes, so that
// writing it empties the stream.
//
// The reader shares the body's bytes (copied only when the body does not hold
// them in memory); the streams and buffers read from it share them too, and
// they live until the last of them is gone.
// A reader and its streams are used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "archive/archive_scheme.h"
#include "archive/data_reader.h"
#include "http/request.h"

namespace ArchiveServer::Handlers {

inline constexpr std::uint32_t kErrorRangedBodyRead = 0x2A00003;

// No properties; one stream, the item's StreamId, with the ranges of the
// request's "offset" and "size" (none when both are absent). Its read stream
// must be asked without ranges (0x2A00003 "Backup binary with range is not
// supported" otherwise). Malformed offset or size values throw the errors of
// GetByteRangesFromRequest before anything is copied.
std::unique_ptr<DataReader> CreateBodyDataReader(Http::Request& request, const SchemeItem& item);

// No properties; the item's StreamId with no ranges and no bytes.
std::unique_ptr<DataReader> CreateNullBinaryReader(const SchemeItem& item);

}  // namespace ArchiveServer::Handlers
