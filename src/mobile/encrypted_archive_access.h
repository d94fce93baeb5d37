// The outcome of a session operation that uses an encrypted archive's
// password (creating the archive, adding a password, unlocking it), and the
// one place where handlers turn an unsuccessful outcome into the answer:
//   Success          nothing is answered; the handler goes on;
//   NotEncrypted     422 with the error 0x2A00003 "Archive is not encrypted.",
//                    which is also traced on the request's tracer (level 4);
//   PasswordRefused  403 {"archiveID":<id>,"domain":"access",
//                    "reason":"ArchiveEncrypted"}, not traced.
// An answer replaces (and destroys) whatever response the slot held.
#pragma once

#include <memory>
#include <string>

namespace ArchiveServer {
class Tracer;
}

namespace Http {

class Response;

enum class EncryptedArchiveAccessResult : int {
  Success = 0,
  NotEncrypted = 1,
  PasswordRefused = 2,
};

// True when an answer was put into `response` and the handler must stop and
// send it. Only allocation failure escapes.
bool HandleEncryptedArchiveAccessResult(EncryptedArchiveAccessResult result, const std::string& archiveId,
                                        ArchiveServer::Tracer& tracer, std::unique_ptr<Response>& response);

}  // namespace Http
