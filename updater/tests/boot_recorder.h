// Records the boot requests of the update wrapper in place of the service shell's
// request function, and answers them with a chosen result.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "updater/zovi_wrapper.h"

namespace updater_test {

// Lives for one test scope. The request function is a plain pointer without a context argument, so
// it finds the recorder through a static pointer; two recorders at a time would overwrite each
// other's pointer.
class BootRecorder {
 public:
  BootRecorder() {
    // Set before the function is installed, since request() uses the pointer unchecked.
    instance() = this;
    previous_ = tej::Updater::Update::ZoviWrapper::SetBootRequest(&BootRecorder::request);
    tej::Updater::Update::ZoviWrapper::ResetWakes();
  }
  ~BootRecorder() {
    // Put back before the pointer is cleared: SetBootRequest waits for a running request, so none
    // can meet a null instance. The wakes are reset so the next test starts with an empty day.
    tej::Updater::Update::ZoviWrapper::SetBootRequest(previous_);
    tej::Updater::Update::ZoviWrapper::ResetWakes();
    instance() = nullptr;
  }
  BootRecorder(const BootRecorder&) = delete;
  BootRecorder& operator=(const BootRecorder&) = delete;

  // Returns a copy taken under the lock, as requests may arrive from other threads.
  std::vector<std::pair<int32_t, int32_t>> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  void answer(int32_t result) {
    std::lock_guard<std::mutex> g(lock_);
    answer_ = result;
  }

 private:
  static BootRecorder*& instance() {
    static BootRecorder* current = nullptr;
    return current;
  }
  static int32_t request(int32_t howto, int32_t cause) {
    BootRecorder* self = instance();
    std::lock_guard<std::mutex> g(self->lock_);
    self->requests_.emplace_back(howto, cause);
    return self->answer_;
  }

  std::mutex lock_;
  std::vector<std::pair<int32_t, int32_t>> requests_;
  int32_t answer_ = 0;
  tej::Updater::Update::ZoviWrapper::BootRequest previous_ = nullptr;
};

}  // namespace updater_test
