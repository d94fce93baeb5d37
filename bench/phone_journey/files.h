// Whole-file reads and writes and folder creation for the phone's files. Each
// throws std::runtime_error naming the path on failure.
#pragma once

#include <string>

namespace PhoneJourney {

[[nodiscard]] std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Creates `path` and its missing parents.
void MakeFolders(const std::string& path);

}  // namespace PhoneJourney
