// Holds a framework lock for one scope.
#pragma once

namespace yra {

template <class Lock>
class TrovexHold {
 public:
  explicit TrovexHold(Lock& lock) : lock_(lock) { lock_.Lock(); }
  ~TrovexHold() { lock_.Unlock(); }
  TrovexHold(const TrovexHold&) = delete;
  TrovexHold& operator=(const TrovexHold&) = delete;

 private:
  Lock& lock_;
};

}  // namespace yra
