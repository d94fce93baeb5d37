// The files and folders of archives are private to the account the engine
// runs as: files 0600 and folders 0700, whatever the process's umask. Every
// file and folder the engine creates is made through these functions (the
// database file through the engine's VFS, whose journal SQLite makes with the
// database file's mode).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace Kelvet {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// open(2) of `path` with `flags` (O_CLOEXEC is added). A file it opens for
// writing is given mode 0600, so that a file made under a loose umask or
// left by an older version is private once the engine writes to it (a file
// the process does not own keeps its mode). The descriptor, or -1 with errno.
int OpenPrivateFile(const std::string& path, int flags);

// Gives the file at `path`, whose status is `st`, mode 0600 by the same rule,
// for a file the engine writes to through a descriptor it already has.
void KeepFilePrivate(const std::string& path, const struct stat& st);

// Makes the folder and every missing folder above it, each 0700. 0 when the
// folder is there, otherwise the errno of the step that failed.
int CreatePrivateFolders(const std::string& path);

}  // namespace Kelvet
