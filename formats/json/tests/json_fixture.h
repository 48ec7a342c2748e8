// Test support: a counting allocator with fault injection, and a fixture that runs every
// test over a started library and checks that nothing leaked when it stops.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "json/json.h"

namespace jsontest {

class CountingAllocator : public tej::Json::MemAllocator {
 public:
  void* allocate(uint32_t size, void* userData) override;
  void deallocate(void* ptr, void* userData) override;

  // Fail every allocation after `n` more have succeeded (-1: never).
  void failAfter(long n) { m_failAfter = n; }
  // Fail every allocation that would take the bytes in use above `limit` (0: no limit).
  void limitBytes(uint64_t limit) { m_limit = limit; }

  uint64_t live() const { return m_live; }
  uint64_t used() const { return m_used; }
  uint64_t peak() const { return m_peak; }
  uint64_t allocations() const { return m_allocations; }
  uint64_t deallocations() const { return m_deallocations; }
  // Sizes of the blocks asked for so far, in order, while recording.
  void record(bool on) { m_recording = on; m_sizes.clear(); }
  const std::vector<uint32_t>& sizes() const { return m_sizes; }
  void* lastUserData() const { return m_lastUserData; }
  void resetPeak() { m_peak = m_used; }

 private:
  long m_failAfter = -1;
  uint64_t m_limit = 0;
  uint64_t m_live = 0;
  uint64_t m_used = 0;
  uint64_t m_peak = 0;
  uint64_t m_allocations = 0;
  uint64_t m_deallocations = 0;
  bool m_recording = false;
  std::vector<uint32_t> m_sizes;
  void* m_lastUserData = nullptr;
};

// Starts the library over a CountingAllocator for each test.
class JsonTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Parses from memory; the result code.
  static int parse(tej::Json::Value& v, const std::string& text);
  // The writer's text of a value.
  static std::string write(tej::Json::Value& v);
  // Parses, then writes: the text, or "error 0x........" for a failed parse.
  static std::string roundTrip(const std::string& text);

  CountingAllocator m_alloc;
  tej::Json::Initializer m_init;
  uint64_t m_baseline = 0;
};

// Records what a root's null-access callback was asked and answers with `answer`.
struct CallbackLog {
  int calls = 0;
  tej::Json::ValueType lastType = tej::Json::kValueTypeNull;
  const tej::Json::Value* lastParent = nullptr;
  tej::Json::Value answer;
};
// The callback for a CallbackLog given as its user data.
const tej::Json::Value& answerFromLog(tej::Json::ValueType type, const tej::Json::Value* parent, void* log);

std::string hex(int code);
std::string toStd(const tej::Json::String& s);
tej::Json::String lib(const std::string& s);

}  // namespace jsontest
