// Whole-buffer writes to a descriptor of this machine.
#pragma once

#include <cstddef>

namespace host {

// Writes all size bytes, going on after interrupted and partial writes. False on
// failure, with errno saying why.
bool writeAll(int fd, const void* data, size_t size);

}  // namespace host
