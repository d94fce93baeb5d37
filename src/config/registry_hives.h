// Where the registry is stored: four hives, each a fixed tree of keys whose
// leaves are configuration folders; every file of such a folder is one
// first-level key (registry_file.h).
//
//   HKEY_LOCAL_MACHINE\Software\Veltora            B
//   HKEY_LOCAL_MACHINE\Software\Policies\Veltora   B/Policies
//   HKEY_CLASSES_ROOT                              B/ClassesRoot
//   HKEY_USERS                                     B/Users
//   HKEY_CURRENT_USER                              the user's ~/.Veltora, files ".hkcu_<key>.config"
//
// B is "/etc/Veltora". The key Lumvarin under HKEY_LOCAL_MACHINE\Software\Veltora
// is the file /etc/Veltora/Lumvarin.config. Opening a folder creates it (and
// its missing parents) with mode 0700 unless the tree is read-only; key files
// are created 0600. A read-only tree never writes: it creates no folder or
// file, and a missing folder reads as an empty key.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "config/registry_item.h"
#include "config/registry_key.h"
#include "file/dir.h"

namespace Common {

inline constexpr std::uint32_t HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr std::uint32_t HKEY_CURRENT_USER = 0x80000001u;
inline constexpr std::uint32_t HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr std::uint32_t HKEY_USERS = 0x80000003u;

// A new, independent registry tree; `key` receives the hive's key.
// Fails with 0xBE0061 for another hive id.
Error OpenRegistryRoot(std::unique_ptr<RegKey>& key, std::uint32_t hive, bool readOnly);

}  // namespace Common

namespace Common::Registry {

// A node of the fixed hive tree: an inner node with children, or a leaf
// with the folder it stands for.
struct StandardTree {
  UString Name;
  std::vector<std::unique_ptr<StandardTree>> Children;
  std::unique_ptr<MountedDir> Mount;
  bool IsLeaf() const { return Mount != nullptr; }
};

// The folders of this process: the base folder B and the current user's
// folder. Computed on first use; SetRegistryFolders replaces both (tests
// point the hives at temporary folders with it).
struct RegistryFolders {
  UString base;
  UString currentUser;
};
RegistryFolders GetRegistryFolders();
void SetRegistryFolders(const RegistryFolders& folders);

// The current user's folder: the home folder (user database, else $HOME)
// followed by "/.Veltora", or B when no home folder is known.
UString ComputeCurrentUserFolder(const UString& base);

// The hive tree over the given folders.
std::unique_ptr<StandardTree> BuildStandardTree(const RegistryFolders& folders);

// Makes a tree over the file-system root `root` and the hive tree, and opens
// the hive's key. Fails with 0xBE0061 without a directory or for another id.
Error DoCreateRegistry(std::unique_ptr<RegKey>& key, std::uint32_t hive, rio_dir* root,
                       std::unique_ptr<StandardTree> tree, bool readOnly);

}  // namespace Common::Registry
