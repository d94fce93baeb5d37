// The JSON configuration file: its members are option values stored into the
// same variables map as the command line's, skipping options the command line
// already gave. Only the option parser and its tests include this header.
#pragma once

#include <string>

#include <boost/program_options/variables_map.hpp>

namespace Http::Server {

// Reads and merges the file at `path` (UTF-8). Booleans true become present
// switches, false is left out; strings and 32-bit integers are stored as they
// are; anything else fails with code 2 naming the member. A path that names
// no regular file (a FIFO would block start-up), a file that does not parse,
// or whose root is neither an object nor null, fails with code 1 naming the
// path (never the content: the file may hold secrets).
void LoadConfigFile(const std::string& path, boost::program_options::variables_map& map);

}  // namespace Http::Server
