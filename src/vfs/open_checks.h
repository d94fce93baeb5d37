// The checks made after every open in the VFS code: a file-library open
// returns an object or none and keeps its failure as a last error, either in
// the object or in the directory that made it; these turn that into a thrown
// Common::Error.
#pragma once

#include "common/error.h"
#include "file/file.h"

namespace FileManagement {

// No object: a new 0x40007 "Error occurred while opening the file.". A good
// object: success. A bad object: its last error, moved out.
Common::Error GetError(file_object* object);

// Throws the failure of an open: the object's own error when it came back,
// else the creator's error, else 0x40007 when neither holds one.
void ThrowIfError(file_object* object, file_object& creator);

}  // namespace FileManagement
