// The disc-copy facade as far as engine start-up, shutdown and the abort of all tasks
// use it: one instance between Initialize and Terminate. No controller reaches a disc
// copier here, so nothing is ever owned and Abort has nothing to release.
#pragma once

#include <cstdint>

#include "yra/yra_heap.h"

namespace yra {

class YraBdCopy : public YraHeapObj {
 public:
  // 0; 0x80990001 when an instance exists; 0x80990011 when no memory is left.
  static int32_t Initialize();
  static void Terminate();
  static YraBdCopy* GetInstance();

  // Releases the copier when this facade owns it (it never does here).
  void Abort();
  bool ownsCopier() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

}  // namespace yra
