// The disk hold "QzManager" the process hands in (tejQzManagerDakSetDiskHold): taken by
// the users' load and by every account-file read, reference-counted by the process's
// power control, so nested holds are harmless.
#pragma once
#include <cstdint>

namespace TejQzManager {

// The hold's acquire result (a negative one is a failure, and nothing is to be released),
// 0 when no hold was handed in.
int32_t AcquireDiskHold();
// The hold's release result, 0 when no hold was handed in.
int32_t ReleaseDiskHold();

}  // namespace TejQzManager
