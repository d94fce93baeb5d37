/*
 * Builds the archiver for reading: the base class forwards the reads to the session, and this
 * class adds a log child and a content memo.
 */
#include "archive/read_archiver.h"

#include <utility>

#include "archive/session_read_forwarder.h"

namespace ArchiveServer {
namespace {

class ReadArchiverImpl final : public SessionReadForwarder<ReadArchiver> {
 public:
  // The child is named by the object's address, which pairs its two log lines.
  ReadArchiverImpl(std::shared_ptr<ArchiveSession> session, const std::shared_ptr<Logging::Writer>& writer)
      : SessionReadForwarder(std::move(session)),
        log_(writer->CreateChild(Logging::MakeMessage("ReadArchiver @{}", static_cast<const void*>(this)))) {
    Logging::WriteText(*log_, 0, "Created.");
  }
  ~ReadArchiverImpl() override { Logging::WriteText(*log_, 0, "Destroyed."); }

  // Points into this object: not to be used after the archiver is gone.
  ContentMemo* GetContentMemo() override { return &memo_; }

 private:
  std::shared_ptr<Logging::Writer> log_;
  ContentMemo memo_;
};

}  // namespace

std::shared_ptr<ReadArchiver> CreateReadArchiver(std::shared_ptr<ArchiveSession> session,
                                                 const std::shared_ptr<Logging::Writer>& writer) {
  return std::make_shared<ReadArchiverImpl>(std::move(session), writer);
}

}  // namespace ArchiveServer
