#include "mobile/archive_handler_utils.h"

#include "http/archive_tracer.h"
#include "http/body.h"
#include "http/error_response.h"

namespace Http {

bool IsValidArchiveId(const std::string& id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

bool IsValidNewArchiveName(const std::string& name) {
  return IsValidArchiveId(name) && name.find('.') == std::string::npos;
}

bool IsValidArchiveFolder(const std::string& folder) { return folder.empty() || IsValidArchiveId(folder); }

std::unique_ptr<Response> MakeInvalidArchiveIdResponse(ArchiveServer::Tracer& tracer,
                                                       const Common::ErrorLocation& location) {
  const Common::Error error(kErrorInvalidArchiveId, "Invalid archive ID.", location);
  tracer.TraceError(4, error, nullptr);
  return MakeErrorResponse(400, error);
}

std::unique_ptr<Response> MakeBadRequestResponse(const char* text, ArchiveServer::Tracer& tracer,
                                                 const Common::ErrorLocation& location) {
  const Common::Error error(kErrorInvalidBody, text, location);
  tracer.TraceError(4, error, nullptr);
  return MakeErrorResponse(400, error);
}

std::uint64_t GetBodySize(Request& request) {
  Body* body = request.GetBody();
  return body ? body->GetSize() : 0;
}

}  // namespace Http
