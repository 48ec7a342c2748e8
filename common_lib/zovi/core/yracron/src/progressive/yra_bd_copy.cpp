/*
 * Holds one process-wide YraBdCopy, which GetInstance hands out from a successful Initialize until
 * Terminate deletes it; outside that span it is null.
 */
#include "yra/yra_bd_copy.h"

#include <cstdio>

#include "yra/yra_errors.h"
#include "yra/yra_ut.h"

namespace yra {

namespace {
YraBdCopy* g_instance = nullptr;
}

int32_t YraBdCopy::Initialize() {
  if (g_instance != nullptr) return result::kAlreadyInitialized;
  YraBdCopy* copy = new YraBdCopy();
  if (copy == nullptr) return result::kNoMemory;
  const int32_t mode = YraUT::getBdCopyMode();
  // The mode only decides whether this line is printed; any value lets the set-up succeed.
  if (mode >= 0 && mode <= 7) std::printf("BD Copy : 0x%x\n", static_cast<unsigned>(mode));
  g_instance = copy;
  return 0;
}

void YraBdCopy::Terminate() {
  if (g_instance == nullptr) return;
  g_instance->Abort();
  delete g_instance;
  g_instance = nullptr;
}

YraBdCopy* YraBdCopy::GetInstance() { return g_instance; }

void YraBdCopy::Abort() { handle_ = nullptr; }

}  // namespace yra
