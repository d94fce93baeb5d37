// A location that passes every call to another one: tests derive from it and
// override only the calls they watch or change.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "archive/archive_location.h"

namespace ArchiveServer::Testing {

class ForwardingLocation : public ArchiveLocation {
 public:
  explicit ForwardingLocation(std::shared_ptr<ArchiveLocation> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<ArchiveSession> Open(const Common::UString& name, const Common::UString& folder,
                                       int writeFlag) override {
    return inner_->Open(name, folder, writeFlag);
  }
  void ListArchives(const Common::UString& folder, std::vector<Common::UString>& names) override {
    inner_->ListArchives(folder, names);
  }
  void DeleteArchive(const Common::UString& folder, const Common::UString& name) override {
    inner_->DeleteArchive(folder, name);
  }
  bool ArchiveExists(const Common::UString& folder, const Common::UString& name) override {
    return inner_->ArchiveExists(folder, name);
  }

 protected:
  const std::shared_ptr<ArchiveLocation> inner_;
};

}  // namespace ArchiveServer::Testing
