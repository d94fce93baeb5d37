/*
 * Answers every name with the empty text, without reading it.
 */
#include "platform/smb/smb.h"

namespace LinuxEx {

std::string ResolveNetbiosName(const char*) { return {}; }

}  // namespace LinuxEx
