// An archive session that opens the real one through its location only when
// an operation first needs the archive, forwards every operation to it, and
// lets go of it for good once a commit succeeded. Used by the archivers of a
// login session: open mode kOpenForWriting for the read-write archiver,
// kOpenForReading for a read archiver.
//
// Items readers it hands out keep the real session (and so the engine
// archive) alive as long as they live. Any thread may call it; forwarded
// operations run without its lock.
#pragma once

#include <memory>

#include "archive/archive_location.h"
#include "archive/archive_session.h"
#include "http/archive_logging_writer.h"
#include "http/archive_tracer.h"

namespace ArchiveServer {

// 0x2A00023 from every operation that needs the archive after a commit.
inline constexpr std::uint32_t kErrorSessionClosed = 0x2A00023;
// 0x2A00024 from the reader of the last backup of an archive without one.
inline constexpr std::uint32_t kErrorNoBackups = 0x2A00024;

std::shared_ptr<ArchiveSession> CreateDelayedArchiveSession(const Common::UString& archiveId,
                                                            const Common::UString& folder, int openMode,
                                                            std::shared_ptr<ArchiveLocation> location,
                                                            std::shared_ptr<Tracer> tracer,
                                                            const std::shared_ptr<Logging::Writer>& parentWriter);

}  // namespace ArchiveServer
