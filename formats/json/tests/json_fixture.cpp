/*
 * Runs the library over an allocator that keeps each block's size in front of it, so live blocks
 * and bytes are tracked without a lookup table. SetUp notes the live blocks once the library has
 * started; TearDown expects that number again before stopping it, and none after.
 */
#include "json_fixture.h"

#include <cstdio>
#include <cstdlib>

namespace jsontest {

namespace {
constexpr size_t kHeader = 16;  // keeps the block's size; keeps 16-byte alignment
}

void* CountingAllocator::allocate(uint32_t size, void* userData) {
  m_lastUserData = userData;
  // The countdown stays at 0, so later requests fail too until failAfter sets it again; a negative
  // count never gets here.
  if (m_failAfter == 0) return nullptr;
  // With a limit of 100 and 90 in use, 10 bytes pass and 11 fail, leaving the countdown untouched.
  if (m_limit != 0 && m_used + size > m_limit) return nullptr;
  if (m_failAfter > 0) --m_failAfter;
  auto* block = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (block == nullptr) return nullptr;
  *reinterpret_cast<uint64_t*>(block) = size;
  ++m_live;
  ++m_allocations;
  if (m_recording) m_sizes.push_back(size);
  m_used += size;
  if (m_used > m_peak) m_peak = m_used;
  return block + kHeader;
}

void CountingAllocator::deallocate(void* ptr, void* userData) {
  m_lastUserData = userData;
  if (ptr == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(ptr) - kHeader;
  m_used -= *reinterpret_cast<uint64_t*>(block);
  --m_live;
  ++m_deallocations;
  std::free(block);
}

void JsonTest::SetUp() {
  tej::Json::InitParameter param;
  param.allocator = &m_alloc;
  param.fileBufferSize = 512;
  ASSERT_EQ(m_init.initialize(&param), 0);
  m_baseline = m_alloc.live();
}

void JsonTest::TearDown() {
  // Checked before terminate, since the baseline counts blocks the library itself holds while
  // running.
  EXPECT_EQ(m_alloc.live(), m_baseline) << "library memory still in use at the end of the test";
  EXPECT_EQ(m_init.terminate(), 0);
  EXPECT_EQ(m_alloc.live(), 0u);
}

int JsonTest::parse(tej::Json::Value& v, const std::string& text) {
  return tej::Json::Parser::parse(v, text.data(), static_cast<uint32_t>(text.size()));
}

std::string JsonTest::write(tej::Json::Value& v) {
  tej::Json::String out;
  EXPECT_EQ(v.serialize(out), 0);
  return toStd(out);
}

std::string JsonTest::roundTrip(const std::string& text) {
  tej::Json::Value v;
  int r = parse(v, text);
  if (r != 0) return "error " + hex(r);
  return write(v);
}

const tej::Json::Value& answerFromLog(tej::Json::ValueType type, const tej::Json::Value* parent, void* user) {
  auto* log = static_cast<CallbackLog*>(user);
  ++log->calls;
  log->lastType = type;
  log->lastParent = parent;
  // Handed out by reference, so the log must outlive its use.
  return log->answer;
}

std::string hex(int code) {
  char buf[16];
  // Negative codes print as their bit pattern: -1 gives 0xffffffff.
  std::snprintf(buf, sizeof(buf), "0x%08x", static_cast<unsigned>(code));
  return buf;
}

std::string toStd(const tej::Json::String& s) { return std::string(s.data(), s.size()); }

tej::Json::String lib(const std::string& s) { return tej::Json::String(s.data(), s.size()); }

}  // namespace jsontest
