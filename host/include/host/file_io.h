// Whole-buffer writes and directory creation on this machine.
#pragma once

#include <cstddef>
#include <string>

namespace host {

// Writes all size bytes, going on after interrupted and partial writes. False on
// failure, with errno saying why.
bool writeAll(int fd, const void* data, size_t size);

// Creates a host directory and the ones above it (mode 0755); directories that exist
// or cannot be made are passed over.
void makeDirs(const std::string& dir);

}  // namespace host
