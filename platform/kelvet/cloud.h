// The cloud storage behind remote_ar_io_open_tevlr_dir. A store maps a storage
// address and a directory path to a folder the engine works in; the only store
// here keeps the cloud's directories in a local folder (for tests), until the
// cloud client is built.
#pragma once

#include <memory>
#include <string>

namespace Kelvet {

class CloudStore {
 public:
  virtual ~CloudStore() = default;
  // The local folder of path at the storage host; 0 or an AR_ERR_* status.
  virtual int ResolveDirectory(const std::string& host, const std::string& path, std::string* folder) = 0;
};

// Installs the store every cloud client uses (null: none, cloud directories
// then fail with AR_ERR_IO).
void SetCloudStore(std::shared_ptr<CloudStore> store);

// A store keeping "<root>/<host>/<path>"; paths with "." or ".." segments are
// refused.
std::shared_ptr<CloudStore> MakeLocalCloudStore(const std::string& root);

}  // namespace Kelvet
