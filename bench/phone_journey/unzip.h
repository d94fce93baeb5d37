// Unpacks a ZIP file of stored entries (the server's downloads), as the Python
// side does with zipfile: the central directory is read from the end of the
// file (ZIP64 end record, locator and extra fields where present), and each
// entry's bytes are copied into `folder`/NAME, where NAME is the entry's name
// with "~" appended while an earlier entry took it. Each entry's CRC-32 is
// checked against the directory's. Any malformed record, unsupported method,
// name leaving the folder or CRC mismatch throws std::runtime_error.
#pragma once

#include <string>

namespace PhoneJourney {

void Unzip(const std::string& zipPath, const std::string& folder);

// Creates `path` and its missing parents; throws on failure.
void MakeFolders(const std::string& path);

}  // namespace PhoneJourney
