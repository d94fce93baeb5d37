// Whole-file reads and folder creation for the phone's files. Each
// throws std::runtime_error naming the path on failure.
#pragma once

#include <string>

namespace PhoneJourney {

[[nodiscard]] std::string ReadFile(const std::string& path);
// Creates `path` and its missing parents.
void MakeFolders(const std::string& path);

}  // namespace PhoneJourney
