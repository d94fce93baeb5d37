// The SMB support library's NetBIOS name resolution. This stand-in knows no
// NetBIOS names: every look-up finds nothing.
#pragma once

#include <string>

namespace LinuxEx {

// The dotted IPv4 address of a NetBIOS name, or the empty text when the name
// is not known.
std::string ResolveNetbiosName(const char* name);

}  // namespace LinuxEx
