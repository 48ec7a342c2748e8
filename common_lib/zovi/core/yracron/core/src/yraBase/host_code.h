// Results of the host layer's file calls (host::dio) as the engine reports them.
#pragma once

#include <cstdint>

#include "platform/kernel.h"

namespace yra {

// A host seam result as a platform code: negative FreeBSD error numbers become
// 0x80020000 plus the number, other values pass.
inline int64_t hostCode(int64_t rc) { return rc < 0 ? static_cast<int64_t>(tejKernelError(static_cast<int>(-rc))) : rc; }
inline int32_t hostCode32(int64_t rc) { return static_cast<int32_t>(hostCode(rc)); }

}  // namespace yra
