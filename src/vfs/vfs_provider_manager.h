// The process-wide table of VFS providers, keyed by their root URI texts.
//
// Start-up fills it once: CreateVfsProvidersRepo, AddOSFilesProvider on that
// repository, then SetProvider; afterwards GetProvider opens the VFS that an
// "avfs:" URI names ("avfs:<provider path>?<location>"). The table is safe
// for use from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "vfs/vfs.h"

namespace FileManagement {

struct VfsProviderEntry {
  std::shared_ptr<VFSProvider> Provider;
  // Stored and copied with the provider; 1 for the OS-files provider.
  std::uint32_t Tag = 0;
};

// The providers that start-up hands to SetProvider, in insertion order.
class VfsProvidersRepo {
 public:
  VfsProvidersRepo() = default;
  VfsProvidersRepo(const VfsProvidersRepo&) = delete;
  VfsProvidersRepo& operator=(const VfsProvidersRepo&) = delete;
  // Appends the entry with its provider wrapped in a forwarding provider that
  // maps "avfs:" URIs to locations.
  virtual void Add(const VfsProviderEntry& entry) = 0;
  virtual std::vector<VfsProviderEntry> GetAll() = 0;
  // Appends the entries as they are, without wrapping.
  virtual void AddRange(const std::vector<VfsProviderEntry>& entries) = 0;
  virtual ~VfsProvidersRepo() = default;
};

std::shared_ptr<VfsProvidersRepo> CreateVfsProvidersRepo();

// Adds the provider of the machine's own files, "avfs:/localos", tag 1.
void AddOSFilesProvider(VfsProvidersRepo& repo);

// Installs every entry of the repository under its root URI text; a later
// entry replaces an earlier one of the same text. A root text that does not
// begin with "avfs:" throws 0x920014 (field "scheme"); the entries before it
// stay installed.
void SetProvider(VfsProvidersRepo& repo);

// The VFS that an "avfs:" URI names: the provider registered as "avfs:" plus
// the URI's path opens the URI's query as its location. Another scheme or an
// unregistered path throws 0x920014 (field "scheme": the URI); URI errors
// pass through.
std::unique_ptr<VFS> GetProvider(const Common::UString& uri);

// True when the scheme is exactly "avfs".
bool IsAvfs(const Common::UriParts& parts);

}  // namespace FileManagement
